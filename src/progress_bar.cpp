// progress_bar.cpp: rendering, registry and terminal layer of the console progress bar.
#include "progress_bar.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace karvel {

namespace {

constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
constexpr std::string_view FIRST_COLUMN = "\x1b[1G";
constexpr std::string_view ERASE_BELOW = "\x1b[J";
constexpr std::string_view ERASE_LINE = "\x1b[2K";
constexpr std::string_view MORE_HIDDEN = " ... (more hidden) ...";

// Seconds of a duration as a double: whole seconds plus nanoseconds / 1e9.
double seconds_of(std::chrono::nanoseconds d) {
  const auto count = d.count();
  return static_cast<double>(count / 1'000'000'000) +
         static_cast<double>(count % 1'000'000'000) / 1e9;
}

// Clamps to [0, 4294967295] and truncates; NaN gives 0.
std::uint32_t clamp_to_u32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

// mm:ss up to 59:59, hh:mm:ss (hours at least two digits) from an hour on.
std::string format_duration(std::uint32_t s) {
  char buffer[32];
  int n;
  if (s <= 3599) {
    n = std::snprintf(buffer, sizeof buffer, "%02u:%02u", s / 60 % 60, s % 60);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Two decimals; infinities and NaN spelled "inf", "-inf" and "NaN".
std::string format_rate(double rate) {
  if (std::isnan(rate)) return "NaN";
  if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
  // Room for the largest double, 309 digits before the point.
  char buffer[400];
  int n = std::snprintf(buffer, sizeof buffer, "%.2f", rate);
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Characters (code points) of a UTF-8 text: the bytes that do not continue a sequence.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !continues_a_character(c); }));
}

// Cuts `line` after its first `columns` characters, so that it never wraps.
void cut_to_width(std::string& line, std::size_t columns) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!continues_a_character(line[i]) && chars++ == columns) {
      line.resize(i);
      return;
    }
  }
}

// Writes all of `text` to fd 2; throws `BarError` with the system's message when it cannot.
void write_error_stream(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw BarError(std::system_category().message(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reports a failed drawing as its message and a line feed on fd 2, also for a bar on the host's
// stream: that stream may be what failed. A failure of the report itself is dropped, since there
// is nowhere left to report it.
void report(std::string_view message) noexcept {
  try {
    std::string text(message);
    text += '\n';
    write_error_stream(text);
  } catch (...) {
  }
}

struct Registry {
  std::mutex lock;
  std::map<std::uint32_t, BarRecord> bars;  // ordered by id, which is creation order
};

Registry* registry_instance = nullptr;

// A forked child starts with no open bar: the bars of its parent's other threads would otherwise
// be redrawn, frozen, with every redraw of its own, and the lock may be held by one of those
// threads, which do not exist in the child. A fresh registry is made in place of the old one,
// whose records are left unreleased, since a thread may have been changing them at the fork.
void start_empty_registry() noexcept { new (registry_instance) Registry; }

// Never destroyed, so that a bar closed during the process's exit still finds it.
Registry& registry() {
  static const bool made = [] {
    registry_instance = new Registry;
    // pthread_atfork fails only for want of memory.
    if (::pthread_atfork(nullptr, nullptr, &start_empty_registry) != 0) throw std::bad_alloc();
    return true;
  }();
  (void)made;
  return *registry_instance;
}

std::atomic<std::uint32_t> next_bar_id{0};

bool term_takes_escapes() {
  static const bool takes_them = [] {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string_view(term) != "dumb";
  }();
  return takes_them;
}

TerminalSize terminal_size_of(int fd) {
  winsize ws{};
  if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

// The layout of a bar's stream: fd 2's terminal, or what the host's stream says it is (a notebook
// kernel's stream is no terminal, so its bars get 80 columns and no escape sequence).
TerminalSize size_for(const support::ErrorStream& stream) {
  if (!stream.is_host()) return terminal_size();
  return stream.terminal() ? terminal_size_of(stream.fd()) : TerminalSize{80, 24};
}

bool escapes_for(const support::ErrorStream& stream) {
  if (!stream.is_host()) return terminal_takes_escapes();
  return stream.terminal() && term_takes_escapes();
}

// Writes `out` to the bar's stream. fd 2 is written under the registry's lock, as it always was.
// The host's stream runs the host's code, which may wait for another thread (a notebook kernel's
// flush waits for its sending thread, with the interpreter released), and that thread may want
// the lock for a bar of its own: so the lock is given up first. The redraw was composed whole
// under the lock and goes out in one write, so redraws still never mix. Returns false when the
// host's stream asked the call to stop and `on_stop` deferred that; throws `BarError` when the
// stream failed.
bool emit(std::unique_lock<std::mutex>& guard, const support::ErrorStream& stream,
          std::string_view out, support::OnStop on_stop) {
  if (!stream.is_host()) {
    write_error_stream(out);
    return true;
  }
  guard.unlock();
  std::string message;
  switch (stream.write(out, on_stop, message)) {
    case support::WriteResult::written:
      return true;
    case support::WriteResult::failed:
      throw BarError(message);
    case support::WriteResult::stopped:
      break;
  }
  return false;
}

// Redraws every open bar on `stream`; the caller holds the registry's lock in `guard`, which may
// be given up on the way (see emit). Returns whether it succeeded; a failure has been reported,
// and what was written before it stays. A request to stop from the host's stream is not a
// failure: it is thrown as `support::Interrupted` with OnStop::interrupt (an abort coming back
// from the stream's code as `support::Panic`), and gives false with OnStop::defer.
bool redraw(Registry& r, std::unique_lock<std::mutex>& guard, const support::ErrorStream& stream,
            support::OnStop on_stop) {
  try {
    const TerminalSize size = size_for(stream);
    if (r.bars.empty()) return true;
    std::vector<const BarRecord*> bars;
    bars.reserve(r.bars.size());
    for (const auto& [id, record] : r.bars) bars.push_back(&record);
    std::string out;
    try {
      compose_redraw(out, bars, BarClock::now(), size, escapes_for(stream));
    } catch (const BarError& error) {
      emit(guard, stream, out, on_stop);
      throw;
    }
    return emit(guard, stream, out, on_stop);
  } catch (const support::Interrupted&) {
    throw;
  } catch (const support::Panic&) {
    throw;
  } catch (const std::exception& error) {
    report(error.what());
    return false;
  }
}

}  // namespace

void update_record(BarRecord& record, std::uint32_t items, BarTime now) {
  if (record.last_update) {
    const double dt = seconds_of(now - *record.last_update);
    const double r = static_cast<double>(items) / dt;
    record.rate = record.rate ? r * record.smoothing + (1.0 - record.smoothing) * *record.rate : r;
  }
  record.last_update = now;
  record.n += items;  // wraps, like every u32 count of the program
}

std::string render_line(const BarRecord& record, BarTime now, std::size_t columns) {
  if (now < record.start) throw BarError("the clock reads earlier than the start of the bar");
  std::string prefix = record.description ? *record.description + ": " : std::string();
  const std::string elapsed = format_duration(clamp_to_u32(seconds_of(now - record.start)));
  const std::string rate = record.rate ? format_rate(*record.rate) : "?";

  if (!record.total || *record.total < record.n) {
    return prefix + std::to_string(record.n) + "it [" + elapsed + ", " + rate + "it/s]";
  }

  const std::uint32_t total = *record.total;
  const std::string remaining =
      record.rate
          ? format_duration(clamp_to_u32(static_cast<double>(total - record.n) / *record.rate))
          : "?";
  // 0 / 0 stays NaN: std::min keeps its first argument when the comparison fails.
  const double ratio = std::min(static_cast<double>(record.n) / static_cast<double>(total), 1.0);

  char percentage[16];
  std::snprintf(percentage, sizeof percentage, "%3u", clamp_to_u32(ratio * 100.0));
  std::string left = prefix + percentage + "%|";
  std::string right = "| " + std::to_string(record.n) + "/" + std::to_string(total) + " [" +
                      elapsed + "<" + remaining + ", " + rate + "it/s]";

  const std::size_t width = record.width.value_or(columns);
  const std::size_t parts = left.size() + right.size();
  const std::size_t cells = width > parts ? width - parts : 0;

  const std::size_t styles = record.style.size();
  const std::uint32_t k =
      clamp_to_u32(static_cast<double>(styles) * (ratio * static_cast<double>(cells)));
  const std::size_t full = k / styles;
  const std::size_t partial = k % styles;

  std::string line = std::move(left);
  for (std::size_t i = 0; i < full; ++i) line += record.style.back();
  if (full < cells) {
    line += record.style[partial];
    line.append(cells - full - 1, ' ');
  }
  line += right;
  return line;
}

void compose_redraw(std::string& out, std::span<const BarRecord* const> bars, BarTime now,
                    TerminalSize size, bool escapes) {
  if (bars.empty()) return;
  if (escapes) {
    out += HIDE_CURSOR;
    out += FIRST_COLUMN;
  } else {
    out += '\r';  // as tqdm, so that a file or a dumb terminal keeps one line per bar
  }
  const std::size_t shown = std::min(bars.size(), size.rows > 0 ? size.rows - 1 : 0);
  const bool hidden = bars.size() >= size.rows;
  std::string notice;
  if (hidden) {
    notice = MORE_HIDDEN;
    cut_to_width(notice, size.columns);
  }
  // With escape sequences every bar has a line of its own. Without them the bars cannot move
  // between lines, so all of them share the one line, and each gets its share of the width
  // (after the notice of hidden bars), rendered by the same shrinking rule and cut when even that
  // does not fit. Sharing rather than drawing only the newest bar keeps every open bar in every
  // redraw: the outer bar of a nested call, and the bars of other threads, which are not nested
  // in the newest one at all. One bar gets the whole width, as it always did.
  const std::size_t room = escapes ? size.columns : size.columns - char_count(notice);
  for (std::size_t i = 0; i < shown; ++i) {
    std::size_t width = escapes ? room : room / shown + (i < room % shown ? 1 : 0);
    // A space between two bars, so that one's "it/s]" does not run into the next one's count.
    const bool separated = !escapes && i > 0 && width > 0;
    if (separated) --width;
    // render_line has shrunk the bar to fit; what is still too wide is cut.
    std::string line = render_line(*bars[i], now, width);
    cut_to_width(line, width);
    const std::size_t chars = char_count(line);
    if (chars < width) line.append(width - chars, ' ');
    if (separated) out += ' ';
    out += line;
  }
  if (hidden) {
    if (escapes) out += ERASE_BELOW;
    out += notice;
    if (escapes) out += FIRST_COLUMN;
  }
  if (escapes) {
    if (bars.size() > 1) out += "\x1b[" + std::to_string(bars.size() - 1) + "A";
    out += SHOW_CURSOR;
  }
}

void compose_final_line(std::string& out, const BarRecord& record, BarTime now, std::size_t columns,
                        bool escapes) {
  out += escapes ? FIRST_COLUMN : "\r";
  if (record.clear_on_close) {
    if (escapes) out += ERASE_LINE;
    return;
  }
  std::string line = render_line(record, now, columns);
  cut_to_width(line, columns);
  out += line;
  out += '\n';
}

TerminalSize terminal_size() { return terminal_size_of(2); }

bool terminal_takes_escapes() {
  // Asked every time: the error stream can be redirected between two calls.
  return term_takes_escapes() && ::isatty(2) == 1;
}

ProgressBar::ProgressBar(std::optional<std::uint32_t> total)
    : id_(next_bar_id.fetch_add(1, std::memory_order_relaxed)),
      stream_(support::ErrorStream::open(support::OnStop::interrupt)) {
  BarRecord record;
  record.total = total;
  record.start = BarClock::now();
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  r.bars.emplace(id_, std::move(record));
  try {
    redraw(r, guard, stream_, support::OnStop::interrupt);
  } catch (...) {
    // The call ends before the bar was ever shown, and no destructor will close it.
    if (!guard.owns_lock()) guard.lock();
    r.bars.erase(id_);
    throw;
  }
}

ProgressBar::ProgressBar(ProgressBar&& other) noexcept
    : id_(other.id_),
      stream_(std::move(other.stream_)),
      pending_(other.pending_),
      next_redraw_(other.next_redraw_),
      open_(std::exchange(other.open_, false)) {}

ProgressBar::~ProgressBar() { close(); }

void ProgressBar::advance() {
  ++pending_;
  const BarTime now = BarClock::now();
  if (!open_ || now < next_redraw_) return;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  auto it = r.bars.find(id_);
  if (it == r.bars.end()) return;
  update_record(it->second, pending_, now);
  pending_ = 0;
  // A failed redraw leaves the next redraw where it was, so the next item tries again.
  if (redraw(r, guard, stream_, support::OnStop::interrupt)) next_redraw_ = now + REDRAW_INTERVAL;
}

void ProgressBar::close() noexcept {
  if (!std::exchange(open_, false)) return;
  const BarTime now = BarClock::now();
  // Closing may run while an abort or an interruption unwinds the call, so nothing here throws:
  // a request to stop from the host's stream is deferred to the host's next check.
  constexpr support::OnStop on_stop = support::OnStop::defer;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  auto node = r.bars.extract(id_);
  if (node.empty()) return;
  try {
    BarRecord& record = node.mapped();
    update_record(record, pending_, now);
    pending_ = 0;
    std::string out;
    try {
      compose_final_line(out, record, now, size_for(stream_).columns, escapes_for(stream_));
    } catch (const BarError&) {
      emit(guard, stream_, out, on_stop);
      throw;
    }
    // After a request to stop, the stream is not written again.
    if (!emit(guard, stream_, out, on_stop)) return;
  } catch (const std::exception& error) {
    report(error.what());
    return;
  }
  if (!guard.owns_lock()) guard.lock();
  redraw(r, guard, stream_, on_stop);
}

}  // namespace karvel

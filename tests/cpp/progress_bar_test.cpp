// progress_bar_test.cpp: line layout, redraw composition and the life of a bar on the error stream.
#include "progress_bar.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/error_stream.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace karvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string FULL = "\u2588";

std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

const BarTime T0 = BarTime{} + seconds(1000);

BarRecord record(std::optional<std::uint32_t> total, std::uint32_t n, std::optional<double> rate) {
  BarRecord r;
  r.total = total;
  r.start = T0;
  r.n = n;
  r.rate = rate;
  return r;
}

struct LineCase {
  const char* name;
  std::optional<std::uint32_t> total;
  std::uint32_t n;
  std::chrono::nanoseconds elapsed;
  std::optional<double> rate;
  std::size_t columns;
  std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class render_line_test : public testing::TestWithParam<LineCase> {};

TEST_P(render_line_test, renders_exactly) {
  const LineCase& c = GetParam();
  EXPECT_EQ(render_line(record(c.total, c.n, c.rate), T0 + c.elapsed, c.columns), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    table, render_line_test,
    testing::Values(
        // Sample size 100 on 80 columns: every line exactly 80 characters wide.
        LineCase{"creation", 100, 0, seconds(0), std::nullopt, 80,
                 "  0%|" + spaces(51) + "| 0/100 [00:00<?, ?it/s]"},
        LineCase{"first_item", 100, 1, milliseconds(3), std::nullopt, 80,
                 "  1%|\u258c" + spaces(50) + "| 1/100 [00:00<?, ?it/s]"},
        LineCase{"quarter", 100, 25, seconds(2), 12.5, 80,
                 " 25%|" + repeat(FULL, 10) + "\u258c" + spaces(31) +
                     "| 25/100 [00:02<00:06, 12.50it/s]"},
        LineCase{"thirty", 100, 30, milliseconds(2400), 12.5, 80,
                 " 30%|" + repeat(FULL, 12) + "\u258b" + spaces(29) +
                     "| 30/100 [00:02<00:05, 12.50it/s]"},
        LineCase{"done", 100, 100, milliseconds(8100), 12.5, 80,
                 "100%|" + repeat(FULL, 41) + "| 100/100 [00:08<00:00, 12.50it/s]"},
        // 0 / 0 counts as 0 %, with an empty bar.
        LineCase{"total_zero", 0, 0, seconds(0), std::nullopt, 80,
                 "  0%|" + spaces(53) + "| 0/0 [00:00<?, ?it/s]"},
        // Narrower than both parts: no bar at all, and the line is not cut.
        LineCase{"narrow", 100, 50, seconds(2), 12.5, 20, " 50%|| 50/100 [00:02<00:04, 12.50it/s]"},
        // A rate of 0 leaves the remaining time at the largest count of seconds.
        LineCase{"rate_zero", 100, 50, seconds(2), 0.0, 80,
                 " 50%|" + repeat(FULL, 17) + "\u258c" + spaces(17) +
                     "| 50/100 [00:02<1193046:28:15, 0.00it/s]"},
        // The count form, and the time format on both sides of an hour.
        LineCase{"count_creation", std::nullopt, 0, seconds(0), std::nullopt, 80,
                 "0it [00:00, ?it/s]"},
        LineCase{"count_65s", std::nullopt, 7, seconds(65), 12.347, 80, "7it [01:05, 12.35it/s]"},
        LineCase{"count_59_59", std::nullopt, 7, milliseconds(3599999), 12.347, 80,
                 "7it [59:59, 12.35it/s]"},
        LineCase{"count_one_hour", std::nullopt, 7, seconds(3600), 12.347, 80,
                 "7it [01:00:00, 12.35it/s]"},
        LineCase{"count_3725s", std::nullopt, 123456, seconds(3725), 0.004, 80,
                 "123456it [01:02:05, 0.00it/s]"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(render_line_test, example_lines_fill_the_terminal) {
  for (std::uint32_t n : {0u, 1u, 25u, 30u, 99u, 100u}) {
    BarRecord r = record(100, n, 12.5);
    EXPECT_EQ(chars(render_line(r, T0 + seconds(2), 80)), 80u) << n;
  }
}

TEST(render_line_test, clock_before_start_is_an_error) {
  EXPECT_THROW(render_line(record(100, 0, std::nullopt), T0 - milliseconds(1), 80), BarError);
}

// Creation, first item, a later redraw, and a close right after it with no new item.
TEST(update_record_test, rate_starts_at_the_second_update_and_a_bare_close_keeps_0_7) {
  BarRecord r = record(100, 0, std::nullopt);
  update_record(r, 1, T0 + milliseconds(500));
  EXPECT_EQ(r.n, 1u);
  EXPECT_FALSE(r.rate.has_value());

  update_record(r, 24, T0 + milliseconds(2500));
  ASSERT_TRUE(r.rate.has_value());
  EXPECT_DOUBLE_EQ(*r.rate, 12.0);

  update_record(r, 0, T0 + seconds(3));
  EXPECT_EQ(r.n, 25u);
  EXPECT_DOUBLE_EQ(*r.rate, 0.7 * 12.0);
  // 43 cells; 9 x (0.25 x 43) = 96.75 gives 10 full cells and the character of index 6.
  EXPECT_EQ(
      render_line(r, T0 + seconds(3), 80),
      " 25%|" + repeat(FULL, 10) + "\u258a" + spaces(32) + "| 25/100 [00:03<00:08, 8.40it/s]");
}

TEST(update_record_test, smooths_with_weight_0_3_on_the_newest_rate) {
  BarRecord r = record(std::nullopt, 0, std::nullopt);
  update_record(r, 0, T0);
  update_record(r, 10, T0 + seconds(1));                     // 10/s
  update_record(r, 40, T0 + seconds(2));                     // 40/s
  update_record(r, 5, T0 + seconds(2) + milliseconds(250));  // 20/s
  EXPECT_DOUBLE_EQ(*r.rate, 0.3 * 20 + 0.7 * (0.3 * 40 + 0.7 * 10));
  EXPECT_EQ(r.n, 55u);
}

const std::string HIDE = "\x1b[?25l";
const std::string SHOW = "\x1b[?25h";
const std::string COLUMN_1 = "\x1b[1G";

TEST(compose_redraw_test, one_bar_overwrites_its_line) {
  BarRecord counter = record(std::nullopt, 3, std::nullopt);
  std::vector<const BarRecord*> bars{&counter};
  std::string out;
  compose_redraw(out, bars, T0, {80, 24}, true);
  EXPECT_EQ(out, HIDE + COLUMN_1 + "3it [00:00, ?it/s]" + spaces(62) + SHOW);

  // Without escapes a carriage return goes back over the line, as tqdm does.
  out.clear();
  compose_redraw(out, bars, T0, {80, 24}, false);
  EXPECT_EQ(out, "\r3it [00:00, ?it/s]" + spaces(62));

  out.clear();
  compose_redraw(out, {}, T0, {80, 24}, true);
  EXPECT_EQ(out, "");
}

TEST(compose_redraw_test, pads_by_characters_not_bytes) {
  BarRecord half = record(10, 5, std::nullopt);
  half.width = 40;  // a line of 40 characters, many of them 3 bytes long
  std::vector<const BarRecord*> bars{&half};
  std::string out;
  compose_redraw(out, bars, T0, {80, 24}, false);
  EXPECT_EQ(chars(out), 81u);
  EXPECT_EQ(out.substr(out.size() - 41), "]" + spaces(40));
}

TEST(compose_redraw_test, several_bars_then_back_to_the_first_line) {
  BarRecord a = record(100, 25, 12.5);
  BarRecord b = record(std::nullopt, 7, std::nullopt);
  const std::string line_a =
      " 25%|" + repeat(FULL, 10) + "\u258c" + spaces(31) + "| 25/100 [00:02<00:06, 12.50it/s]";
  const std::string line_b = "7it [00:02, ?it/s]" + spaces(62);
  std::vector<const BarRecord*> bars{&a, &b};
  std::string out;
  compose_redraw(out, bars, T0 + seconds(2), {80, 24}, true);
  EXPECT_EQ(out, HIDE + COLUMN_1 + line_a + line_b + "\x1b[1A" + SHOW);

  // Three bars on three rows: two are drawn, then the notice.
  BarRecord c = record(std::nullopt, 9, std::nullopt);
  bars.push_back(&c);
  out.clear();
  compose_redraw(out, bars, T0 + seconds(2), {80, 3}, true);
  EXPECT_EQ(out, HIDE + COLUMN_1 + line_a + line_b + "\x1b[J ... (more hidden) ..." + COLUMN_1 +
                     "\x1b[2A" + SHOW);
}

TEST(compose_redraw_test, at_most_rows_minus_one_bars_are_drawn) {
  std::vector<BarRecord> records(30, record(std::nullopt, 0, std::nullopt));
  for (auto [open, drawn, notice] :
       {std::tuple{23u, 23u, false}, std::tuple{24u, 23u, true}, std::tuple{30u, 23u, true}}) {
    std::vector<const BarRecord*> bars;
    for (std::size_t i = 0; i < open; ++i) bars.push_back(&records[i]);
    std::string out;
    compose_redraw(out, bars, T0, {80, 24}, true);
    const std::string line = "0it [00:00, ?it/s]" + spaces(62);
    std::string expected = HIDE + COLUMN_1 + repeat(line, drawn);
    if (notice) expected += "\x1b[J ... (more hidden) ..." + COLUMN_1;
    expected += "\x1b[" + std::to_string(open - 1) + "A" + SHOW;
    EXPECT_EQ(out, expected) << open;
  }
}

// Without escape sequences every open bar is on the one line that a carriage return goes back
// over: the bars share the width, a space between two of them, and the redraw fills the width
// exactly, however many bars are open and however narrow the terminal is.
TEST(compose_redraw_test, without_escapes_the_bars_share_one_line) {
  BarRecord a = record(100, 25, 12.5);
  BarRecord b = record(std::nullopt, 7, std::nullopt);
  BarRecord c = record(100, 100, 12.5);
  const BarTime now = T0 + seconds(2);
  std::vector<const BarRecord*> two{&a, &b};
  std::string out;
  // 40 columns leave 2 cells of bar for the first: K = 9 x (0.25 x 2) = 4.
  compose_redraw(out, two, now, {80, 24}, false);
  EXPECT_EQ(out, "\r 25%|\u258c | 25/100 [00:02<00:06, 12.50it/s] 7it [00:02, ?it/s]" + spaces(21));

  // 27, 27 and 26 columns: no empty bar fits, so each line is cut at its share.
  std::vector<const BarRecord*> three{&a, &b, &c};
  out.clear();
  compose_redraw(out, three, now, {80, 24}, false);
  EXPECT_EQ(out, "\r 25%|| 25/100 [00:02<00:06, 7it [00:02, ?it/s]" + spaces(8) +
                     " 100%|| 100/100 [00:02<00:");

  for (std::size_t columns : {80u, 45u, 20u, 7u, 3u, 2u, 1u}) {
    for (std::size_t open : {2u, 3u}) {
      std::span<const BarRecord* const> bars(three.data(), open);
      out.clear();
      compose_redraw(out, bars, now, {columns, 24}, false);
      ASSERT_EQ(out.front(), '\r');
      EXPECT_EQ(out.find_first_of("\r\n", 1), std::string::npos);
      EXPECT_EQ(chars(out), columns + 1) << open << " bars on " << columns << " columns";
    }
    // One bar is drawn as it always was: the line of the escaped redraw, after a carriage return.
    std::vector<const BarRecord*> one{&a};
    std::string escaped;
    compose_redraw(escaped, one, now, {columns, 24}, true);
    out.clear();
    compose_redraw(out, one, now, {columns, 24}, false);
    EXPECT_EQ(out,
              "\r" + escaped.substr(HIDE.size() + COLUMN_1.size(),
                                    escaped.size() - HIDE.size() - COLUMN_1.size() - SHOW.size()));
  }

  // The notice of hidden bars takes its width first; the bars shown share the rest.
  std::vector<BarRecord> many(30, record(std::nullopt, 0, std::nullopt));
  std::vector<const BarRecord*> crowd;
  for (const BarRecord& r : many) crowd.push_back(&r);
  for (auto [columns, rows] : {std::pair{80u, 3u}, std::pair{80u, 24u}, std::pair{10u, 24u}}) {
    out.clear();
    compose_redraw(out, crowd, now, {columns, rows}, false);
    EXPECT_EQ(chars(out), columns + 1) << columns << " x " << rows;
    std::string notice = " ... (more hidden) ...";
    notice.resize(std::min<std::size_t>(notice.size(), columns));
    EXPECT_TRUE(out.ends_with(notice)) << out;
  }
  out.clear();
  compose_redraw(out, crowd, now, {80, 3}, false);
  EXPECT_EQ(out, "\r0it [00:02, ?it/s]" + spaces(11) + " 0it [00:02, ?it/s]" + spaces(10) +
                     " ... (more hidden) ...");
}

TEST(compose_redraw_test, stops_at_a_line_that_cannot_be_rendered) {
  BarRecord a = record(std::nullopt, 1, std::nullopt);
  BarRecord late = record(std::nullopt, 1, std::nullopt);
  late.start = T0 + seconds(5);
  std::vector<const BarRecord*> bars{&a, &late};
  std::string out;
  EXPECT_THROW(compose_redraw(out, bars, T0, {80, 24}, true), BarError);
  EXPECT_EQ(out, HIDE + COLUMN_1 + "1it [00:00, ?it/s]" + spaces(62));
}

TEST(compose_final_line_test, unpadded_with_a_line_feed) {
  BarRecord r = record(std::nullopt, 12, 3.0);
  std::string out;
  compose_final_line(out, r, T0 + seconds(4), 80, true);
  EXPECT_EQ(out, COLUMN_1 + "12it [00:04, 3.00it/s]\n");
  out.clear();
  compose_final_line(out, r, T0 + seconds(4), 80, false);
  EXPECT_EQ(out, "\r12it [00:04, 3.00it/s]\n");
}

// A terminal narrower than the line: the bar shrinks first, and only a line whose empty bar still
// does not fit is cut, at the width in characters, so that no redraw and no final line wraps.
struct NarrowCase {
  const char* name;
  std::optional<std::uint32_t> total;
  std::uint32_t n;
  std::optional<std::string> description;
  std::size_t columns;
  std::string line;  // as drawn, before the padding
};

void PrintTo(const NarrowCase& c, std::ostream* os) { *os << c.name; }

class narrow_terminal_test : public testing::TestWithParam<NarrowCase> {};

TEST_P(narrow_terminal_test, lines_never_pass_the_width) {
  const NarrowCase& c = GetParam();
  BarRecord r = record(c.total, c.n, 12.5);
  r.description = c.description;
  std::vector<const BarRecord*> bars{&r};
  std::string out;
  compose_redraw(out, bars, T0 + seconds(2), {c.columns, 24}, true);
  const std::string padding = spaces(c.columns - chars(c.line));
  EXPECT_EQ(out, HIDE + COLUMN_1 + c.line + padding + SHOW);
  out.clear();
  compose_final_line(out, r, T0 + seconds(2), c.columns, false);
  EXPECT_EQ(out, "\r" + c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    cases, narrow_terminal_test,
    testing::Values(
        // 38 columns for the two parts leave 7 cells of bar at 45 columns: K = 9 x 1.75 = 15.
        NarrowCase{"bar_shrinks", 100, 25, std::nullopt, 45,
                   " 25%|" + FULL + "\u258a" + spaces(5) + "| 25/100 [00:02<00:06, 12.50it/s]"},
        NarrowCase{"empty_bar_fits_exactly", 100, 25, std::nullopt, 38,
                   " 25%|| 25/100 [00:02<00:06, 12.50it/s]"},
        NarrowCase{"empty_bar_too_wide_is_cut", 100, 25, std::nullopt, 30,
                   " 25%|| 25/100 [00:02<00:06, 12"},
        NarrowCase{"count_form_is_cut", std::nullopt, 7, std::nullopt, 15, "7it [00:02, 12."},
        NarrowCase{"cut_counts_characters", std::nullopt, 7, "\u00e9t\u00e9", 8,
                   "\u00e9t\u00e9: 7it"}),
    [](const testing::TestParamInfo<NarrowCase>& info) { return std::string(info.param.name); });

// Redirects fd 2 into a pipe for the lifetime of the object; `text()` restores it and returns
// what was written.
class CapturedErrorStream {
 public:
  CapturedErrorStream() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
    ::close(fds_[1]);
  }
  ~CapturedErrorStream() { restore(); }

  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int fds_[2];
  int saved_ = -1;
};

// The bar itself on the real clock; the error stream is a pipe, so the terminal is 80 x 24, and
// no terminal at all: the bar writes no escape sequence even though TERM names one.
class progress_bar_test : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TERM", "xterm", 1); }
};

TEST_F(progress_bar_test, an_empty_counter_draws_at_creation_and_closes_with_the_same_line) {
  CapturedErrorStream captured;
  EXPECT_FALSE(terminal_takes_escapes());
  { ProgressBar bar(0u); }
  const std::string line = "  0%|" + spaces(53) + "| 0/0 [00:00<?, ?it/s]";
  EXPECT_EQ(captured.text(), "\r" + line + "\r" + line + "\n");
}

TEST_F(progress_bar_test, the_first_item_redraws_and_the_close_counts_the_rest) {
  CapturedErrorStream captured;
  ProgressBar bar(3u);
  bar.advance();
  bar.advance();
  bar.advance();
  bar.close();
  bar.close();  // closing twice writes nothing more
  const std::string out = captured.text();

  // 9 x (1/3 x 53) is just below 159 in doubles: 17 full cells and the character of index 5.
  const std::string first =
      " 33%|" + repeat(FULL, 17) + "\u258b" + spaces(35) + "| 1/3 [00:00<?, ?it/s]";
  const std::string creation = "\r  0%|" + spaces(53) + "| 0/3 [00:00<?, ?it/s]\r" + first;
  ASSERT_EQ(out.substr(0, creation.size()), creation);
  const std::size_t final_line = out.rfind('\r');
  EXPECT_EQ(out.substr(final_line, 6), "\r100%|");
  EXPECT_NE(out.find("| 3/3 [00:00<00:00, ", final_line), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(progress_bar_test, open_bars_are_drawn_together_in_creation_order) {
  CapturedErrorStream captured;
  std::string out;
  {
    ProgressBar outer(10u);
    ProgressBar inner(std::nullopt);
    ProgressBar moved = std::move(inner);  // the moved-from bar closes nothing
    EXPECT_EQ(moved.id(), outer.id() + 1);
  }
  out = captured.text();
  const std::string outer_line = "  0%|" + spaces(52) + "| 0/10 [00:00<?, ?it/s]";
  const std::string inner_line = "0it [00:00, ?it/s]";
  // With the inner bar open, the two share the line: 40 columns each, the inner one after a space.
  const std::string both =
      "  0%|" + spaces(12) + "| 0/10 [00:00<?, ?it/s] " + inner_line + spaces(21);
  const std::string expected = "\r" + outer_line +         // outer created
                               "\r" + both +               // inner created
                               "\r" + inner_line + "\n" +  // inner closed
                               "\r" + outer_line +         // outer redrawn
                               "\r" + outer_line + "\n";   // outer closed
  EXPECT_EQ(out, expected);
}

TEST_F(progress_bar_test, an_unwritable_error_stream_never_aborts) {
  const int saved = ::dup(2);
  const int read_only = ::open("/dev/null", O_RDONLY);
  ::dup2(read_only, 2);
  EXPECT_NO_THROW({
    ProgressBar bar(2u);
    bar.advance();
    bar.advance();
  });
  ::dup2(saved, 2);
  ::close(saved);
  ::close(read_only);
}

// A host with an error stream of its own, standing where Python's sys.stderr would: it keeps
// what it is given, and fails or asks to stop at a chosen write.
struct FakeHost {
  bool terminal = false;
  int fail_at = 0;  // the write (counted from 1) that fails, 0 for none
  int stop_at = 0;  // the write that asks to stop
  int writes = 0;
  int opened = 0;
  int released = 0;
  std::string written;
  std::vector<support::OnStop> modes;  // of each write
};

FakeHost* fake_host = nullptr;

support::HostStream fake_open(support::OnStop) {
  ++fake_host->opened;
  return {fake_host, fake_host->terminal, -1};
}

support::WriteResult fake_write(void*, std::string_view text, support::OnStop on_stop,
                                std::string& message) {
  FakeHost& host = *fake_host;
  host.modes.push_back(on_stop);
  if (++host.writes == host.stop_at) {
    if (on_stop == support::OnStop::interrupt) throw support::Interrupted();
    return support::WriteResult::stopped;
  }
  if (host.writes == host.fail_at) {
    message = "the host's stream is closed";
    return support::WriteResult::failed;
  }
  host.written += text;
  return support::WriteResult::written;
}

void fake_release(void*) noexcept { ++fake_host->released; }

constexpr support::ErrorStreamHooks FAKE_HOOKS{&fake_open, &fake_write, &fake_release};

// Every test ends with each opened stream released: no bar keeps one.
class host_stream_test : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TERM", "xterm", 1); }
  void SetUp() override {
    fake_host = &host;
    support::set_error_stream_hooks(&FAKE_HOOKS);
  }
  void TearDown() override {
    support::set_error_stream_hooks(nullptr);
    fake_host = nullptr;
    EXPECT_EQ(host.released, host.opened);
  }
  FakeHost host;
};

const std::string EMPTY_LINE = "  0%|" + spaces(53) + "| 0/0 [00:00<?, ?it/s]";

TEST_F(host_stream_test, a_bar_writes_to_the_host_what_fd_2_would_get) {
  CapturedErrorStream captured;
  {
    ProgressBar bar(0u);
    ProgressBar moved = std::move(bar);  // the stream moves with the bar
  }
  EXPECT_EQ(captured.text(), "");
  EXPECT_EQ(host.written, "\r" + EMPTY_LINE + "\r" + EMPTY_LINE + "\n");
  EXPECT_EQ(host.opened, 1);
}

TEST_F(host_stream_test, a_host_terminal_takes_escapes_at_80_columns) {
  host.terminal = true;
  { ProgressBar bar(0u); }
  EXPECT_EQ(host.written, "\x1b[?25l\x1b[1G" + EMPTY_LINE + "\x1b[?25h\x1b[1G" + EMPTY_LINE + "\n");
}

TEST_F(host_stream_test, a_failed_write_is_reported_on_fd_2_and_the_bar_goes_on) {
  host.fail_at = 1;
  CapturedErrorStream captured;
  {
    ProgressBar bar(2u);
    bar.advance();
  }
  EXPECT_EQ(captured.text(), "the host's stream is closed\n");
  const std::string first =
      " 50%|" + repeat(FULL, 26) + "\u258c" + spaces(26) + "| 1/2 [00:00<?, ?it/s]";
  ASSERT_EQ(host.written.substr(0, first.size() + 1), "\r" + first);
  EXPECT_EQ(host.written.find('\n'), host.written.size() - 1);
}

TEST_F(host_stream_test, a_stop_at_creation_throws_and_leaves_no_bar_behind) {
  host.stop_at = 1;
  EXPECT_THROW(ProgressBar bar(3u), support::Interrupted);
  EXPECT_EQ(host.written, "");
  { ProgressBar alone(0u); }  // drawn by itself: the stopped bar is not in the registry
  EXPECT_EQ(host.written, "\r" + EMPTY_LINE + "\r" + EMPTY_LINE + "\n");
}

// Creation and items may end the call; the close may not, since it also runs while an abort or
// an interruption unwinds the call: it hands a request to stop back to the host.
TEST_F(host_stream_test, a_stop_in_a_redraw_throws_and_the_close_writes_the_final_line) {
  host.stop_at = 2;
  {
    ProgressBar bar(3u);
    EXPECT_THROW(bar.advance(), support::Interrupted);
  }
  using enum support::OnStop;
  EXPECT_EQ(host.modes, (std::vector<support::OnStop>{interrupt, interrupt, defer}));
  const std::size_t final_line = host.written.rfind('\r');
  ASSERT_NE(final_line, std::string::npos);
  EXPECT_NE(host.written.find("| 1/3 [", final_line), std::string::npos);
  EXPECT_EQ(host.written.back(), '\n');
}

TEST_F(host_stream_test, a_stop_in_the_close_is_not_thrown_and_nothing_more_is_written) {
  CapturedErrorStream captured;
  {
    ProgressBar outer(0u);
    host.stop_at = 3;           // the close of the inner bar
    { ProgressBar inner(0u); }  // no redraw of the outer bar follows
    EXPECT_EQ(host.writes, 3);
    host.stop_at = 0;
  }
  EXPECT_EQ(captured.text(), "");  // a request to stop is no failure to report
}

TEST_F(host_stream_test, the_abort_report_goes_to_the_host_and_to_fd_2_when_the_host_fails) {
  CapturedErrorStream captured;
  const auto where = std::source_location::current();
  support::report_abort("first", where);
  host.fail_at = 2;
  support::report_abort("second", where);
  const std::string fd2 = captured.text();
  EXPECT_EQ(host.modes, (std::vector<support::OnStop>(2, support::OnStop::defer)));
  const std::string prefix = "karvel: thread '";
  ASSERT_EQ(host.written.substr(0, prefix.size()), prefix);
  EXPECT_NE(host.written.find(": first\n"), std::string::npos);
  // The host's failure, then the report itself, so that it is not lost.
  ASSERT_EQ(fd2.substr(0, 28 + prefix.size()), "the host's stream is closed\n" + prefix);
  EXPECT_EQ(fd2.substr(fd2.size() - 9), ": second\n");
}

}  // namespace
}  // namespace karvel

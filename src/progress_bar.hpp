// progress_bar.hpp: the console progress bar on the error stream, and the terminal layer under it.
//
// A `ProgressBar` is opened around an iteration, with a total (percentage form) or without one
// (count form), advanced by one per item and closed with a final line. Every open bar of the
// process sits in one registry under one lock, and each redraw shows all of them, so bars of
// different calls never mix their lines. The renderer and the composition of a redraw are pure
// functions of the records, the time and the terminal size, for tests with a fake clock.
//
// Each bar writes to the error stream it found at its creation: fd 2, or the host's own stream
// when it is not fd 2 (support/error_stream.hpp), with the same text; there the stream's own
// answer to "are you a terminal" decides the escape sequences, and its size is 80 x 24 unless it
// is a terminal whose size can be read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/error_stream.hpp"

namespace karvel {

// Monotonic, so that a clock set back cannot break a line.
using BarClock = std::chrono::steady_clock;
using BarTime = BarClock::time_point;

// A redraw or final line that could not be made; its text is reported on the error stream.
class BarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The block style: index 0 is the empty cell, the last index the full cell.
inline constexpr std::array<std::string_view, 9> BLOCK_STYLE = {
    " ", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589", "\u2588"};

// The least time between two redraws of one bar: 1/24 s.
inline constexpr std::chrono::nanoseconds REDRAW_INTERVAL{41'666'667};

// The weight of the newest rate in the running rate.
inline constexpr double RATE_SMOOTHING = 0.3;

// What the registry keeps of one open bar.
struct BarRecord {
  std::optional<std::string> description;  // shown first, followed by ": "
  std::optional<std::size_t> width;        // none: the terminal's column count
  std::array<std::string_view, 9> style = BLOCK_STYLE;
  double smoothing = RATE_SMOOTHING;
  bool clear_on_close = false;  // true: the close erases the line instead of writing a final one
  std::optional<std::uint32_t> total;  // none: the count form
  BarTime start{};
  std::optional<BarTime> last_update;
  std::uint32_t n = 0;
  std::optional<double> rate;  // items per second, smoothed
};

struct TerminalSize {
  std::size_t columns;
  std::size_t rows;
};

// Counts `items` more into `record` at `now`. The first update only sets the time, so the rate
// stays absent until the second one.
void update_record(BarRecord& record, std::uint32_t items, BarTime now);

// The line of a bar at `now` for a terminal of `columns` columns, unpadded. Throws `BarError`
// when `now` is before the bar's start.
std::string render_line(const BarRecord& record, BarTime now, std::size_t columns);

// Appends one redraw of `bars` (in id order) at `now` to `out`: each line cut or padded to the
// terminal's width, so that it never wraps, at most rows - 1 of them, then the notice of hidden
// bars, then the cursor moved back to the first bar's line. Without `escapes` the cursor
// operations are left out, the redraw begins with a carriage return instead, and the bars share
// that one line: the width left by the notice is divided evenly among them (one space between
// two bars), so that the whole redraw is at most the width. When a line cannot be rendered,
// throws `BarError` with `out` holding what came before it.
void compose_redraw(std::string& out, std::span<const BarRecord* const> bars, BarTime now,
                    TerminalSize size, bool escapes);

// Appends the close of `record` at `now` to `out`: back to the first column (a carriage return
// without `escapes`) and the final line, unpadded but cut to the width, with a line feed. Throws
// `BarError` like `render_line`.
void compose_final_line(std::string& out, const BarRecord& record, BarTime now, std::size_t columns,
                        bool escapes);

// The size of the terminal on the error stream; 80 x 24 when it cannot be read.
TerminalSize terminal_size();

// Whether the error stream takes escape sequences: it is a terminal, and "TERM" is set and is not
// "dumb" (read on the first call and kept for the rest of the process).
bool terminal_takes_escapes();

// One open progress bar. Creating it registers it and redraws every open bar; `advance` counts
// one item and redraws at most once per REDRAW_INTERVAL; `close` (or the destructor) writes the
// final line and redraws the bars still open. Failures to draw are reported on fd 2 and never
// thrown: a bar never aborts the call it belongs to. The host's stream may instead ask the call to
// stop (a Ctrl-C while its code runs): creation and `advance` then throw `support::Interrupted`,
// and `close`, which may not throw, leaves the request to the host's next check.
class ProgressBar {
 public:
  // `total`: the number of items expected; none for an iteration of unknown length.
  explicit ProgressBar(std::optional<std::uint32_t> total);
  ProgressBar(ProgressBar&& other) noexcept;
  ProgressBar& operator=(ProgressBar&&) = delete;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  // Counts one item; the first item after creation always redraws.
  void advance();

  // Counts the pending items, writes the final line and unregisters the bar. Closing a closed
  // (or moved-from) bar does nothing.
  void close() noexcept;

  // The key in the registry; bars are drawn in id order, which is creation order.
  std::uint32_t id() const noexcept { return id_; }

 private:
  std::uint32_t id_;
  support::ErrorStream stream_;  // where this bar's redraws and final line go
  std::uint32_t pending_ = 0;    // items counted since the last update of the record
  BarTime next_redraw_{};        // the clock's epoch, so that the first item redraws
  bool open_ = true;
};

}  // namespace karvel

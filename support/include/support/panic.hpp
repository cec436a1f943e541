// support/panic.hpp: the abort mechanism shared by every karvel package.
//
// A failed check anywhere in the native code calls `panic`, which writes a short report to the
// process's error stream (fd 2, or the host's own error stream, see error_stream.hpp) and throws
// `Panic`. Only the module's call guard catches it and turns it into the Python exception
// `PanicException`; everything in between unwinds by RAII.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "support/error_stream.hpp"

namespace support {

// An aborted call. Carries the abort message and nothing else.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

namespace detail {

inline std::atomic<bool> first_report{true};

// Writes all of `text` to fd 2, retrying short writes; errors are ignored, since there is nowhere
// left to report them.
inline void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes a report through the host's error stream when it has one of its own, else to fd 2. When
// the host's stream fails, its message goes to fd 2 and then the report, so that the report is
// not lost. A request to stop that comes meanwhile is left to the host's next check: the abort
// under way ends the call, and the request comes right after it instead of being dropped.
inline void write_report(std::string_view text) noexcept {
  try {
    const ErrorStream stream = ErrorStream::open(OnStop::defer);
    if (stream.is_host()) {
      std::string message;
      if (stream.write(text, OnStop::defer, message) != WriteResult::failed) return;
      message += '\n';
      write_stderr(message);
    }
  } catch (...) {
  }
  write_stderr(text);
}

inline std::string thread_name() {
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace detail

// Writes the abort report: "karvel: thread '<name>' aborted at <file>:<line>:<column>: <message>";
// the first report of the process adds a line on how to get a backtrace.
inline void report_abort(std::string_view message, const std::source_location& where) noexcept {
  try {
    std::string text = "karvel: thread '" + detail::thread_name() + "' aborted at " +
                       where.file_name() + ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ": ";
    text += message;
    text += '\n';
    if (detail::first_report.exchange(false)) {
      text +=
          "note: run the interpreter under gdb (gdb --args python ...) and break on "
          "__cxa_throw for a backtrace\n";
    }
    detail::write_report(text);
  } catch (...) {
    detail::write_report("karvel: aborted (the report could not be formatted)\n");
  }
}

// Aborts the running call with `message`: reports it on the error stream, then throws `Panic`.
[[noreturn]] inline void panic(std::string message,
                               std::source_location where = std::source_location::current()) {
  report_abort(message, where);
  throw Panic(std::move(message));
}

// Aborts without a report, for an abort that was already reported in another form (a
// PanicException coming back from Python code).
[[noreturn]] inline void panic_silently(std::string message) { throw Panic(std::move(message)); }

// The largest byte size of any vector the program reserves: the largest multiple of 8 below 2^31,
// the same whatever the pointer width.
inline constexpr std::size_t MAX_VECTOR_BYTES = 2147483640;

inline constexpr const char* CAPACITY_OVERFLOW = "capacity overflow";

// Aborts with "capacity overflow" when `count` elements of `element_size` bytes would pass the
// limit; checked before every reservation.
inline void check_capacity(std::uint64_t count, std::size_t element_size,
                           std::source_location where = std::source_location::current()) {
  if (count > MAX_VECTOR_BYTES / element_size) panic(CAPACITY_OVERFLOW, where);
}

}  // namespace support

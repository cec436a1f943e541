// support/error_stream.hpp: where the text meant for the error stream goes when the host has a
// stream of its own.
//
// Progress lines and abort reports go to fd 2. A host whose error stream is elsewhere (Python's
// sys.stderr in a notebook kernel, whose fd 2 is read by a thread that cannot run while a call
// holds the interpreter, or a stream redirected into a StringIO) installs hooks, and a writer
// opens the host's stream once for a series of writes (a bar, a report): null means fd 2, and
// then every byte goes there as it would without a host. The packages know nothing of the host:
// the hooks run its code only on the thread of the call, with whatever the host needs held.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace support {

// What a request to stop (Ctrl-C's KeyboardInterrupt, say) that comes from the host's stream
// while it is asked or written does.
enum class OnStop {
  // It ends the call: the host's error is left pending and `Interrupted` is thrown, as from
  // `check_interrupt`. For writes that may throw (a bar's creation and redraws).
  interrupt,
  // The write may not throw (a bar's close, maybe while an abort unwinds; the report of an abort
  // under way): the host hands the request back to itself, to be seen at its next check, as if
  // it had come meanwhile. The hooks then never throw.
  defer,
};

// How a write through the host's stream went.
enum class WriteResult {
  written,
  failed,   // the stream failed: the message says why, and the writer reports it on fd 2
  stopped,  // a request to stop came, handled by `OnStop`; nothing is to be reported
};

// The host's error stream, as opened.
struct HostStream {
  void* handle = nullptr;  // null: the text goes to fd 2
  bool terminal = false;   // the stream says that it is a terminal
  int fd = -1;             // its file descriptor (for the terminal's size), -1 when it has none
};

struct ErrorStreamHooks {
  // Opens the host's error stream for a series of writes; a null handle when it is fd 2.
  HostStream (*open)(OnStop on_stop);
  // Writes all of `text` and flushes the stream; a failure's message goes into `message`.
  WriteResult (*write)(void* handle, std::string_view text, OnStop on_stop, std::string& message);
  // Releases an opened stream.
  void (*release)(void* handle) noexcept;
};

namespace detail {
inline std::atomic<const ErrorStreamHooks*> error_stream_hooks{nullptr};
}  // namespace detail

// Installs the host's hooks, for the rest of the process (null: no host, everything to fd 2).
inline void set_error_stream_hooks(const ErrorStreamHooks* hooks) noexcept {
  detail::error_stream_hooks.store(hooks, std::memory_order_release);
}

// The host's error stream, held open for a series of writes; empty (fd 2) without a host or when
// the host's stream is fd 2. Used on the thread of the call that opened it, and released there.
class ErrorStream {
 public:
  ErrorStream() noexcept = default;

  // With OnStop::interrupt, a request to stop while the stream is asked throws `Interrupted`.
  static ErrorStream open(OnStop on_stop) {
    const ErrorStreamHooks* hooks = detail::error_stream_hooks.load(std::memory_order_acquire);
    if (hooks == nullptr) return {};
    return ErrorStream(hooks, hooks->open(on_stop));
  }

  ErrorStream(ErrorStream&& other) noexcept
      : hooks_(std::exchange(other.hooks_, nullptr)), stream_(std::exchange(other.stream_, {})) {}
  ErrorStream& operator=(ErrorStream&& other) noexcept {
    if (this != &other) {
      reset();
      hooks_ = std::exchange(other.hooks_, nullptr);
      stream_ = std::exchange(other.stream_, {});
    }
    return *this;
  }
  ErrorStream(const ErrorStream&) = delete;
  ErrorStream& operator=(const ErrorStream&) = delete;
  ~ErrorStream() { reset(); }

  // Whether the text goes through the host's stream rather than to fd 2.
  bool is_host() const noexcept { return stream_.handle != nullptr; }
  bool terminal() const noexcept { return stream_.terminal; }
  int fd() const noexcept { return stream_.fd; }

  // Writes through the host's stream (only when `is_host()`).
  WriteResult write(std::string_view text, OnStop on_stop, std::string& message) const {
    return hooks_->write(stream_.handle, text, on_stop, message);
  }

 private:
  ErrorStream(const ErrorStreamHooks* hooks, HostStream stream) noexcept
      : hooks_(stream.handle != nullptr ? hooks : nullptr), stream_(stream) {}

  void reset() noexcept {
    if (stream_.handle != nullptr) hooks_->release(stream_.handle);
    stream_ = {};
    hooks_ = nullptr;
  }

  const ErrorStreamHooks* hooks_ = nullptr;
  HostStream stream_;
};

}  // namespace support

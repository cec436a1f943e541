// support/interrupt.hpp: stopping a running call when its host asks for it (Ctrl-C).
//
// The packages know nothing of the host's signals. The host installs one check, and every long
// loop polls it through `InterruptPoll`, which calls it about every 10 ms however long an
// iteration takes. A check that answers yes has left the host's own error pending (for Python,
// the exception that a signal handler raised); the loop then throws `Interrupted`, which unwinds
// the call by RAII like an abort, but without an abort report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace support {

// A call stopped because its host asked for it. The host's error is pending and is the one the
// caller gets.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "the call was interrupted"; }
};

// Asks the host whether the running call must stop; true means its error is now pending. Called
// only on the thread of the call.
using InterruptCheck = bool (*)() noexcept;

namespace detail {
inline std::atomic<InterruptCheck> interrupt_check{nullptr};
}  // namespace detail

// Installs the host's check, for the rest of the process (null: no host, nothing ever stops).
inline void set_interrupt_check(InterruptCheck check) noexcept {
  detail::interrupt_check.store(check, std::memory_order_relaxed);
}

// Whether the host asks the running call to stop; when it does, the host's error is pending.
inline bool interrupt_requested() noexcept {
  const InterruptCheck check = detail::interrupt_check.load(std::memory_order_relaxed);
  return check != nullptr && check();
}

// Throws `Interrupted` when the host asks the running call to stop.
inline void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

// Calls `check_interrupt` from a loop every `stride` iterations, the stride adapted on the
// monotonic clock so that checks come between 5 and 20 ms apart: an iteration costs a decrement
// and a branch, whether it takes nanoseconds (enumerated walks) or seconds (a slow cost).
class InterruptPoll {
 public:
  // The first check comes after `first` iterations.
  explicit InterruptPoll(std::uint32_t first = 1) noexcept : countdown_(first), stride_(first) {}

  void tick() {
    if (--countdown_ == 0) [[unlikely]]
      poll();
  }

  // tick(), calling before() ahead of the host's check and after() once it has passed: the
  // check may run the host's code, which must find shared state as it stands.
  template <class Before, class After>
  void tick(Before&& before, After&& after) {
    if (--countdown_ == 0) [[unlikely]] {
      before();
      poll();
      after();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t MAX_STRIDE = std::uint32_t{1} << 24;

  [[gnu::noinline]] void poll() {
    const Clock::time_point now = Clock::now();
    if (last_ != Clock::time_point{}) {
      const auto elapsed = now - last_;
      if (elapsed < std::chrono::milliseconds(5) && stride_ < MAX_STRIDE) {
        stride_ *= 2;
      } else if (elapsed > std::chrono::milliseconds(20) && stride_ > 1) {
        stride_ /= 2;
      }
    }
    last_ = now;
    countdown_ = stride_;
    check_interrupt();
  }

  std::uint32_t countdown_;
  std::uint32_t stride_;
  Clock::time_point last_{};
};

}  // namespace support

// coilwalk/random.hpp: the per-thread random generator, reached through shared handles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "support/panic.hpp"

namespace coilwalk {

namespace detail {

// xoshiro256++ state with a non-atomic reference count: handles never leave their thread.
struct RngState {
  std::uint64_t s[4];
  std::uint64_t refs;

  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

// A uniform draw from [low, high) with the generator in `state`; aborts with "cannot sample empty
// range" when low >= high. Lemire's multiply-and-reject: unbiased, and nearly always one draw.
inline std::uint32_t draw_range(std::uint32_t low, std::uint32_t high, RngState& state) {
  if (low >= high) support::panic("cannot sample empty range");
  auto next_u32 = [&] { return static_cast<std::uint32_t>(state.next_u64() >> 32); };
  const std::uint32_t range = high - low;
  std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * range;
  if (static_cast<std::uint32_t>(m) < range) {
    const std::uint32_t threshold = (0u - range) % range;
    while (static_cast<std::uint32_t>(m) < threshold) {
      m = static_cast<std::uint64_t>(next_u32()) * range;
    }
  }
  return low + static_cast<std::uint32_t>(m >> 32);
}

}  // namespace detail

class RngHandle;

namespace detail {

// A generator of its own, started from `state` (not all zero), for tests that replay one stream
// of draws.
RngHandle rng_from_state(const std::array<std::uint64_t, 4>& state);

}  // namespace detail

// A shared handle of the calling thread's generator. Copies share the generator; the generator
// lives until its thread has ended and its last handle is gone.
class RngHandle {
 public:
  RngHandle(const RngHandle& other) noexcept : state_(other.state_) {
    if (state_ != nullptr) ++state_->refs;
  }
  RngHandle(RngHandle&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  RngHandle& operator=(RngHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~RngHandle() { drop(); }

  // A uniform 32-bit value.
  std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(state_->next_u64() >> 32); }

  // A uniform draw from [low, high); aborts with "cannot sample empty range" when low >= high.
  // Lemire's multiply-and-reject: unbiased, and nearly always one draw.
  std::uint32_t gen_range(std::uint32_t low, std::uint32_t high) {
    return detail::draw_range(low, high, *state_);
  }

  // The number of handles (the thread's own included) sharing this generator.
  std::uint64_t use_count() const noexcept { return state_ == nullptr ? 0 : state_->refs; }

 private:
  friend RngHandle thread_rng();
  friend RngHandle detail::rng_from_state(const std::array<std::uint64_t, 4>&);
  friend class LocalDraws;
  explicit RngHandle(detail::RngState* state) noexcept : state_(state) {}

  // Gives up this handle's share of the generator, deleting it with the last share.
  void drop() noexcept {
    if (state_ != nullptr && --state_->refs == 0) delete state_;
    state_ = nullptr;
  }

  detail::RngState* state_;
};

// A new handle of the calling thread's generator, seeded from std::random_device on the thread's
// first call.
RngHandle thread_rng();

// The draws of a handle made on a copy of its generator's state, which the compiler can keep in
// registers through a loop of draws. Nothing else may draw from the generator while the copy is
// held: give it back before code that might (and take it again after), and it goes back when
// this ends, however it ends.
class LocalDraws {
 public:
  explicit LocalDraws(RngHandle& handle) noexcept : home_(*handle.state_) { take(); }
  LocalDraws(const LocalDraws&) = delete;
  LocalDraws& operator=(const LocalDraws&) = delete;
  ~LocalDraws() { give_back(); }

  void take() noexcept {
    for (std::size_t i = 0; i < 4; ++i) state_.s[i] = home_.s[i];
    held_ = true;
  }
  void give_back() noexcept {
    if (!held_) return;
    for (std::size_t i = 0; i < 4; ++i) home_.s[i] = state_.s[i];
    held_ = false;
  }

  // As RngHandle::gen_range, while the copy is held.
  std::uint32_t gen_range(std::uint32_t low, std::uint32_t high) {
    return detail::draw_range(low, high, state_);
  }

 private:
  detail::RngState& home_;
  detail::RngState state_{};
  bool held_ = false;
};

}  // namespace coilwalk

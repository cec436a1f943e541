// coilwalk/src/random.cpp: the per-thread generator behind thread_rng.
#include "coilwalk/random.hpp"

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <random>

namespace coilwalk {

namespace {

// The thread's own reference: the generator outlives every call on its thread and goes when the
// thread has ended and no handle is left.
struct ThreadGenerator {
  detail::RngState* state = nullptr;

  ~ThreadGenerator() {
    if (state != nullptr && --state->refs == 0) delete state;
  }
};

thread_local ThreadGenerator thread_generator;

// Fills the state from the operating system's random source.
void seed(detail::RngState& state) {
  std::random_device device;
  do {
    for (auto& word : state.s) {
      word = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
  } while ((state.s[0] | state.s[1] | state.s[2] | state.s[3]) == 0);  // a fixed point
}

// A forked child would go on with a copy of its parent's stream, and every sibling with the same
// copy. Only the forking thread lives on in the child, so its generator is the one to reseed; it
// is reseeded in place, so that the handles held across the fork (a pivot chain in the middle of
// a call) draw the new stream too. Should the random source fail here, where nothing can be
// thrown, the process id still sets the child's stream apart.
void reseed_after_fork() noexcept {
  detail::RngState* state = thread_generator.state;
  if (state == nullptr) return;  // seeded on the thread's first use, as in any process
  try {
    seed(*state);
  } catch (...) {
    state->s[0] ^= static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15u;
  }
}

detail::RngState* seeded_state() {
  static const bool reseeds_after_fork = [] {
    // pthread_atfork fails only for want of memory.
    if (::pthread_atfork(nullptr, nullptr, &reseed_after_fork) != 0) throw std::bad_alloc();
    return true;
  }();
  (void)reseeds_after_fork;
  auto state = std::make_unique<detail::RngState>();
  seed(*state);
  state->refs = 1;
  return state.release();
}

}  // namespace

RngHandle detail::rng_from_state(const std::array<std::uint64_t, 4>& state) {
  auto own = std::make_unique<RngState>();
  for (std::size_t i = 0; i < 4; ++i) own->s[i] = state[i];
  own->refs = 1;
  return RngHandle(own.release());
}

RngHandle thread_rng() {
  if (thread_generator.state == nullptr) thread_generator.state = seeded_state();
  ++thread_generator.state->refs;
  return RngHandle(thread_generator.state);
}

}  // namespace coilwalk

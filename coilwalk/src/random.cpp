// coilwalk/src/random.cpp: the per-thread generator behind thread_rng.
#include "coilwalk/random.hpp"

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

detail::RngState* seeded_state() {
  std::random_device device;
  auto* state = new detail::RngState{};
  do {
    for (auto& word : state->s) {
      word = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
  } while ((state->s[0] | state->s[1] | state->s[2] | state->s[3]) == 0);  // a fixed point
  state->refs = 1;
  return state;
}

}  // namespace

RngHandle thread_rng() {
  if (thread_generator.state == nullptr) thread_generator.state = seeded_state();
  ++thread_generator.state->refs;
  return RngHandle(thread_generator.state);
}

}  // namespace coilwalk

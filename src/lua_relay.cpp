// lua_relay.cpp: Ctrl-C inside Lua code, relayed from SIGINT into the state that runs it.
//
// Python's SIGINT handler only records the signal; Lua code never looks at that record, so a cost
// in an endless loop would run on. While an interruptible state exists, SIGINT therefore goes to
// `relay_sigint`, which calls Python's handler and then makes the Lua code stop by itself:
//  1. An instruction-count hook of 1 has the interpreter call `interrupt_hook` before its next
//     instruction. The hook runs Python's signal handlers; when one of them raised, it raises
//     the interrupt error, and raises it again at every later instruction, so that no pcall of
//     the Lua code can swallow it.
//  2. Compiled code calls no hooks. So the state runs with LuaJIT's profiler in function mode,
//     whose traces test the profiler's flag at every call and return of a Lua function and fall
//     back to the interpreter when it is set, and the relay sets the flag by calling the
//     profiler's SIGPROF handler. The profiler's timer is put back as it was at once, so it never
//     takes a sample by itself. When the Lua code starts the profiler itself (jit.profile), its
//     profiler takes this one's place, also in function mode, and this one comes back when the
//     Lua code stops its own (see lua_profiler.cpp).
// A compiled loop that calls no Lua function still cannot be stopped: the profiler's line mode
// would test the flag at every new source line too, but that made a Lua-bound call (contact
// energies of 100 residues against one model) 6 to 7 % slower, against 1 % for function mode.
// Only one state at a time takes SIGINT: the interpreter lock is held while Lua code runs, so
// only a state made inside a signal handler of that call could be a second one.
//
// The hook runs inside the Lua code and may raise (see lua_cost.cpp): it holds no object with a
// destructor and never throws.
#include "lua_relay.hpp"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "lua_registry.hpp"
#include "support/interrupt.hpp"

namespace karvel {
namespace {

using detail::SignalHandler, detail::interrupt_hook, detail::fatal_error_key, detail::interrupt_key,
    detail::push_registry;

struct SigintRelay {
  std::atomic<lua_State*> state{nullptr};
  std::atomic<int> running{0};   // relays in progress, on any thread
  struct sigaction previous {};  // Python's SIGINT action, called first
  // LuaJIT's SIGPROF handler while the profiler runs for `state`, else null. It flags the state
  // that holds the profiler, so it must not run once the profiler is stopped: whoever stops it
  // clears this first and waits for the relays in progress (`pause_profile_flag`).
  std::atomic<SignalHandler> raise_profile_flag{nullptr};
  bool stopping = false;  // a signal handler raised: Lua code must stop
};

SigintRelay relay;

// Long enough that the profiler's own timer, had it stayed, would not fire within a call.
constexpr const char* PROFILE_MODE = "fi86400000";

void ignore_sample(void*, lua_State*, int, int) {}

// The SIGINT handler while a state is interruptible; it may run on any thread. It only calls
// what is safe in a signal handler: Python's handler, lua_sethook (as Lua's own interpreter does
// on Ctrl-C), and the profiler's SIGPROF handler, which only flags the state.
void relay_sigint(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  relay.running.fetch_add(1);
  if (relay.previous.sa_flags & SA_SIGINFO) {
    relay.previous.sa_sigaction(signal, info, context);
  } else {
    relay.previous.sa_handler(signal);
  }
  if (lua_State* lua = relay.state.load()) {
    lua_sethook(lua, interrupt_hook, LUA_MASKCOUNT, 1);
    if (SignalHandler raise_profile_flag = relay.raise_profile_flag.load()) {
      raise_profile_flag(SIGPROF);
    }
  }
  relay.running.fetch_sub(1);
  errno = saved_errno;
}

bool has_handler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) ||
         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

bool relay_installed() {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
         current.sa_sigaction == relay_sigint;
}

// Whether the last protected call into the state failed because Ctrl-C stopped it, the
// interpreter's exception then pending. Answered once: later calls run as before.
bool take_stop(lua_State* lua) noexcept {
  if (!relay.stopping || relay.state.load() != lua) return false;
  relay.stopping = false;
  lua_sethook(lua, nullptr, 0, 0);
  return true;
}

}  // namespace

namespace detail {

void relay_sigint_to(lua_State* lua) noexcept {
  struct sigaction previous {};
  if (relay.state.load() != nullptr || sigaction(SIGINT, nullptr, &previous) != 0 ||
      !has_handler(previous)) {
    return;
  }
  start_relay_profiler(lua);
  relay.previous = previous;
  relay.stopping = false;
  relay.state.store(lua);

  struct sigaction relay_action {};
  relay_action.sa_sigaction = relay_sigint;
  relay_action.sa_flags = SA_SIGINFO | (previous.sa_flags & (SA_ONSTACK | SA_RESTART));
  sigemptyset(&relay_action.sa_mask);
  sigaction(SIGINT, &relay_action, nullptr);
  // A SIGINT that came before the relay reached Python alone: the hook looks for it before the
  // first instruction.
  lua_sethook(lua, interrupt_hook, LUA_MASKCOUNT, 1);
}

void stop_relaying_sigint(lua_State* lua) noexcept {
  if (relay.state.load() != lua) return;
  // A SIGINT action changed since (by a Python signal handler) stays as it was set.
  if (relay_installed()) sigaction(SIGINT, &relay.previous, nullptr);
  relay.state.store(nullptr);
  // A relay that started before the store may still use the state, on another thread.
  pause_profile_flag();
  lua_sethook(lua, nullptr, 0, 0);
  relay.stopping = false;
}

bool takes_sigint(lua_State* lua) noexcept { return relay.state.load() == lua; }

void throw_if_interrupted(lua_State* lua) {
  if (take_stop(lua)) throw support::Interrupted();
}

void interrupt_hook(lua_State* lua, lua_Debug*) {
  push_registry(lua, &fatal_error_key);
  if (!lua_toboolean(lua, -1)) {
    lua_pop(lua, 1);
    if (!relay.stopping) {
      // Disarmed first, so that a signal arriving during the check arms the hook again.
      lua_sethook(lua, nullptr, 0, 0);
      if (!support::interrupt_requested()) return;
      relay.stopping = true;
    }
    lua_pushlightuserdata(lua, &interrupt_key);
  }
  lua_sethook(lua, interrupt_hook, LUA_MASKCOUNT, 1);
  lua_error(lua);
}

void pause_profile_flag() noexcept {
  relay.raise_profile_flag.store(nullptr);
  while (relay.running.load() != 0) std::this_thread::yield();
}

void relay_to_profiler(SignalHandler raise_profile_flag) noexcept {
  relay.raise_profile_flag.store(raise_profile_flag);
}

SignalHandler profiler_handler(const struct sigaction& before) {
  struct sigaction after {};
  if (sigaction(SIGPROF, nullptr, &after) != 0 || (after.sa_flags & SA_SIGINFO) ||
      !has_handler(after) || after.sa_handler == before.sa_handler) {
    return nullptr;
  }
  return after.sa_handler;
}

void start_relay_profiler(lua_State* lua) noexcept {
  struct sigaction before {};
  itimerval timer{};
  sigaction(SIGPROF, nullptr, &before);
  getitimer(ITIMER_PROF, &timer);
  luaJIT_profile_start(lua, PROFILE_MODE, ignore_sample, nullptr);
  SignalHandler handler = profiler_handler(before);
  setitimer(ITIMER_PROF, &timer, nullptr);
  relay.raise_profile_flag.store(handler);
}

}  // namespace detail
}  // namespace karvel

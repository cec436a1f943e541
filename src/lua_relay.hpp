// lua_relay.hpp: Ctrl-C inside Lua code: SIGINT relayed to the one state that takes it.
#pragma once

#include <signal.h>

#include <lua.hpp>

namespace karvel {
namespace detail {

using SignalHandler = void (*)(int);

// Makes SIGINT reach the state until `stop_relaying_sigint`: Ctrl-C then stops the Lua code that
// runs in it, compiled code included, and the protected call fails. Does nothing when another
// state takes SIGINT already or SIGINT would not raise anyway (ignored or left to its default).
// Which state SIGINT reaches is the relay's own record (`takes_sigint`).
void relay_sigint_to(lua_State* lua) noexcept;

// Gives SIGINT back; the profiler is left to `stop_profiling`.
void stop_relaying_sigint(lua_State* lua) noexcept;

// Whether `lua` is the state that SIGINT reaches.
bool takes_sigint(lua_State* lua) noexcept;

// Throws support::Interrupted when Ctrl-C stopped the last protected call into the state, its
// KeyboardInterrupt then pending. Answered once: later calls run as before.
void throw_if_interrupted(lua_State* lua);

// The count hook that the relay arms. It raises the error that ends the Lua code of the state for
// good, if there is one: an error of the Lua code's profiler callback, or the interrupt error once
// a signal handler raised. The hook is armed again before every raise: raised from inside the
// profiler's callback, the error skips the profiler's putting back of the hook mask that it saved
// before the callback.
void interrupt_hook(lua_State* lua, lua_Debug*);

// While the profiler runs for the state that takes SIGINT, the relay flags that state through
// LuaJIT's SIGPROF handler; whoever starts or stops the profiler hands the handler over with these.

// Stops the relay from calling the profiler's SIGPROF handler, before the profiler stops or
// changes hands. A relay interrupting this thread has ended when it resumes, so this cannot wait
// for itself.
void pause_profile_flag() noexcept;

// Has the relay call `raise_profile_flag`, the SIGPROF handler of a profiler that just started
// for the state that takes SIGINT.
void relay_to_profiler(SignalHandler raise_profile_flag) noexcept;

// LuaJIT's SIGPROF handler when a start of the profiler installed one in place of `before`, else
// null: an unchanged action means that the profiler runs for another state.
SignalHandler profiler_handler(const struct sigaction& before);

// Starts the relay's own profiler for the state that takes SIGINT; the caller's timer stays as
// it was and keeps running.
void start_relay_profiler(lua_State* lua) noexcept;

}  // namespace detail
}  // namespace karvel

// lua_profiler.hpp: the jit.profile of Lua code, LuaJIT's profiler handed over with the relay.
#pragma once

#include <lua.hpp>

namespace karvel {
namespace detail {

// Gives the state's Lua code a jit.profile whose start and stop keep the caller's profiling timer
// and hand LuaJIT's profiler over with the SIGINT relay. Runs once per state, inside the
// protected call that prepares it.
void guard_profiler(lua_State* lua);

// Before the state closes: stops whichever profiler runs for it, so that SIGPROF and the timer
// are the caller's again; the Lua code that runs later (finalizers) cannot start one any more.
void stop_profiling(lua_State* lua) noexcept;

}  // namespace detail
}  // namespace karvel

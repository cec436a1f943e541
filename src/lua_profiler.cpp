// lua_profiler.cpp: the profiler of the Lua code, handed over between it and the SIGINT relay.
//
// LuaJIT has one profiler per process, driven by SIGPROF and the ITIMER_PROF timer, and both are
// the caller's too (a Python profiler may use them). Its own jit.profile.start and stop would
// take them for good: stop leaves SIGPROF as start found it, but the timer disarmed. So the Lua
// code gets a jit.profile whose start and stop keep the caller's timer while the Lua code's
// profiler holds it and put it back when it stops, at the latest when the state closes; SIGPROF
// is put back by LuaJIT itself, as start found it. Their other behaviour is LuaJIT's, except
// that an error in the callback ends the Lua code (LuaJIT would end the process), and that the
// mode always has the traces test the profiler's flag at calls while the state takes SIGINT.
//
// The functions of jit.profile and the sample callback run inside the Lua code and may raise (see
// lua_cost.cpp): they hold no object with a destructor and never throw.
#include "lua_profiler.hpp"

#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <initializer_list>

#include "lua_registry.hpp"
#include "lua_relay.hpp"

namespace karvel {
namespace {

using detail::fatal_error_key, detail::interrupt_key, detail::message_handler_key,
    detail::push_registry, detail::set_registry;
using detail::SignalHandler, detail::interrupt_hook, detail::pause_profile_flag,
    detail::profiler_handler, detail::relay_to_profiler, detail::start_relay_profiler,
    detail::takes_sigint;

// Registry keys of the state's jit.profile: its shared record, the callback and the thread that
// runs it, and the names of the VM states passed to the callback; only their addresses matter.
char profiler_key;
char profile_callback_key;
char profile_thread_key;
char vm_state_names_key;

// What the functions of one state's jit.profile share; a userdata of the state, anchored in its
// registry.
struct LuaProfiler {
  lua_State* main;             // the state's main thread
  lua_State* callback_thread;  // runs the Lua callback (anchored in the registry) while running
  itimerval caller_timer;      // the caller's timer, while the Lua code's profiler runs
  bool running;                // the Lua code's profiler runs
  bool closing;                // the state closes: the profiler does not start any more
};

LuaProfiler* find_profiler(lua_State* lua) {
  push_registry(lua, &profiler_key);
  auto* profiler = static_cast<LuaProfiler*>(lua_touserdata(lua, -1));
  lua_pop(lua, 1);
  return profiler;
}

// Called by LuaJIT's profiler on the thread that runs Lua code, at the instruction where its flag
// was seen; the Lua callback runs on a thread of its own as callback(thread, samples, vmstate),
// as LuaJIT's jit.profile runs it. A signal relayed during the callback arms the hook too late,
// since the profiler puts back the hook mask it saved when the callback returns; so the hook's
// question is asked here too, before and after the callback.
void take_profile_sample(void* data, lua_State* lua, int samples, int vmstate) {
  auto* profiler = static_cast<LuaProfiler*>(data);
  lua_State* callback_thread = profiler->callback_thread;
  // Room for the thread moved across and for the error moved back; without it the sample is lost.
  if (callback_thread == nullptr || !lua_checkstack(lua, 4)) return;
  if (lua_gethook(lua) == interrupt_hook) interrupt_hook(lua, nullptr);
  // Setting the hook aborts a trace being recorded, which would record the callback's code too.
  // It is set as it is found: the relay may have armed it since.
  lua_Hook hook = lua_gethook(lua);
  lua_sethook(lua, hook, hook != nullptr ? LUA_MASKCOUNT : 0, lua_gethookcount(lua));
  lua_settop(callback_thread, 0);
  push_registry(callback_thread, &message_handler_key);
  push_registry(callback_thread, &profile_callback_key);
  lua_pushthread(lua);
  lua_xmove(lua, callback_thread, 1);
  lua_pushinteger(callback_thread, samples);
  push_registry(callback_thread, &vm_state_names_key);
  lua_rawgeti(callback_thread, -1, vmstate);
  lua_remove(callback_thread, -2);
  if (lua_pcall(callback_thread, 3, 0, 1) != 0 &&
      lua_touserdata(callback_thread, -1) != &interrupt_key) {
    lua_xmove(callback_thread, lua, 1);
    set_registry(lua, &fatal_error_key);  // the key exists: nothing is allocated
    lua_sethook(lua, interrupt_hook, LUA_MASKCOUNT, 1);
  }
  lua_settop(callback_thread, 0);
  if (lua_gethook(lua) == interrupt_hook) interrupt_hook(lua, nullptr);
}

// Stops the Lua code's profiler and puts the caller's timer back.
void stop_lua_profiler(lua_State* lua, LuaProfiler& profiler) noexcept {
  if (takes_sigint(profiler.main)) pause_profile_flag();
  luaJIT_profile_stop(lua);  // SIGPROF as the start found it, the timer disarmed
  setitimer(ITIMER_PROF, &profiler.caller_timer, nullptr);
  profiler.running = false;
  profiler.callback_thread = nullptr;
}

// jit.profile.start(mode, callback).
int start_profile(lua_State* lua) {
  auto* profiler = static_cast<LuaProfiler*>(lua_touserdata(lua, lua_upvalueindex(1)));
  const char* mode = luaL_optstring(lua, 1, "");
  luaL_checktype(lua, 2, LUA_TFUNCTION);
  // A finalizer run by the close must not leave a profiler running for a closed state.
  if (profiler->closing) return 0;
  const bool relaying = takes_sigint(profiler->main);
  if (relaying && std::strpbrk(mode, "fl") == nullptr) mode = lua_pushfstring(lua, "%sf", mode);
  lua_State* callback_thread = lua_newthread(lua);
  set_registry(lua, &profile_thread_key);
  lua_pushvalue(lua, 2);
  set_registry(lua, &profile_callback_key);

  // Nothing below raises. The profiler that runs for this state, the relay's or the Lua code's,
  // is stopped first: LuaJIT's start would stop it too, but only after reading the mode, whose
  // f or l the stop then clears.
  if (!profiler->running) getitimer(ITIMER_PROF, &profiler->caller_timer);
  if (relaying) pause_profile_flag();
  luaJIT_profile_stop(lua);
  struct sigaction before {};
  sigaction(SIGPROF, nullptr, &before);
  luaJIT_profile_start(lua, mode, take_profile_sample, profiler);
  SignalHandler handler = profiler_handler(before);
  if (handler == nullptr) return 0;  // the profiler runs for another state: nothing changed
  profiler->running = true;
  profiler->callback_thread = callback_thread;
  if (relaying) relay_to_profiler(handler);
  return 0;
}

// jit.profile.stop().
int stop_profile(lua_State* lua) {
  auto* profiler = static_cast<LuaProfiler*>(lua_touserdata(lua, lua_upvalueindex(1)));
  lua_pushnil(lua);
  set_registry(lua, &profile_thread_key);
  lua_pushnil(lua);
  set_registry(lua, &profile_callback_key);
  if (!profiler->running) return 0;
  stop_lua_profiler(lua, *profiler);
  if (takes_sigint(profiler->main) && !profiler->closing) start_relay_profiler(lua);
  return 0;
}

// package.preload["jit.profile"]: LuaJIT's opener, then its start and stop replaced.
int open_jit_profile(lua_State* lua) {
  lua_pushvalue(lua, lua_upvalueindex(1));
  lua_insert(lua, 1);
  lua_call(lua, lua_gettop(lua) - 1, 1);
  if (lua_istable(lua, -1)) {
    lua_pushvalue(lua, lua_upvalueindex(2));
    lua_pushcclosure(lua, start_profile, 1);
    lua_setfield(lua, -2, "start");
    lua_pushvalue(lua, lua_upvalueindex(2));
    lua_pushcclosure(lua, stop_profile, 1);
    lua_setfield(lua, -2, "stop");
  }
  return 1;
}

}  // namespace

namespace detail {

void guard_profiler(lua_State* lua) {
  auto* profiler = static_cast<LuaProfiler*>(lua_newuserdata(lua, sizeof(LuaProfiler)));
  *profiler = LuaProfiler{lua, nullptr, {}, false, false};
  lua_pushvalue(lua, -1);
  set_registry(lua, &profiler_key);
  lua_pushboolean(lua, 0);
  set_registry(lua, &fatal_error_key);
  // The names that LuaJIT gives the VM's states, by their codes.
  lua_createtable(lua, 'N' + 1, 0);
  for (const char* name : {"N", "I", "C", "G", "J"}) {
    lua_pushstring(lua, name);
    lua_rawseti(lua, -2, name[0]);
  }
  set_registry(lua, &vm_state_names_key);

  lua_getfield(lua, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(lua, -1, LUA_LOADLIBNAME);
  lua_getfield(lua, -1, "preload");
  lua_getfield(lua, -1, "jit.profile");
  if (lua_isfunction(lua, -1)) {
    lua_pushvalue(lua, -5);
    lua_pushcclosure(lua, open_jit_profile, 2);
    lua_setfield(lua, -2, "jit.profile");
  } else {
    lua_pop(lua, 1);
  }
  lua_pop(lua, 4);
}

void stop_profiling(lua_State* lua) noexcept {
  lua_sethook(lua, nullptr, 0, 0);  // a failed profiler callback must not stop the finalizers
  LuaProfiler* profiler = find_profiler(lua);
  if (profiler != nullptr) profiler->closing = true;
  if (profiler != nullptr && profiler->running) {
    stop_lua_profiler(lua, *profiler);
    return;
  }
  // Only the relay's profiler can run; the timer is the caller's, running.
  itimerval timer{};
  getitimer(ITIMER_PROF, &timer);
  luaJIT_profile_stop(lua);
  setitimer(ITIMER_PROF, &timer, nullptr);
}

}  // namespace detail
}  // namespace karvel

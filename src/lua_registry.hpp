// lua_registry.hpp: the registry keys that the Lua files share, and reading and writing them.
#pragma once

#include <lua.hpp>

namespace karvel {
namespace detail {

// Registry keys; only their addresses matter. A key that one file alone uses is defined there.
inline char message_handler_key;
// The error value that Ctrl-C raises in Lua code; only its address matters.
inline char interrupt_key;
// The error of a callback of the Lua code's profiler that failed (false if none).
inline char fatal_error_key;

inline void push_registry(lua_State* lua, void* key) {
  lua_pushlightuserdata(lua, key);
  lua_rawget(lua, LUA_REGISTRYINDEX);
}

// Pops the value on top into the registry under `key`.
inline void set_registry(lua_State* lua, void* key) {
  lua_pushlightuserdata(lua, key);
  lua_insert(lua, -2);
  lua_rawset(lua, LUA_REGISTRYINDEX);
}

}  // namespace detail
}  // namespace karvel

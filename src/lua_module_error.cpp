// lua_module_error.cpp: errors of this module in Lua code, and describing any error to C++.
//
// Raising a module error, its __tostring and the making of its metatable run inside protected
// calls into the state, where they may raise (see lua_cost.cpp): they hold no object with a
// destructor and never throw. `describe_error` runs on the C++ side once a call has failed, and
// only pushes, reads and pops.
#include "lua_module_error.hpp"

#include <cstddef>

#include "lua_registry.hpp"
#include "lua_traceback.hpp"

namespace karvel {
namespace {

char module_error_key;

// __tostring of a module error: its description, a newline and its traceback.
int module_error_to_string(lua_State* lua) {
  lua_getfenv(lua, 1);
  lua_rawgeti(lua, -1, 1);
  lua_pushliteral(lua, "\n");
  lua_rawgeti(lua, -3, 2);
  lua_concat(lua, 3);
  return 1;
}

// The text of an error value without converting it in place (which could raise).
std::string error_text(lua_State* lua, int index) {
  if (lua_type(lua, index) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* text = lua_tolstring(lua, index, &size);
    return std::string(text, size);
  }
  return std::string("(error object is a ") + luaL_typename(lua, index) + " value)";
}

std::string module_error_text(lua_State* lua, int index) {
  lua_getfenv(lua, index);
  lua_rawgeti(lua, -1, 1);
  lua_rawgeti(lua, -2, 2);
  std::string text = error_text(lua, -2) + "\n" + error_text(lua, -1);
  lua_pop(lua, 3);
  return text;
}

}  // namespace

namespace detail {

bool is_module_error(lua_State* lua, int index) {
  if (lua_type(lua, index) != LUA_TUSERDATA || !lua_getmetatable(lua, index)) return false;
  push_registry(lua, &module_error_key);
  bool ours = lua_rawequal(lua, -1, -2) != 0;
  lua_pop(lua, 2);
  return ours;
}

int raise_module_error(lua_State* lua, const char* description) {
  lua_newuserdata(lua, 0);
  lua_createtable(lua, 2, 0);
  lua_pushstring(lua, description);
  lua_rawseti(lua, -2, 1);
  push_traceback(lua, 0, 0, false);
  lua_rawseti(lua, -2, 2);
  lua_setfenv(lua, -2);
  push_registry(lua, &module_error_key);
  lua_setmetatable(lua, -2);
  return lua_error(lua);
}

void install_module_errors(lua_State* lua) {
  lua_createtable(lua, 0, 2);
  lua_pushcfunction(lua, module_error_to_string);
  lua_setfield(lua, -2, "__tostring");
  lua_pushboolean(lua, 0);  // hides the metatable, so Lua code cannot forge a module error
  lua_setfield(lua, -2, "__metatable");
  set_registry(lua, &module_error_key);
}

std::string describe_error(lua_State* lua, int status, int index) {
  switch (status) {
    case LUA_ERRSYNTAX:
      return "syntax error: " + error_text(lua, index);
    case LUA_ERRMEM:
      return "memory error: " + error_text(lua, index);
    default:
      if (is_module_error(lua, index)) return module_error_text(lua, index);
      return "runtime error: " + error_text(lua, index);
  }
}

}  // namespace detail
}  // namespace karvel

// lua_safe_mode.cpp: the safe mode: the libraries of a private state, and C modules refused.
//
// These run inside the protected call that prepares the state, or are called by Lua code, and may
// raise (see lua_cost.cpp): they hold no object with a destructor and never throw.
#include "lua_safe_mode.hpp"

#include "lua_module_error.hpp"

namespace karvel {
namespace {

using detail::raise_module_error;

constexpr const char* LOADLIB_REFUSED = "safety error: package.loadlib is disabled in safe mode";
constexpr const char* C_MODULES_REFUSED = "\n\tcan't load C modules in safe mode";

int refuse_loadlib(lua_State* lua) { return raise_module_error(lua, LOADLIB_REFUSED); }

// Stands in for the searcher of C libraries; its text becomes one line of require's message.
int refuse_c_modules(lua_State* lua) {
  lua_pushstring(lua, C_MODULES_REFUSED);
  return 1;
}

struct Library {
  const char* name;
  lua_CFunction open;
};

// Opened in this order after the base library, with the collector stopped.
constexpr Library LIBRARIES[] = {
    {LUA_TABLIBNAME, luaopen_table},    {LUA_IOLIBNAME, luaopen_io},
    {LUA_OSLIBNAME, luaopen_os},        {LUA_STRLIBNAME, luaopen_string},
    {LUA_BITLIBNAME, luaopen_bit},      {LUA_MATHLIBNAME, luaopen_math},
    {LUA_LOADLIBNAME, luaopen_package}, {LUA_JITLIBNAME, luaopen_jit},
};

// Calls the library's opener with its name and stores its table in package.loaded and as a
// global, both under that name. The table is the one the opener registered in package.loaded:
// LuaJIT's jit opener does not return its table as its result.
void open_library(lua_State* lua, const char* name, lua_CFunction open) {
  lua_pushcfunction(lua, open);
  lua_pushstring(lua, name);
  lua_call(lua, 1, 1);
  luaL_findtable(lua, LUA_REGISTRYINDEX, "_LOADED", 16);
  lua_getfield(lua, -1, name);
  if (lua_istable(lua, -1)) {
    lua_replace(lua, -3);
  } else {
    lua_pop(lua, 1);
  }
  lua_pushvalue(lua, -2);
  lua_setfield(lua, -2, name);
  lua_pop(lua, 1);
  lua_setfield(lua, LUA_GLOBALSINDEX, name);
}

void enter_safe_mode(lua_State* lua) {
  lua_getfield(lua, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(lua, -1, LUA_LOADLIBNAME);
  lua_pushcfunction(lua, refuse_loadlib);
  lua_setfield(lua, -2, "loadlib");
  lua_getfield(lua, -1, "loaders");
  lua_pushcfunction(lua, refuse_c_modules);
  lua_rawseti(lua, -2, 3);
  // Entry 4, the all-in-one C searcher, is removed; later entries move down.
  int count = static_cast<int>(lua_objlen(lua, -1));
  if (count > 3) {
    for (int i = 4; i < count; ++i) {
      lua_rawgeti(lua, -1, i + 1);
      lua_rawseti(lua, -2, i);
    }
    lua_pushnil(lua);
    lua_rawseti(lua, -2, count);
  }
  lua_pop(lua, 3);
}

}  // namespace

namespace detail {

void open_safe_libraries(lua_State* lua) {
  open_library(lua, "_G", luaopen_base);
  lua_gc(lua, LUA_GCSTOP, 0);
  for (const Library& library : LIBRARIES) open_library(lua, library.name, library.open);
  lua_gc(lua, LUA_GCRESTART, 0);
  enter_safe_mode(lua);
}

}  // namespace detail
}  // namespace karvel

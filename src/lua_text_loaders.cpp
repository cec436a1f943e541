// lua_text_loaders.cpp: loading text chunks only.
//
// LuaJIT runs a binary chunk without verifying it, so a corrupted dump can crash the process.
// Every loader the Lua code can reach loads in text mode. These stand in for LuaJIT's own and keep
// their arguments and results; a mode the caller passes can narrow the text mode, never widen it.
//
// These run inside protected calls into the state and may raise (see lua_cost.cpp): they hold no
// object with a destructor and never throw.
#include "lua_text_loaders.hpp"

#include <cstddef>
#include <cstring>

namespace karvel {
namespace {

using detail::TEXT_ONLY;

constexpr const char* NO_MODE = "";  // admits no chunk at all

// The mode to load with when the caller asks for `mode` (null when it gave none).
const char* text_mode(const char* mode) {
  return mode == nullptr || std::strchr(mode, 't') != nullptr ? TEXT_ONLY : NO_MODE;
}

// Leaves the loaded function, its environment set to the table at `environment` when there is
// one there, or nil and the message; returns the number of results.
int finish_load(lua_State* lua, int status, int environment) {
  if (status == 0) {
    if (lua_istable(lua, environment)) {
      lua_pushvalue(lua, environment);
      lua_setfenv(lua, -2);
    }
    return 1;
  }
  lua_pushnil(lua);
  lua_insert(lua, -2);
  return 2;
}

// Calls the reader function at index 1 of `load` for the next piece, anchored at index 5.
const char* read_piece(lua_State* lua, void*, std::size_t* size) {
  luaL_checkstack(lua, 2, "too many nested functions");
  lua_pushvalue(lua, 1);
  lua_call(lua, 0, 1);
  if (lua_isnil(lua, -1)) {
    lua_pop(lua, 1);
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(lua, -1)) luaL_error(lua, "reader function must return a string");
  lua_replace(lua, 5);
  return lua_tolstring(lua, 5, size);
}

// load(chunk [, chunkname [, mode [, env]]]), also installed as loadstring; the chunk is a string
// or a reader function.
int load_text(lua_State* lua) {
  const char* name = luaL_optstring(lua, 2, nullptr);
  const char* mode = text_mode(luaL_optstring(lua, 3, nullptr));
  int status;
  if (lua_isstring(lua, 1)) {
    std::size_t size = 0;
    const char* chunk = lua_tolstring(lua, 1, &size);
    lua_settop(lua, 4);
    status = luaL_loadbufferx(lua, chunk, size, name != nullptr ? name : chunk, mode);
  } else {
    luaL_checktype(lua, 1, LUA_TFUNCTION);
    lua_settop(lua, 5);
    status = lua_loadx(lua, read_piece, nullptr, name != nullptr ? name : "=(load)", mode);
  }
  return finish_load(lua, status, 4);
}

// loadfile([filename [, mode [, env]]])
int loadfile_text(lua_State* lua) {
  const char* file = luaL_optstring(lua, 1, nullptr);
  const char* mode = text_mode(luaL_optstring(lua, 2, nullptr));
  lua_settop(lua, 3);
  return finish_load(lua, luaL_loadfilex(lua, file, mode), 3);
}

// dofile([filename]): raises the message of a failed load, returns the chunk's results.
int dofile_text(lua_State* lua) {
  const char* file = luaL_optstring(lua, 1, nullptr);
  lua_settop(lua, 1);
  if (luaL_loadfilex(lua, file, TEXT_ONLY) != 0) return lua_error(lua);
  lua_call(lua, 0, LUA_MULTRET);
  return lua_gettop(lua) - 1;
}

// The searcher of Lua modules along package.path (entry 2 of package.loaders): `require` loads
// files too. Upvalues: the package table and LuaJIT's package.searchpath.
int search_lua_module(lua_State* lua) {
  const char* name = luaL_checkstring(lua, 1);
  lua_getfield(lua, lua_upvalueindex(1), "path");
  if (lua_tostring(lua, -1) == nullptr) luaL_error(lua, "'package.path' must be a string");
  lua_pushvalue(lua, lua_upvalueindex(2));
  lua_pushvalue(lua, 1);
  lua_pushvalue(lua, -3);
  lua_call(lua, 2, 2);  // the file's name, or nil and the list of the files tried
  if (lua_isnil(lua, -2)) return 1;
  const char* file = lua_tostring(lua, -2);
  if (luaL_loadfilex(lua, file, TEXT_ONLY) != 0) {
    luaL_error(lua, "error loading module '%s' from file '%s':\n\t%s", name, file,
               lua_tostring(lua, -1));
  }
  return 1;
}

}  // namespace

namespace detail {

void load_text_only(lua_State* lua) {
  lua_pushcfunction(lua, load_text);
  lua_pushvalue(lua, -1);
  lua_setfield(lua, LUA_GLOBALSINDEX, "load");
  lua_setfield(lua, LUA_GLOBALSINDEX, "loadstring");
  lua_pushcfunction(lua, loadfile_text);
  lua_setfield(lua, LUA_GLOBALSINDEX, "loadfile");
  lua_pushcfunction(lua, dofile_text);
  lua_setfield(lua, LUA_GLOBALSINDEX, "dofile");

  lua_getfield(lua, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(lua, -1, LUA_LOADLIBNAME);
  lua_getfield(lua, -1, "loaders");
  lua_pushvalue(lua, -2);
  lua_getfield(lua, -3, "searchpath");
  if (!lua_isfunction(lua, -1)) luaL_error(lua, "no package.searchpath");
  lua_pushcclosure(lua, search_lua_module, 2);
  lua_rawseti(lua, -2, 2);
  lua_pop(lua, 3);
}

}  // namespace detail
}  // namespace karvel

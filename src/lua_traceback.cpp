// lua_traceback.cpp: tracebacks, in the layout of the Lua 5.4 auxiliary library.
//
// These run inside protected calls into the state, where they may raise (see lua_cost.cpp): they
// hold no object with a destructor and never throw.
#include "lua_traceback.hpp"

#include <cstring>

namespace karvel {
namespace {

// Levels shown before and after the gap of a long traceback.
constexpr int LEVELS1 = 10;
constexpr int LEVELS2 = 11;

// The index of the deepest stack level.
int last_level(lua_State* lua) {
  lua_Debug ar;
  int li = 1;
  int le = 1;
  while (lua_getstack(lua, le, &ar)) {
    li = le;
    le *= 2;
  }
  while (li < le) {
    int m = (li + le) / 2;
    if (lua_getstack(lua, m, &ar)) {
      li = m + 1;
    } else {
      le = m;
    }
  }
  return le - 1;
}

// Searches the table on top, `level` tables deep, for the value at `object`; on success leaves
// its dotted name on top of the table.
bool find_field(lua_State* lua, int object, int level) {
  if (level == 0 || !lua_istable(lua, -1)) return false;
  lua_pushnil(lua);
  while (lua_next(lua, -2)) {
    if (lua_type(lua, -2) == LUA_TSTRING) {
      if (lua_rawequal(lua, object, -1)) {
        lua_pop(lua, 1);
        return true;
      }
      if (find_field(lua, object, level - 1)) {
        // Stack: table name, table, field name.
        lua_pushliteral(lua, ".");
        lua_replace(lua, -3);
        lua_concat(lua, 3);
        return true;
      }
    }
    lua_pop(lua, 1);
  }
  return false;
}

// Pushes the name under which the level's function is found in the loaded modules ("_G." left
// out) and returns true, or pushes nothing and returns false.
bool push_global_function_name(lua_State* lua, lua_Debug* ar) {
  int top = lua_gettop(lua);
  lua_getinfo(lua, "f", ar);
  lua_getfield(lua, LUA_REGISTRYINDEX, "_LOADED");
  luaL_checkstack(lua, 6, "not enough stack");
  if (find_field(lua, top + 1, 2)) {
    const char* name = lua_tostring(lua, -1);
    if (std::strncmp(name, "_G.", 3) == 0) {
      lua_pushstring(lua, name + 3);
      lua_remove(lua, -2);
    }
    lua_replace(lua, top + 1);
    lua_settop(lua, top + 1);
    return true;
  }
  lua_settop(lua, top);
  return false;
}

void push_function_name(lua_State* lua, lua_Debug* ar) {
  if (push_global_function_name(lua, ar)) {
    lua_pushfstring(lua, "function '%s'", lua_tostring(lua, -1));
    lua_remove(lua, -2);
  } else if (*ar->namewhat != '\0') {
    lua_pushfstring(lua, "%s '%s'", ar->namewhat, ar->name);
  } else if (*ar->what == 'm') {
    lua_pushliteral(lua, "main chunk");
  } else if (*ar->what != 'C') {
    lua_pushfstring(lua, "function <%s:%d>", ar->short_src, ar->linedefined);
  } else {
    lua_pushliteral(lua, "?");
  }
}

}  // namespace

namespace detail {

void push_traceback(lua_State* lua, int message, int level, bool from_handler) {
  luaL_checkstack(lua, TRACEBACK_ROOM, "not enough stack");
  lua_Debug ar;
  const int handler_level = from_handler ? level : -1;
  int last = last_level(lua);
  int limit2show = (last - level > LEVELS1 + LEVELS2) ? LEVELS1 : -1;
  int base = lua_gettop(lua);
  if (message != 0) {
    lua_pushvalue(lua, message);
    lua_pushliteral(lua, "\n");
  }
  lua_pushliteral(lua, "stack traceback:");
  while (lua_getstack(lua, level++, &ar)) {
    if (limit2show-- == 0) {
      int n = last - level - LEVELS2 + 1;
      lua_pushfstring(lua, "\n\t...\t(skipping %d levels)", n);
      level += n;
    } else {
      if (level - 1 == handler_level) {
        lua_getinfo(lua, "Sl", &ar);
        ar.namewhat = "";
      } else {
        lua_getinfo(lua, "Sln", &ar);
      }
      if (ar.currentline <= 0) {
        lua_pushfstring(lua, "\n\t%s: in ", ar.short_src);
      } else {
        lua_pushfstring(lua, "\n\t%s:%d: in ", ar.short_src, ar.currentline);
      }
      push_function_name(lua, &ar);
    }
    if (lua_gettop(lua) - base >= 16) lua_concat(lua, lua_gettop(lua) - base);
  }
  lua_concat(lua, lua_gettop(lua) - base);
}

void push_as_text(lua_State* lua, int index) {
  if (luaL_callmeta(lua, index, "__tostring")) {
    if (!lua_isstring(lua, -1)) luaL_error(lua, "'__tostring' must return a string");
    lua_tostring(lua, -1);
    return;
  }
  switch (lua_type(lua, index)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      lua_pushvalue(lua, index);
      lua_tostring(lua, -1);
      break;
    case LUA_TBOOLEAN:
      lua_pushstring(lua, lua_toboolean(lua, index) ? "true" : "false");
      break;
    case LUA_TNIL:
      lua_pushliteral(lua, "nil");
      break;
    default: {
      bool named = luaL_getmetafield(lua, index, "__name") != 0;
      const char* kind = named && lua_type(lua, -1) == LUA_TSTRING ? lua_tostring(lua, -1)
                                                                   : luaL_typename(lua, index);
      lua_pushfstring(lua, "%s: %p", kind, lua_topointer(lua, index));
      if (named) lua_remove(lua, -2);
      break;
    }
  }
}

}  // namespace detail
}  // namespace karvel

// lua_traceback.hpp: tracebacks of a Lua stack and the text of any value, in Lua 5.4's layout.
#pragma once

#include <lua.hpp>

namespace karvel {
namespace detail {

// Slots a traceback needs: the pieces not yet concatenated plus the search for a global name.
inline constexpr int TRACEBACK_ROOM = 40;

// Pushes the value at `message` (0 for none) and a newline, then the traceback of the stack from
// `level`, as one string. LuaJIT reports no tail calls, so no "(...tail calls...)" line appears.
//
// With `from_handler`, the first level is the running message handler. It gets no name: LuaJIT
// would deduce one from the current instruction of the frame that raised, and when that frame
// ran compiled code (a stack overflow in a hot recursion) the instruction is stale and the
// deduction crashes.
void push_traceback(lua_State* lua, int message, int level, bool from_handler);

// Pushes the value at `index` as text, in the manner of Lua 5.4's luaL_tolstring.
void push_as_text(lua_State* lua, int index);

}  // namespace detail
}  // namespace karvel

// lua_safe_mode.hpp: the libraries a private Lua state opens, and no way for its code to load C.
#pragma once

#include <lua.hpp>

namespace karvel {
namespace detail {

// Opens the base library, then the standard libraries but debug and ffi, each as a global and in
// package.loaded; then enters the safe mode: package.loadlib raises, and require finds no C
// module. Runs once per state, inside the protected call that prepares it.
void open_safe_libraries(lua_State* lua);

}  // namespace detail
}  // namespace karvel

// lua_module_error.hpp: the errors raised by the functions this module installs in a Lua state,
// and the description of a failed call's error.
#pragma once

#include <lua.hpp>
#include <string>

namespace karvel {
namespace detail {

// Such an error is a userdata with a private metatable; its environment holds the description
// and the traceback taken where it was raised. The message handler passes it unchanged.
bool is_module_error(lua_State* lua, int index);

// Raises a module error with `description` and the traceback from the running function.
int raise_module_error(lua_State* lua, const char* description);

// Makes the private metatable of module errors; run once per state, while it is prepared.
void install_module_errors(lua_State* lua);

// The description of the error at `index` of a failed call with `status`: its kind and its text.
// Runs on the C++ side, outside a protected call: it reads the error without converting it.
std::string describe_error(lua_State* lua, int status, int index);

}  // namespace detail
}  // namespace karvel

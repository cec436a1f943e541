// lua_text_loaders.hpp: the loaders a private Lua state's code can reach, which load text only.
#pragma once

#include <lua.hpp>

namespace karvel {
namespace detail {

// The load mode that admits text chunks only.
inline constexpr const char* TEXT_ONLY = "t";

// Replaces load, loadstring, loadfile, dofile and require's searcher of Lua files by loaders in
// text mode. Runs once per state, inside the protected call that prepares it.
void load_text_only(lua_State* lua);

}  // namespace detail
}  // namespace karvel

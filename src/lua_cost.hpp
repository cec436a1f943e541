// lua_cost.hpp: the Lua cost, a function of a private LuaJIT state that scores each structure.
#pragma once

#include <string>
#include <string_view>

#include "structure.hpp"

struct lua_State;

namespace karvel {

// The owned handle of a private Lua state. Closing it (the destructor, or a move onto it) stops
// Ctrl-C from reaching the state and stops LuaJIT's profiler for it (SIGPROF and the profiling
// timer are the caller's again), then runs a full garbage collection when asked to (protected;
// an error there is ignored), then closes the state, which runs the finalizers that are left.
class LuaState {
 public:
  LuaState() noexcept = default;
  LuaState(lua_State* state, bool collect_on_close) noexcept
      : state_(state), collect_on_close_(collect_on_close) {}
  LuaState(LuaState&& other) noexcept;
  LuaState& operator=(LuaState&& other) noexcept;
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  ~LuaState();

  lua_State* get() const noexcept { return state_; }

 private:
  void close() noexcept;

  lua_State* state_ = nullptr;
  bool collect_on_close_ = false;
};

// A value anchored in the registry of a Lua state. The anchor dies with the state, so releasing
// the reference does nothing in Lua; it is only the slot number.
struct LuaReference {
  int slot;
};

// A Lua cost: the state that ran the caller's chunk, the function found in it, and the sequence
// passed to that function on every evaluation. Move-only; a moved-from cost must not be evaluated.
//
// Members are destroyed in reverse order of declaration, so the state goes first, then the
// function reference, then the sequence.
struct LuaCost {
  std::string seq;
  LuaReference function;
  LuaState lua;
};

// Makes a private Lua state (standard libraries without debug and ffi, C modules disabled, text
// chunks only, a jit.profile that gives SIGPROF and the profiling timer back to the caller) that
// Ctrl-C can interrupt, runs `source` in it once as the chunk "@src\cost:39" and
// looks up the global `function_name`, which must hold a function. A binary source is refused.
// Aborts on any failure, or throws support::Interrupted on Ctrl-C; nothing is left behind then.
LuaCost build_lua_cost(std::string_view function_name, std::string_view source, std::string seq);

// Calls the cost's function as f(seq, coordinates) and returns its first result as a number (a
// numeric string is converted). Aborts when the call fails or the result is no number; throws
// support::Interrupted when Ctrl-C stopped it. The Lua stack is left as it was found.
double evaluate_lua_cost(const LuaCost& cost, const Structure& structure);

}  // namespace karvel

// lua_cost.cpp: the Lua cost: the private LuaJIT state, its message handler, and the calls into it.
//
// No Lua error may unwind through a C++ frame. Every API call that can raise (allocation,
// metamethods, stack growth) runs inside a C function entered through lua_pcall or lua_cpcall;
// the C++ side only pushes registry values and light userdata, calls, reads and pops. The C
// functions, here and in the other lua_*.cpp files, hold no object with a destructor and never
// throw.
#include "lua_cost.hpp"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <lua.hpp>
#include <string>
#include <utility>

#include "lua_module_error.hpp"
#include "lua_profiler.hpp"
#include "lua_registry.hpp"
#include "lua_relay.hpp"
#include "lua_safe_mode.hpp"
#include "lua_text_loaders.hpp"
#include "lua_traceback.hpp"
#include "support/panic.hpp"

namespace karvel {
namespace {

using detail::describe_error, detail::install_module_errors, detail::is_module_error;
using detail::guard_profiler, detail::stop_profiling;
using detail::interrupt_key, detail::message_handler_key, detail::push_registry,
    detail::set_registry;
using detail::load_text_only, detail::TEXT_ONLY;
using detail::open_safe_libraries;
using detail::push_as_text, detail::push_traceback, detail::TRACEBACK_ROOM;
using detail::relay_sigint_to, detail::stop_relaying_sigint, detail::throw_if_interrupted;

constexpr const char* NO_VM = "Failed to create a Lua VM";
constexpr std::string_view CHUNK_FAILED = "Lua code returned an error when run:\n";
constexpr std::string_view NOT_A_NUMBER = "Lua function did not return a floating number !";
constexpr const char* CHUNK_NAME = "@src\\cost:39";
constexpr const char* NUMBER_EXPECTED = "expected number or string coercible to number";
constexpr const char* BINARY_REFUSED =
    "safety error: binary chunks are disabled in safe mode; the source must be Lua text";

// Slots the C++ side may use above the stack top it found: the handler, the call's three values
// and the few reads of an error object.
constexpr int CALL_ROOM = 8;

// Registry keys; only their addresses matter.
char call_arguments_key;
char look_up_key;

// The state's allocator: plain realloc, no limit. A refused allocation returns null, which Lua
// turns into a memory error.
void* allocate(void*, void* block, std::size_t, std::size_t size) noexcept {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, size);
}

// The message handler of every protected call into user code: errors of this module pass
// unchanged; any other value becomes its text, a newline and the traceback from this level.
int handle_message(lua_State* lua) {
  if (lua_touserdata(lua, 1) == &interrupt_key || is_module_error(lua, 1)) return 1;
  if (!lua_checkstack(lua, TRACEBACK_ROOM)) return 1;
  push_as_text(lua, 1);
  push_traceback(lua, lua_gettop(lua), 0, true);
  return 1;
}

int look_up_function(lua_State* lua);
int push_call_arguments(lua_State* lua);

// Runs once per state under lua_cpcall: libraries, safe mode, the helpers in the registry, and
// room on the stack for the C++ side.
int prepare_state(lua_State* lua) {
  open_safe_libraries(lua);
  load_text_only(lua);
  guard_profiler(lua);

  lua_pushcfunction(lua, handle_message);
  set_registry(lua, &message_handler_key);
  lua_pushcfunction(lua, push_call_arguments);
  set_registry(lua, &call_arguments_key);
  lua_pushcfunction(lua, look_up_function);
  set_registry(lua, &look_up_key);
  install_module_errors(lua);

  if (!lua_checkstack(lua, CALL_ROOM)) luaL_error(lua, "not enough stack");
  return 0;
}

// The lookup of the cost's function, run under lua_pcall with a light userdata argument.
struct LookUp {
  const char* name;
  std::size_t size;
  int type;
  int slot;
};

// Indexes the global table by the whole name (its __index honoured when it has a metatable) and
// anchors a function found there in the registry.
int look_up_function(lua_State* lua) {
  auto* look_up = static_cast<LookUp*>(lua_touserdata(lua, 1));
  lua_pushlstring(lua, look_up->name, look_up->size);
  if (lua_getmetatable(lua, LUA_GLOBALSINDEX)) {
    lua_pop(lua, 1);
    lua_gettable(lua, LUA_GLOBALSINDEX);
  } else {
    lua_rawget(lua, LUA_GLOBALSINDEX);
  }
  look_up->type = lua_type(lua, -1);
  if (look_up->type == LUA_TFUNCTION) look_up->slot = luaL_ref(lua, LUA_REGISTRYINDEX);
  return 0;
}

struct CallArguments {
  int function;
  const std::string* seq;
  const Structure* structure;
};

// Returns the cost's function, seq as a string of its bytes, and the coordinates table: n
// tables {x, y, z}, all stored raw, sizes given in advance.
int push_call_arguments(lua_State* lua) {
  const auto* arguments = static_cast<const CallArguments*>(lua_touserdata(lua, 1));
  lua_rawgeti(lua, LUA_REGISTRYINDEX, arguments->function);
  lua_pushlstring(lua, arguments->seq->data(), arguments->seq->size());
  const Structure& structure = *arguments->structure;
  lua_createtable(lua, static_cast<int>(structure.size()), 0);
  int index = 1;
  for (const Point& point : structure) {
    lua_createtable(lua, 3, 0);
    lua_pushnumber(lua, point.x);
    lua_rawseti(lua, -2, 1);
    lua_pushnumber(lua, point.y);
    lua_rawseti(lua, -2, 2);
    lua_pushnumber(lua, point.z);
    lua_rawseti(lua, -2, 3);
    lua_rawseti(lua, -2, index++);
  }
  return 3;
}

struct StackRequest {
  int slots;
  bool granted;
};

// Grows the stack under lua_cpcall, since growing can raise a memory error. The room stays for
// the caller once the call returns.
int reserve_stack(lua_State* lua) {
  auto* request = static_cast<StackRequest*>(lua_touserdata(lua, 1));
  request->granted = lua_checkstack(lua, request->slots) != 0;
  return 0;
}

int collect_garbage(lua_State* lua) {
  lua_gc(lua, LUA_GCCOLLECT, 0);
  return 0;
}

// ---- The C++ side ----

// Restores the stack top it found, on every path out.
class StackTop {
 public:
  explicit StackTop(lua_State* lua) noexcept : lua_(lua), top_(lua_gettop(lua)) {}
  StackTop(const StackTop&) = delete;
  StackTop& operator=(const StackTop&) = delete;
  ~StackTop() { lua_settop(lua_, top_); }

 private:
  lua_State* lua_;
  int top_;
};

std::string conversion_error(const char* from, const char* to, const char* reason) {
  std::string text = std::string("conversion error: error converting Lua ") + from + " to " + to;
  if (reason != nullptr) text += std::string(" (") + reason + ")";
  return text;
}

lua_State* make_state() {
  lua_State* lua = lua_newstate(allocate, nullptr);
  if (lua == nullptr) lua = luaL_newstate();
  if (lua == nullptr) support::panic(NO_VM);
  return lua;
}

[[noreturn]] void fail_evaluation(const std::string& description) {
  support::panic(std::string(NOT_A_NUMBER) + ": " + description);
}

}  // namespace

LuaState::LuaState(LuaState&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), collect_on_close_(other.collect_on_close_) {}

LuaState& LuaState::operator=(LuaState&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::exchange(other.state_, nullptr);
    collect_on_close_ = other.collect_on_close_;
  }
  return *this;
}

LuaState::~LuaState() { close(); }

void LuaState::close() noexcept {
  if (state_ == nullptr) return;
  stop_relaying_sigint(state_);
  stop_profiling(state_);
  if (collect_on_close_) lua_cpcall(state_, collect_garbage, nullptr);  // errors ignored
  lua_close(state_);
  state_ = nullptr;
}

LuaCost build_lua_cost(std::string_view function_name, std::string_view source, std::string seq) {
  LuaCost cost{std::move(seq), LuaReference{LUA_NOREF}, LuaState(make_state(), true)};
  lua_State* lua = cost.lua.get();
  if (lua_cpcall(lua, prepare_state, nullptr) != 0) support::panic(NO_VM);
  relay_sigint_to(lua);

  StackTop restore(lua);
  push_registry(lua, &message_handler_key);
  int handler = lua_gettop(lua);
  // The text mode alone would refuse it too, in LuaJIT's words; this says why.
  if (!source.empty() && source.front() == LUA_SIGNATURE[0]) {
    support::panic(std::string(CHUNK_FAILED) + BINARY_REFUSED);
  }
  int status = luaL_loadbufferx(lua, source.data(), source.size(), CHUNK_NAME, TEXT_ONLY);
  if (status == 0) status = lua_pcall(lua, 0, 0, handler);
  throw_if_interrupted(lua);
  if (status != 0) {
    support::panic(std::string(CHUNK_FAILED) + describe_error(lua, status, lua_gettop(lua)));
  }

  LookUp look_up{function_name.data(), function_name.size(), LUA_TNIL, LUA_NOREF};
  push_registry(lua, &look_up_key);
  lua_pushlightuserdata(lua, &look_up);
  status = lua_pcall(lua, 1, 0, handler);
  throw_if_interrupted(lua);
  if (status != 0 || look_up.type != LUA_TFUNCTION) {
    std::string message = "Lua function " + std::string(function_name) + " cannot be found !: ";
    message += status != 0 ? describe_error(lua, status, lua_gettop(lua))
                           : conversion_error(lua_typename(lua, look_up.type), "function", nullptr);
    support::panic(std::move(message));
  }
  cost.function.slot = look_up.slot;
  return cost;
}

double evaluate_lua_cost(const LuaCost& cost, const Structure& structure) {
  lua_State* lua = cost.lua.get();
  if (structure.size() > static_cast<std::size_t>(INT_MAX))
    support::panic(support::CAPACITY_OVERFLOW);
  StackTop restore(lua);

  StackRequest request{CALL_ROOM, false};
  int status = lua_cpcall(lua, reserve_stack, &request);
  if (status != 0) fail_evaluation(describe_error(lua, status, lua_gettop(lua)));
  if (!request.granted) fail_evaluation("stack error: no room left on the Lua stack");

  push_registry(lua, &message_handler_key);
  int handler = lua_gettop(lua);
  CallArguments arguments{cost.function.slot, &cost.seq, &structure};
  push_registry(lua, &call_arguments_key);
  lua_pushlightuserdata(lua, &arguments);
  status = lua_pcall(lua, 1, 3, handler);
  if (status == 0) status = lua_pcall(lua, 2, LUA_MULTRET, handler);
  throw_if_interrupted(lua);
  if (status != 0) fail_evaluation(describe_error(lua, status, lua_gettop(lua)));

  if (lua_gettop(lua) == handler)
    fail_evaluation(conversion_error("nil", "double", NUMBER_EXPECTED));
  int first = handler + 1;
  if (lua_type(lua, first) == LUA_TNUMBER) return lua_tonumber(lua, first);
  lua_Number value = lua_tonumber(lua, first);
  if (value != 0 || lua_isnumber(lua, first)) return value;
  fail_evaluation(conversion_error(luaL_typename(lua, first), "double", NUMBER_EXPECTED));
}

}  // namespace karvel

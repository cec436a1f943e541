// lua_cost.cpp: the Lua cost: the private LuaJIT state, its message handler, and the calls into it.
//
// No Lua error may unwind through a C++ frame. Every API call that can raise (allocation,
// metamethods, stack growth) runs inside a C function entered through lua_pcall or lua_cpcall;
// the C++ side only pushes registry values and light userdata, calls, reads and pops. The C
// functions below hold no object with a destructor and never throw.
#include "lua_cost.hpp"

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string>
#include <thread>
#include <utility>

#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace karvel {
namespace {

constexpr const char* NO_VM = "Failed to create a Lua VM";
constexpr std::string_view CHUNK_FAILED = "Lua code returned an error when run:\n";
constexpr std::string_view NOT_A_NUMBER = "Lua function did not return a floating number !";
constexpr const char* CHUNK_NAME = "@src\\cost:39";
constexpr const char* LOADLIB_REFUSED = "safety error: package.loadlib is disabled in safe mode";
constexpr const char* C_MODULES_REFUSED = "\n\tcan't load C modules in safe mode";
constexpr const char* NUMBER_EXPECTED = "expected number or string coercible to number";
constexpr const char* BINARY_REFUSED =
    "safety error: binary chunks are disabled in safe mode; the source must be Lua text";

// Slots the C++ side may use above the stack top it found: the handler, the call's three values
// and the few reads of an error object.
constexpr int CALL_ROOM = 8;
// Slots a traceback needs: the pieces not yet concatenated plus the search for a global name.
constexpr int TRACEBACK_ROOM = 40;
// Levels shown before and after the gap of a long traceback.
constexpr int LEVELS1 = 10;
constexpr int LEVELS2 = 11;

// Registry keys; only their addresses matter.
char message_handler_key;
char call_arguments_key;
char look_up_key;
char module_error_key;
// The error value that Ctrl-C raises in Lua code; only its address matters.
char interrupt_key;
// The state's jit.profile: its shared record, the callback and the thread that runs it, the names
// of the VM states passed to the callback, and the error of a callback that failed (false if none).
char profiler_key;
char profile_callback_key;
char profile_thread_key;
char vm_state_names_key;
char fatal_error_key;

void push_registry(lua_State* L, void* key) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Pops the value on top into the registry under `key`.
void set_registry(lua_State* L, void* key) {
  lua_pushlightuserdata(L, key);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// The state's allocator: plain realloc, no limit. A refused allocation returns null, which Lua
// turns into a memory error.
void* allocate(void*, void* block, std::size_t, std::size_t size) noexcept {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, size);
}

// ---- Tracebacks, in the layout of the Lua 5.4 auxiliary library ----

// The index of the deepest stack level.
int last_level(lua_State* L) {
  lua_Debug ar;
  int li = 1;
  int le = 1;
  while (lua_getstack(L, le, &ar)) {
    li = le;
    le *= 2;
  }
  while (li < le) {
    int m = (li + le) / 2;
    if (lua_getstack(L, m, &ar)) {
      li = m + 1;
    } else {
      le = m;
    }
  }
  return le - 1;
}

// Searches the table on top, `level` tables deep, for the value at `object`; on success leaves
// its dotted name on top of the table.
bool find_field(lua_State* L, int object, int level) {
  if (level == 0 || !lua_istable(L, -1)) return false;
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      if (lua_rawequal(L, object, -1)) {
        lua_pop(L, 1);
        return true;
      }
      if (find_field(L, object, level - 1)) {
        // Stack: table name, table, field name.
        lua_pushliteral(L, ".");
        lua_replace(L, -3);
        lua_concat(L, 3);
        return true;
      }
    }
    lua_pop(L, 1);
  }
  return false;
}

// Pushes the name under which the level's function is found in the loaded modules ("_G." left
// out) and returns true, or pushes nothing and returns false.
bool push_global_function_name(lua_State* L, lua_Debug* ar) {
  int top = lua_gettop(L);
  lua_getinfo(L, "f", ar);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  luaL_checkstack(L, 6, "not enough stack");
  if (find_field(L, top + 1, 2)) {
    const char* name = lua_tostring(L, -1);
    if (std::strncmp(name, "_G.", 3) == 0) {
      lua_pushstring(L, name + 3);
      lua_remove(L, -2);
    }
    lua_replace(L, top + 1);
    lua_settop(L, top + 1);
    return true;
  }
  lua_settop(L, top);
  return false;
}

void push_function_name(lua_State* L, lua_Debug* ar) {
  if (push_global_function_name(L, ar)) {
    lua_pushfstring(L, "function '%s'", lua_tostring(L, -1));
    lua_remove(L, -2);
  } else if (*ar->namewhat != '\0') {
    lua_pushfstring(L, "%s '%s'", ar->namewhat, ar->name);
  } else if (*ar->what == 'm') {
    lua_pushliteral(L, "main chunk");
  } else if (*ar->what != 'C') {
    lua_pushfstring(L, "function <%s:%d>", ar->short_src, ar->linedefined);
  } else {
    lua_pushliteral(L, "?");
  }
}

// Pushes the value at `message` (0 for none) and a newline, then the traceback of the stack from
// `level`, as one string. LuaJIT reports no tail calls, so no "(...tail calls...)" line appears.
//
// With `from_handler`, the first level is the running message handler. It gets no name: LuaJIT
// would deduce one from the current instruction of the frame that raised, and when that frame
// ran compiled code (a stack overflow in a hot recursion) the instruction is stale and the
// deduction crashes.
void push_traceback(lua_State* L, int message, int level, bool from_handler) {
  luaL_checkstack(L, TRACEBACK_ROOM, "not enough stack");
  lua_Debug ar;
  const int handler_level = from_handler ? level : -1;
  int last = last_level(L);
  int limit2show = (last - level > LEVELS1 + LEVELS2) ? LEVELS1 : -1;
  int base = lua_gettop(L);
  if (message != 0) {
    lua_pushvalue(L, message);
    lua_pushliteral(L, "\n");
  }
  lua_pushliteral(L, "stack traceback:");
  while (lua_getstack(L, level++, &ar)) {
    if (limit2show-- == 0) {
      int n = last - level - LEVELS2 + 1;
      lua_pushfstring(L, "\n\t...\t(skipping %d levels)", n);
      level += n;
    } else {
      if (level - 1 == handler_level) {
        lua_getinfo(L, "Sl", &ar);
        ar.namewhat = "";
      } else {
        lua_getinfo(L, "Sln", &ar);
      }
      if (ar.currentline <= 0) {
        lua_pushfstring(L, "\n\t%s: in ", ar.short_src);
      } else {
        lua_pushfstring(L, "\n\t%s:%d: in ", ar.short_src, ar.currentline);
      }
      push_function_name(L, &ar);
    }
    if (lua_gettop(L) - base >= 16) lua_concat(L, lua_gettop(L) - base);
  }
  lua_concat(L, lua_gettop(L) - base);
}

// Pushes the value at `index` as text, in the manner of Lua 5.4's luaL_tolstring.
void push_as_text(lua_State* L, int index) {
  if (luaL_callmeta(L, index, "__tostring")) {
    if (!lua_isstring(L, -1)) luaL_error(L, "'__tostring' must return a string");
    lua_tostring(L, -1);
    return;
  }
  switch (lua_type(L, index)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      lua_pushvalue(L, index);
      lua_tostring(L, -1);
      break;
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, index) ? "true" : "false");
      break;
    case LUA_TNIL:
      lua_pushliteral(L, "nil");
      break;
    default: {
      bool named = luaL_getmetafield(L, index, "__name") != 0;
      const char* kind =
          named && lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, index);
      lua_pushfstring(L, "%s: %p", kind, lua_topointer(L, index));
      if (named) lua_remove(L, -2);
      break;
    }
  }
}

// ---- Errors raised by the functions this module installs ----

// Such an error is a userdata with a private metatable; its environment holds the description
// and the traceback taken where it was raised. The message handler passes it unchanged.
bool is_module_error(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;
  push_registry(L, &module_error_key);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return ours;
}

int raise_module_error(lua_State* L, const char* description) {
  lua_newuserdata(L, 0);
  lua_createtable(L, 2, 0);
  lua_pushstring(L, description);
  lua_rawseti(L, -2, 1);
  push_traceback(L, 0, 0, false);
  lua_rawseti(L, -2, 2);
  lua_setfenv(L, -2);
  push_registry(L, &module_error_key);
  lua_setmetatable(L, -2);
  return lua_error(L);
}

// __tostring of a module error: its description, a newline and its traceback.
int module_error_to_string(lua_State* L) {
  lua_getfenv(L, 1);
  lua_rawgeti(L, -1, 1);
  lua_pushliteral(L, "\n");
  lua_rawgeti(L, -3, 2);
  lua_concat(L, 3);
  return 1;
}

// ---- The functions of the safe mode and the helpers the C++ side calls ----

int refuse_loadlib(lua_State* L) { return raise_module_error(L, LOADLIB_REFUSED); }

// Stands in for the searcher of C libraries; its text becomes one line of require's message.
int refuse_c_modules(lua_State* L) {
  lua_pushstring(L, C_MODULES_REFUSED);
  return 1;
}

// The message handler of every protected call into user code: errors of this module pass
// unchanged; any other value becomes its text, a newline and the traceback from this level.
int handle_message(lua_State* L) {
  if (lua_touserdata(L, 1) == &interrupt_key || is_module_error(L, 1)) return 1;
  if (!lua_checkstack(L, TRACEBACK_ROOM)) return 1;
  push_as_text(L, 1);
  push_traceback(L, lua_gettop(L), 0, true);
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
void open_library(lua_State* L, const char* name, lua_CFunction open) {
  lua_pushcfunction(L, open);
  lua_pushstring(L, name);
  lua_call(L, 1, 1);
  luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 16);
  lua_getfield(L, -1, name);
  if (lua_istable(L, -1)) {
    lua_replace(L, -3);
  } else {
    lua_pop(L, 1);
  }
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
  lua_setfield(L, LUA_GLOBALSINDEX, name);
}

void enter_safe_mode(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, LUA_LOADLIBNAME);
  lua_pushcfunction(L, refuse_loadlib);
  lua_setfield(L, -2, "loadlib");
  lua_getfield(L, -1, "loaders");
  lua_pushcfunction(L, refuse_c_modules);
  lua_rawseti(L, -2, 3);
  // Entry 4, the all-in-one C searcher, is removed; later entries move down.
  int count = static_cast<int>(lua_objlen(L, -1));
  if (count > 3) {
    for (int i = 4; i < count; ++i) {
      lua_rawgeti(L, -1, i + 1);
      lua_rawseti(L, -2, i);
    }
    lua_pushnil(L);
    lua_rawseti(L, -2, count);
  }
  lua_pop(L, 3);
}

// ---- Loading text chunks only ----
//
// LuaJIT runs a binary chunk without verifying it, so a corrupted dump can crash the process.
// Every loader the Lua code can reach loads in text mode. These stand in for LuaJIT's own and keep
// their arguments and results; a mode the caller passes can narrow the text mode, never widen it.

constexpr const char* TEXT_ONLY = "t";
constexpr const char* NO_MODE = "";  // admits no chunk at all

// The mode to load with when the caller asks for `mode` (null when it gave none).
const char* text_mode(const char* mode) {
  return mode == nullptr || std::strchr(mode, 't') != nullptr ? TEXT_ONLY : NO_MODE;
}

// Leaves the loaded function, its environment set to the table at `environment` when there is
// one there, or nil and the message; returns the number of results.
int finish_load(lua_State* L, int status, int environment) {
  if (status == 0) {
    if (lua_istable(L, environment)) {
      lua_pushvalue(L, environment);
      lua_setfenv(L, -2);
    }
    return 1;
  }
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// Calls the reader function at index 1 of `load` for the next piece, anchored at index 5.
const char* read_piece(lua_State* L, void*, std::size_t* size) {
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, 5);
  return lua_tolstring(L, 5, size);
}

// load(chunk [, chunkname [, mode [, env]]]), also installed as loadstring; the chunk is a string
// or a reader function.
int load_text(lua_State* L) {
  const char* name = luaL_optstring(L, 2, nullptr);
  const char* mode = text_mode(luaL_optstring(L, 3, nullptr));
  int status;
  if (lua_isstring(L, 1)) {
    std::size_t size = 0;
    const char* chunk = lua_tolstring(L, 1, &size);
    lua_settop(L, 4);
    status = luaL_loadbufferx(L, chunk, size, name != nullptr ? name : chunk, mode);
  } else {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 5);
    status = lua_loadx(L, read_piece, nullptr, name != nullptr ? name : "=(load)", mode);
  }
  return finish_load(L, status, 4);
}

// loadfile([filename [, mode [, env]]])
int loadfile_text(lua_State* L) {
  const char* file = luaL_optstring(L, 1, nullptr);
  const char* mode = text_mode(luaL_optstring(L, 2, nullptr));
  lua_settop(L, 3);
  return finish_load(L, luaL_loadfilex(L, file, mode), 3);
}

// dofile([filename]): raises the message of a failed load, returns the chunk's results.
int dofile_text(lua_State* L) {
  const char* file = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, file, TEXT_ONLY) != 0) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// The searcher of Lua modules along package.path (entry 2 of package.loaders): `require` loads
// files too. Upvalues: the package table and LuaJIT's package.searchpath.
int search_lua_module(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (lua_tostring(L, -1) == nullptr) luaL_error(L, "'package.path' must be a string");
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, -3);
  lua_call(L, 2, 2);  // the file's name, or nil and the list of the files tried
  if (lua_isnil(L, -2)) return 1;
  const char* file = lua_tostring(L, -2);
  if (luaL_loadfilex(L, file, TEXT_ONLY) != 0) {
    luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file,
               lua_tostring(L, -1));
  }
  return 1;
}

void load_text_only(lua_State* L) {
  lua_pushcfunction(L, load_text);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_GLOBALSINDEX, "load");
  lua_setfield(L, LUA_GLOBALSINDEX, "loadstring");
  lua_pushcfunction(L, loadfile_text);
  lua_setfield(L, LUA_GLOBALSINDEX, "loadfile");
  lua_pushcfunction(L, dofile_text);
  lua_setfield(L, LUA_GLOBALSINDEX, "dofile");

  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "loaders");
  lua_pushvalue(L, -2);
  lua_getfield(L, -3, "searchpath");
  if (!lua_isfunction(L, -1)) luaL_error(L, "no package.searchpath");
  lua_pushcclosure(L, search_lua_module, 2);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 3);
}

int look_up_function(lua_State* L);
void guard_profiler(lua_State* L);
int push_call_arguments(lua_State* L);

// Runs once per state under lua_cpcall: libraries, safe mode, the helpers in the registry, and
// room on the stack for the C++ side.
int prepare_state(lua_State* L) {
  open_library(L, "_G", luaopen_base);
  lua_gc(L, LUA_GCSTOP, 0);
  for (const Library& library : LIBRARIES) open_library(L, library.name, library.open);
  lua_gc(L, LUA_GCRESTART, 0);
  enter_safe_mode(L);
  load_text_only(L);
  guard_profiler(L);

  lua_pushcfunction(L, handle_message);
  set_registry(L, &message_handler_key);
  lua_pushcfunction(L, push_call_arguments);
  set_registry(L, &call_arguments_key);
  lua_pushcfunction(L, look_up_function);
  set_registry(L, &look_up_key);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, module_error_to_string);
  lua_setfield(L, -2, "__tostring");
  lua_pushboolean(L, 0);  // hides the metatable, so Lua code cannot forge a module error
  lua_setfield(L, -2, "__metatable");
  set_registry(L, &module_error_key);

  if (!lua_checkstack(L, CALL_ROOM)) luaL_error(L, "not enough stack");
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
int look_up_function(lua_State* L) {
  auto* look_up = static_cast<LookUp*>(lua_touserdata(L, 1));
  lua_pushlstring(L, look_up->name, look_up->size);
  if (lua_getmetatable(L, LUA_GLOBALSINDEX)) {
    lua_pop(L, 1);
    lua_gettable(L, LUA_GLOBALSINDEX);
  } else {
    lua_rawget(L, LUA_GLOBALSINDEX);
  }
  look_up->type = lua_type(L, -1);
  if (look_up->type == LUA_TFUNCTION) look_up->slot = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

struct CallArguments {
  int function;
  const std::string* seq;
  const Structure* structure;
};

// Returns the cost's function, seq as a string of its bytes, and the coordinates table: n
// tables {x, y, z}, all stored raw, sizes given in advance.
int push_call_arguments(lua_State* L) {
  const auto* arguments = static_cast<const CallArguments*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, arguments->function);
  lua_pushlstring(L, arguments->seq->data(), arguments->seq->size());
  const Structure& structure = *arguments->structure;
  lua_createtable(L, static_cast<int>(structure.size()), 0);
  int index = 1;
  for (const Point& point : structure) {
    lua_createtable(L, 3, 0);
    lua_pushnumber(L, point.x);
    lua_rawseti(L, -2, 1);
    lua_pushnumber(L, point.y);
    lua_rawseti(L, -2, 2);
    lua_pushnumber(L, point.z);
    lua_rawseti(L, -2, 3);
    lua_rawseti(L, -2, index++);
  }
  return 3;
}

struct StackRequest {
  int slots;
  bool granted;
};

// Grows the stack under lua_cpcall, since growing can raise a memory error. The room stays for
// the caller once the call returns.
int reserve_stack(lua_State* L) {
  auto* request = static_cast<StackRequest*>(lua_touserdata(L, 1));
  request->granted = lua_checkstack(L, request->slots) != 0;
  return 0;
}

int collect_garbage(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

// ---- Ctrl-C inside Lua code ----
//
// Python's SIGINT handler only records the signal; Lua code never looks at that record, so a cost
// in an endless loop would run on. While an interruptible state exists, SIGINT therefore goes to
// `relay_sigint`, which calls Python's handler and then makes the Lua code stop by itself:
//  1. An instruction-count hook of 1 has the interpreter call `interrupt_hook` before its next
//     instruction. The hook runs Python's signal handlers; when one of them raised, it raises
//     the interrupt error, and raises it again at every later instruction, so that no pcall of
//     the Lua code can swallow it.
//  2. Compiled code calls no hooks. So the state runs with LuaJIT's profiler in function mode,
//     whose traces test the profiler's flag at every call and return of a Lua function and fall
//     back to the interpreter when it is set, and the relay sets the flag by calling the
//     profiler's SIGPROF handler. The profiler's timer is put back as it was at once, so it never
//     takes a sample by itself. When the Lua code starts the profiler itself (jit.profile), its
//     profiler takes this one's place, also in function mode, and this one comes back when the
//     Lua code stops its own (see "The profiler of the Lua code" below).
// A compiled loop that calls no Lua function still cannot be stopped: the profiler's line mode
// would test the flag at every new source line too, but that made a Lua-bound call (contact
// energies of 100 residues against one model) 6 to 7 % slower, against 1 % for function mode.
// Only one state at a time takes SIGINT: the interpreter lock is held while Lua code runs, so
// only a state made inside a signal handler of that call could be a second one.

using SignalHandler = void (*)(int);

struct SigintRelay {
  std::atomic<lua_State*> state{nullptr};
  std::atomic<int> running{0};   // relays in progress, on any thread
  struct sigaction previous {};  // Python's SIGINT action, called first
  // LuaJIT's SIGPROF handler while the profiler runs for `state`, else null. It flags the state
  // that holds the profiler, so it must not run once the profiler is stopped: whoever stops it
  // clears this first and waits for the relays in progress (`pause_profile_flag`).
  std::atomic<SignalHandler> raise_profile_flag{nullptr};
  bool stopping = false;  // a signal handler raised: Lua code must stop
};

SigintRelay relay;

// Long enough that the profiler's own timer, had it stayed, would not fire within a call.
constexpr const char* PROFILE_MODE = "fi86400000";

void ignore_sample(void*, lua_State*, int, int) {}

// Raises the error that ends the Lua code of the state for good, if there is one: an error of the
// Lua code's profiler callback, or the interrupt error once a signal handler raised. The hook is
// armed again before every raise: raised from inside the profiler's callback, the error skips the
// profiler's putting back of the hook mask that it saved before the callback.
void interrupt_hook(lua_State* L, lua_Debug*) {
  push_registry(L, &fatal_error_key);
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    if (!relay.stopping) {
      // Disarmed first, so that a signal arriving during the check arms the hook again.
      lua_sethook(L, nullptr, 0, 0);
      if (!support::interrupt_requested()) return;
      relay.stopping = true;
    }
    lua_pushlightuserdata(L, &interrupt_key);
  }
  lua_sethook(L, interrupt_hook, LUA_MASKCOUNT, 1);
  lua_error(L);
}

// The SIGINT handler while a state is interruptible; it may run on any thread. It only calls
// what is safe in a signal handler: Python's handler, lua_sethook (as Lua's own interpreter does
// on Ctrl-C), and the profiler's SIGPROF handler, which only flags the state.
void relay_sigint(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  relay.running.fetch_add(1);
  if (relay.previous.sa_flags & SA_SIGINFO) {
    relay.previous.sa_sigaction(signal, info, context);
  } else {
    relay.previous.sa_handler(signal);
  }
  if (lua_State* L = relay.state.load()) {
    lua_sethook(L, interrupt_hook, LUA_MASKCOUNT, 1);
    if (SignalHandler raise_profile_flag = relay.raise_profile_flag.load()) {
      raise_profile_flag(SIGPROF);
    }
  }
  relay.running.fetch_sub(1);
  errno = saved_errno;
}

// Stops the relay from calling the profiler's SIGPROF handler, before the profiler stops or
// changes hands. A relay interrupting this thread has ended when it resumes, so this cannot wait
// for itself.
void pause_profile_flag() noexcept {
  relay.raise_profile_flag.store(nullptr);
  while (relay.running.load() != 0) std::this_thread::yield();
}

bool has_handler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) ||
         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

// LuaJIT's SIGPROF handler when a start of the profiler installed one in place of `before`, else
// null: an unchanged action means that the profiler runs for another state.
SignalHandler profiler_handler(const struct sigaction& before) {
  struct sigaction after {};
  if (sigaction(SIGPROF, nullptr, &after) != 0 || (after.sa_flags & SA_SIGINFO) ||
      !has_handler(after) || after.sa_handler == before.sa_handler) {
    return nullptr;
  }
  return after.sa_handler;
}

// Starts the relay's own profiler for the state that takes SIGINT; the caller's timer stays as
// it was and keeps running.
void start_relay_profiler(lua_State* L) noexcept {
  struct sigaction before {};
  itimerval timer{};
  sigaction(SIGPROF, nullptr, &before);
  getitimer(ITIMER_PROF, &timer);
  luaJIT_profile_start(L, PROFILE_MODE, ignore_sample, nullptr);
  SignalHandler handler = profiler_handler(before);
  setitimer(ITIMER_PROF, &timer, nullptr);
  relay.raise_profile_flag.store(handler);
}

bool relay_installed() {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
         current.sa_sigaction == relay_sigint;
}

// Makes SIGINT reach the state until `stop_relaying_sigint`: Ctrl-C then stops the Lua code that
// runs in it, compiled code included, and the protected call fails. Does nothing when another
// state takes SIGINT already or SIGINT would not raise anyway (ignored or left to its default).
// Which state SIGINT reaches is the relay's own record, `relay.state`.
void relay_sigint_to(lua_State* L) noexcept {
  struct sigaction previous {};
  if (relay.state.load() != nullptr || sigaction(SIGINT, nullptr, &previous) != 0 ||
      !has_handler(previous)) {
    return;
  }
  start_relay_profiler(L);
  relay.previous = previous;
  relay.stopping = false;
  relay.state.store(L);

  struct sigaction relay_action {};
  relay_action.sa_sigaction = relay_sigint;
  relay_action.sa_flags = SA_SIGINFO | (previous.sa_flags & (SA_ONSTACK | SA_RESTART));
  sigemptyset(&relay_action.sa_mask);
  sigaction(SIGINT, &relay_action, nullptr);
  // A SIGINT that came before the relay reached Python alone: the hook looks for it before the
  // first instruction.
  lua_sethook(L, interrupt_hook, LUA_MASKCOUNT, 1);
}

// Gives SIGINT back; the profiler is left to `stop_profiling`.
void stop_relaying_sigint(lua_State* L) noexcept {
  if (relay.state.load() != L) return;
  // A SIGINT action changed since (by a Python signal handler) stays as it was set.
  if (relay_installed()) sigaction(SIGINT, &relay.previous, nullptr);
  relay.state.store(nullptr);
  // A relay that started before the store may still use the state, on another thread.
  pause_profile_flag();
  lua_sethook(L, nullptr, 0, 0);
  relay.stopping = false;
}

// ---- The profiler of the Lua code ----
//
// LuaJIT has one profiler per process, driven by SIGPROF and the ITIMER_PROF timer, and both are
// the caller's too (a Python profiler may use them). Its own jit.profile.start and stop would
// take them for good: stop leaves SIGPROF as start found it, but the timer disarmed. So the Lua
// code gets a jit.profile whose start and stop keep the caller's timer while the Lua code's
// profiler holds it and put it back when it stops, at the latest when the state closes; SIGPROF
// is put back by LuaJIT itself, as start found it. Their other behaviour is LuaJIT's, except
// that an error in the callback ends the Lua code (LuaJIT would end the process), and that the
// mode always has the traces test the profiler's flag at calls while the state takes SIGINT.

// What the functions of one state's jit.profile share; a userdata of the state, anchored in its
// registry.
struct LuaProfiler {
  lua_State* main;             // the state's main thread
  lua_State* callback_thread;  // runs the Lua callback (anchored in the registry) while running
  itimerval caller_timer;      // the caller's timer, while the Lua code's profiler runs
  bool running;                // the Lua code's profiler runs
  bool closing;                // the state closes: the profiler does not start any more
};

LuaProfiler* find_profiler(lua_State* L) {
  push_registry(L, &profiler_key);
  auto* profiler = static_cast<LuaProfiler*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return profiler;
}

// Called by LuaJIT's profiler on the thread that runs Lua code, at the instruction where its flag
// was seen; the Lua callback runs on a thread of its own as callback(thread, samples, vmstate),
// as LuaJIT's jit.profile runs it. A signal relayed during the callback arms the hook too late,
// since the profiler puts back the hook mask it saved when the callback returns; so the hook's
// question is asked here too, before and after the callback.
void take_profile_sample(void* data, lua_State* L, int samples, int vmstate) {
  auto* profiler = static_cast<LuaProfiler*>(data);
  lua_State* T = profiler->callback_thread;
  // Room for the thread moved across and for the error moved back; without it the sample is lost.
  if (T == nullptr || !lua_checkstack(L, 4)) return;
  if (lua_gethook(L) == interrupt_hook) interrupt_hook(L, nullptr);
  // Setting the hook aborts a trace being recorded, which would record the callback's code too.
  // It is set as it is found: the relay may have armed it since.
  lua_Hook hook = lua_gethook(L);
  lua_sethook(L, hook, hook != nullptr ? LUA_MASKCOUNT : 0, lua_gethookcount(L));
  lua_settop(T, 0);
  push_registry(T, &message_handler_key);
  push_registry(T, &profile_callback_key);
  lua_pushthread(L);
  lua_xmove(L, T, 1);
  lua_pushinteger(T, samples);
  push_registry(T, &vm_state_names_key);
  lua_rawgeti(T, -1, vmstate);
  lua_remove(T, -2);
  if (lua_pcall(T, 3, 0, 1) != 0 && lua_touserdata(T, -1) != &interrupt_key) {
    lua_xmove(T, L, 1);
    set_registry(L, &fatal_error_key);  // the key exists: nothing is allocated
    lua_sethook(L, interrupt_hook, LUA_MASKCOUNT, 1);
  }
  lua_settop(T, 0);
  if (lua_gethook(L) == interrupt_hook) interrupt_hook(L, nullptr);
}

// Stops the Lua code's profiler and puts the caller's timer back.
void stop_lua_profiler(lua_State* L, LuaProfiler& profiler) noexcept {
  if (relay.state.load() == profiler.main) pause_profile_flag();
  luaJIT_profile_stop(L);  // SIGPROF as the start found it, the timer disarmed
  setitimer(ITIMER_PROF, &profiler.caller_timer, nullptr);
  profiler.running = false;
  profiler.callback_thread = nullptr;
}

// jit.profile.start(mode, callback).
int start_profile(lua_State* L) {
  auto* profiler = static_cast<LuaProfiler*>(lua_touserdata(L, lua_upvalueindex(1)));
  const char* mode = luaL_optstring(L, 1, "");
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // A finalizer run by the close must not leave a profiler running for a closed state.
  if (profiler->closing) return 0;
  const bool relaying = relay.state.load() == profiler->main;
  if (relaying && std::strpbrk(mode, "fl") == nullptr) mode = lua_pushfstring(L, "%sf", mode);
  lua_State* thread = lua_newthread(L);
  set_registry(L, &profile_thread_key);
  lua_pushvalue(L, 2);
  set_registry(L, &profile_callback_key);

  // Nothing below raises. The profiler that runs for this state, the relay's or the Lua code's,
  // is stopped first: LuaJIT's start would stop it too, but only after reading the mode, whose
  // f or l the stop then clears.
  if (!profiler->running) getitimer(ITIMER_PROF, &profiler->caller_timer);
  if (relaying) pause_profile_flag();
  luaJIT_profile_stop(L);
  struct sigaction before {};
  sigaction(SIGPROF, nullptr, &before);
  luaJIT_profile_start(L, mode, take_profile_sample, profiler);
  SignalHandler handler = profiler_handler(before);
  if (handler == nullptr) return 0;  // the profiler runs for another state: nothing changed
  profiler->running = true;
  profiler->callback_thread = thread;
  if (relaying) relay.raise_profile_flag.store(handler);
  return 0;
}

// jit.profile.stop().
int stop_profile(lua_State* L) {
  auto* profiler = static_cast<LuaProfiler*>(lua_touserdata(L, lua_upvalueindex(1)));
  lua_pushnil(L);
  set_registry(L, &profile_thread_key);
  lua_pushnil(L);
  set_registry(L, &profile_callback_key);
  if (!profiler->running) return 0;
  stop_lua_profiler(L, *profiler);
  if (relay.state.load() == profiler->main && !profiler->closing) start_relay_profiler(L);
  return 0;
}

// package.preload["jit.profile"]: LuaJIT's opener, then its start and stop replaced.
int open_jit_profile(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushcclosure(L, start_profile, 1);
    lua_setfield(L, -2, "start");
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushcclosure(L, stop_profile, 1);
    lua_setfield(L, -2, "stop");
  }
  return 1;
}

void guard_profiler(lua_State* L) {
  auto* profiler = static_cast<LuaProfiler*>(lua_newuserdata(L, sizeof(LuaProfiler)));
  *profiler = LuaProfiler{L, nullptr, {}, false, false};
  lua_pushvalue(L, -1);
  set_registry(L, &profiler_key);
  lua_pushboolean(L, 0);
  set_registry(L, &fatal_error_key);
  // The names that LuaJIT gives the VM's states, by their codes.
  lua_createtable(L, 'N' + 1, 0);
  for (const char* name : {"N", "I", "C", "G", "J"}) {
    lua_pushstring(L, name);
    lua_rawseti(L, -2, name[0]);
  }
  set_registry(L, &vm_state_names_key);

  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "preload");
  lua_getfield(L, -1, "jit.profile");
  if (lua_isfunction(L, -1)) {
    lua_pushvalue(L, -5);
    lua_pushcclosure(L, open_jit_profile, 2);
    lua_setfield(L, -2, "jit.profile");
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 4);
}

// Before the state closes: stops whichever profiler runs for it, so that SIGPROF and the timer
// are the caller's again; the Lua code that runs later (finalizers) cannot start one any more.
void stop_profiling(lua_State* L) noexcept {
  lua_sethook(L, nullptr, 0, 0);  // a failed profiler callback must not stop the finalizers
  LuaProfiler* profiler = find_profiler(L);
  if (profiler != nullptr) profiler->closing = true;
  if (profiler != nullptr && profiler->running) {
    stop_lua_profiler(L, *profiler);
    return;
  }
  // Only the relay's profiler can run; the timer is the caller's, running.
  itimerval timer{};
  getitimer(ITIMER_PROF, &timer);
  luaJIT_profile_stop(L);
  setitimer(ITIMER_PROF, &timer, nullptr);
}

// Whether the last protected call into the state failed because Ctrl-C stopped it, the
// interpreter's exception then pending. Answered once: later calls run as before.
bool take_stop(lua_State* L) noexcept {
  if (!relay.stopping || relay.state.load() != L) return false;
  relay.stopping = false;
  lua_sethook(L, nullptr, 0, 0);
  return true;
}

// Throws support::Interrupted when Ctrl-C stopped the last protected call into the state, its
// KeyboardInterrupt then pending.
void throw_if_interrupted(lua_State* L) {
  if (take_stop(L)) throw support::Interrupted();
}

// ---- The C++ side ----

// Restores the stack top it found, on every path out.
class StackTop {
 public:
  explicit StackTop(lua_State* L) noexcept : L_(L), top_(lua_gettop(L)) {}
  StackTop(const StackTop&) = delete;
  StackTop& operator=(const StackTop&) = delete;
  ~StackTop() { lua_settop(L_, top_); }

 private:
  lua_State* L_;
  int top_;
};

// The text of an error value without converting it in place (which could raise).
std::string error_text(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return std::string(text, size);
  }
  return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

std::string module_error_text(lua_State* L, int index) {
  lua_getfenv(L, index);
  lua_rawgeti(L, -1, 1);
  lua_rawgeti(L, -2, 2);
  std::string text = error_text(L, -2) + "\n" + error_text(L, -1);
  lua_pop(L, 3);
  return text;
}

// The description of the error at `index` of a failed call with `status`: its kind and its text.
std::string describe_error(lua_State* L, int status, int index) {
  switch (status) {
    case LUA_ERRSYNTAX:
      return "syntax error: " + error_text(L, index);
    case LUA_ERRMEM:
      return "memory error: " + error_text(L, index);
    default:
      if (is_module_error(L, index)) return module_error_text(L, index);
      return "runtime error: " + error_text(L, index);
  }
}

std::string conversion_error(const char* from, const char* to, const char* reason) {
  std::string text = std::string("conversion error: error converting Lua ") + from + " to " + to;
  if (reason != nullptr) text += std::string(" (") + reason + ")";
  return text;
}

lua_State* make_state() {
  lua_State* L = lua_newstate(allocate, nullptr);
  if (L == nullptr) L = luaL_newstate();
  if (L == nullptr) support::panic(NO_VM);
  return L;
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
  lua_State* L = cost.lua.get();
  if (lua_cpcall(L, prepare_state, nullptr) != 0) support::panic(NO_VM);
  relay_sigint_to(L);

  StackTop restore(L);
  push_registry(L, &message_handler_key);
  int handler = lua_gettop(L);
  // The text mode alone would refuse it too, in LuaJIT's words; this says why.
  if (!source.empty() && source.front() == LUA_SIGNATURE[0]) {
    support::panic(std::string(CHUNK_FAILED) + BINARY_REFUSED);
  }
  int status = luaL_loadbufferx(L, source.data(), source.size(), CHUNK_NAME, TEXT_ONLY);
  if (status == 0) status = lua_pcall(L, 0, 0, handler);
  throw_if_interrupted(L);
  if (status != 0) {
    support::panic(std::string(CHUNK_FAILED) + describe_error(L, status, lua_gettop(L)));
  }

  LookUp look_up{function_name.data(), function_name.size(), LUA_TNIL, LUA_NOREF};
  push_registry(L, &look_up_key);
  lua_pushlightuserdata(L, &look_up);
  status = lua_pcall(L, 1, 0, handler);
  throw_if_interrupted(L);
  if (status != 0 || look_up.type != LUA_TFUNCTION) {
    std::string message = "Lua function " + std::string(function_name) + " cannot be found !: ";
    message += status != 0 ? describe_error(L, status, lua_gettop(L))
                           : conversion_error(lua_typename(L, look_up.type), "function", nullptr);
    support::panic(std::move(message));
  }
  cost.function.slot = look_up.slot;
  return cost;
}

double evaluate_lua_cost(const LuaCost& cost, const Structure& structure) {
  lua_State* L = cost.lua.get();
  if (structure.size() > static_cast<std::size_t>(INT_MAX))
    support::panic(support::CAPACITY_OVERFLOW);
  StackTop restore(L);

  StackRequest request{CALL_ROOM, false};
  int status = lua_cpcall(L, reserve_stack, &request);
  if (status != 0) fail_evaluation(describe_error(L, status, lua_gettop(L)));
  if (!request.granted) fail_evaluation("stack error: no room left on the Lua stack");

  push_registry(L, &message_handler_key);
  int handler = lua_gettop(L);
  CallArguments arguments{cost.function.slot, &cost.seq, &structure};
  push_registry(L, &call_arguments_key);
  lua_pushlightuserdata(L, &arguments);
  status = lua_pcall(L, 1, 3, handler);
  if (status == 0) status = lua_pcall(L, 2, LUA_MULTRET, handler);
  throw_if_interrupted(L);
  if (status != 0) fail_evaluation(describe_error(L, status, lua_gettop(L)));

  if (lua_gettop(L) == handler) fail_evaluation(conversion_error("nil", "double", NUMBER_EXPECTED));
  int first = handler + 1;
  if (lua_type(L, first) == LUA_TNUMBER) return lua_tonumber(L, first);
  lua_Number value = lua_tonumber(L, first);
  if (value != 0 || lua_isnumber(L, first)) return value;
  fail_evaluation(conversion_error(luaL_typename(L, first), "double", NUMBER_EXPECTED));
}

}  // namespace karvel

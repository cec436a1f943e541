// lua_cost_test.cpp: the Lua cost: values of Lua functions, the state they run in, and aborts.
#include "lua_cost.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <lua.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/interrupt.hpp"
#include "support/panic.hpp"
#include "support/test_panic.hpp"

namespace karvel {
namespace {

static_assert(!std::is_copy_constructible_v<LuaCost>);
static_assert(std::is_nothrow_move_constructible_v<LuaCost>);

// Three structures scored in this order: 5 points, 1 point, 3 points; each starts at the origin.
const std::vector<Structure> SAMPLES = {
    {{0, 0, 0}, {1.9, 1.9, 1.9}, {3.8, 0, 3.8}, {1, 2, 3}, {4, 5, 6.25}},
    {{0, 0, 0}},
    {{0, 0, 0}, {-2.2, 2.2, -2.2}, {7, 8, 9}},
};

bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

struct ValueCase {
  const char* label;
  const char* name;
  const char* source;
  const char* seq;
  std::vector<double> expected;  // one per element of SAMPLES
};

std::ostream& operator<<(std::ostream& out, const ValueCase& c) { return out << c.label; }

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Flags of what the chunk sees of the libraries; all eight must hold.
constexpr const char* LIBRARY_CHECKS = R"(
function f()
  local flags = 0
  if debug == nil then flags = flags + 1 end
  if ffi == nil then flags = flags + 2 end
  if type(bit) == "table" then flags = flags + 4 end
  if type(jit) == "table" then flags = flags + 8 end
  if type(io) == "table" then flags = flags + 16 end
  if type(os) == "table" then flags = flags + 32 end
  if not pcall(require, "ffi") then flags = flags + 64 end
  if not pcall(require, "debug") then flags = flags + 128 end
  return flags
end)";

constexpr const char* LOADED_LIBRARIES = R"(
function f()
  local n = 0
  for _, k in ipairs{"_G", "table", "io", "os", "string", "bit", "math", "package", "jit"} do
    if type(package.loaded[k]) == "table" and package.loaded[k] == _G[k] then n = n + 1 end
  end
  return n
end)";

constexpr const char* LOADLIB_CAUGHT = R"(
function f()
  local ok, e = pcall(package.loadlib, "libc.so.6", "puts")
  if ok then return -1 end
  return tostring(e):find("package.loadlib is disabled in safe mode", 1, true) and 1 or 0
end)";

// Flags of the loaders loading text as LuaJIT's own do; all seven must hold.
constexpr const char* TEXT_LOADED = R"(
function f()
  local flags = 0
  local env = {x = 2}
  local g = load("return ..., x", "=text", "t", env)
  if g and select(2, g(1)) == 2 then flags = flags + 1 end
  local pieces = {"return ", "3"}
  g = load(function() return table.remove(pieces, 1) end)
  if g and g() == 3 then flags = flags + 2 end
  g = loadstring("return 4")
  if g and g() == 4 then flags = flags + 4 end
  local path = os.tmpname()
  local file = io.open(path, "w") file:write("return 5, x") file:close()
  g = loadfile(path, "bt", env)
  if g and select(2, g()) == 2 then flags = flags + 8 end
  if dofile(path) == 5 then flags = flags + 16 end
  package.path = path:gsub("[^/]+$", "?")
  if require(path:match("[^/]+$")) == 5 then flags = flags + 32 end
  os.remove(path)
  local fn, e = load("return = 1", "=text")
  if fn == nil and e == "text:1: unexpected symbol near '='" then flags = flags + 64 end
  return flags
end)";

// Flags of the loaders refusing a sound dump, each in its own way of failing; all seven must hold.
constexpr const char* BINARY_REFUSED_BY_LOADERS = R"(
local dump = string.dump(function() return 1 end)
local refused = "attempt to load chunk with wrong mode"
function f()
  local flags = 0
  local function check(bit, fn, e) if fn == nil and e == refused then flags = flags + bit end end
  check(1, load(dump))
  check(2, load(dump, "dump", "bt"))
  check(4, loadstring(dump))
  local once = dump
  check(8, load(function() local piece = once once = nil return piece end))
  local path = os.tmpname()
  local file = io.open(path, "wb") file:write(dump) file:close()
  check(16, loadfile(path))
  local ok, e = pcall(dofile, path)
  if not ok and e == refused then flags = flags + 32 end
  package.path = path:gsub("[^/]+$", "?")
  ok, e = pcall(require, path:match("[^/]+$"))
  os.remove(path)
  if not ok and e:sub(-#refused) == refused then flags = flags + 64 end
  return flags
end)";

const ValueCase VALUE_CASES[] = {
    {"point_count", "f", "function f(s, c) return #c end", "ACD", {5, 1, 3}},
    {"seq_counts_bytes", "f", "function f(s, c) return #s end", "A\xce\xa9\xc3\xa9", {5, 5, 5}},
    {"first_point_at_origin",
     "f",
     "function f(s, c) return c[1][1] + c[1][2] + c[1][3] end",
     "A",
     {0, 0, 0}},
    {"last_point_x_y_z",
     "f",
     "function f(s, c) local p = c[#c] return p[1] * 1e6 + p[2] * 1e3 + p[3] end",
     "A",
     {4005006.25, 0, 7008009}},
    {"points_are_plain_tables_of_three",
     "f",
     "function f(s, c) return (getmetatable(c) == nil and #c[1] == 3 and c[1][4] == nil) and 1 or "
     "0 "
     "end",
     "A",
     {1, 1, 1}},
    {"counter_in_sample_order", "f", "n = 0 function f() n = n + 1 return n end", "A", {1, 2, 3}},
    {"decimal_string", "f", "function f() return '2.5' end", "A", {2.5, 2.5, 2.5}},
    {"hexadecimal_string", "f", "function f() return '0x10' end", "A", {16, 16, 16}},
    {"string_with_blanks", "f", "function f() return ' 1e2 ' end", "A", {100, 100, 100}},
    {"zero_string", "f", "function f() return '0' end", "A", {0, 0, 0}},
    {"first_of_several_results", "f", "function f() return 1, 2, 3 end", "A", {1, 1, 1}},
    {"not_a_number_passes", "f", "function f() return 0/0 end", "A", {NaN, NaN, NaN}},
    {"infinity_passes", "f", "function f() return -math.huge end", "A", {-INF, -INF, -INF}},
    {"function_value_not_name",
     "f",
     "function f() f = function() return 100 end return 1 end",
     "A",
     {1, 1, 1}},
    {"c_function", "f", "f = string.len", "ACDE", {4, 4, 4}},
    {"index_metamethod_of_globals",
     "whatever",
     "setmetatable(_G, {__index = function(t, k) return function() return #k end end})",
     "A",
     {8, 8, 8}},
    {"dotted_name_is_one_key",
     "a.b",
     "_G['a.b'] = function() return 4 end a = {b = function() return 5 end}",
     "A",
     {4, 4, 4}},
    {"libraries", "f", LIBRARY_CHECKS, "A", {255, 255, 255}},
    {"libraries_in_package_loaded", "f", LOADED_LIBRARIES, "A", {9, 9, 9}},
    {"loadlib_refused_under_pcall", "f", LOADLIB_CAUGHT, "A", {1, 1, 1}},
    {"loaders_load_text", "f", TEXT_LOADED, "A", {127, 127, 127}},
    {"loaders_refuse_binary_chunks", "f", BINARY_REFUSED_BY_LOADERS, "A", {127, 127, 127}},
};

class lua_cost_value_test : public testing::TestWithParam<ValueCase> {};

// Each cost is built twice: the second starts from a fresh state and runs the chunk again.
TEST_P(lua_cost_value_test, scores_samples_in_order) {
  const ValueCase& c = GetParam();
  for (int round = 0; round < 2; ++round) {
    LuaCost cost = build_lua_cost(c.name, c.source, c.seq);
    int top = lua_gettop(cost.lua.get());
    for (std::size_t i = 0; i < SAMPLES.size(); ++i) {
      double value = evaluate_lua_cost(cost, SAMPLES[i]);
      EXPECT_TRUE(same_value(value, c.expected[i]))
          << "round " << round << ", sample " << i << ": " << value << " != " << c.expected[i];
    }
    EXPECT_EQ(lua_gettop(cost.lua.get()), top);
  }
}

INSTANTIATE_TEST_SUITE_P(lua_cost, lua_cost_value_test, testing::ValuesIn(VALUE_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

enum class Stage { build, evaluate };

struct FailureCase {
  const char* label;
  const char* name;
  const char* source;
  Stage stage;
  std::string expected;  // the whole message, or its beginning when `prefix`
  bool prefix;
  std::vector<std::string> contained = {};
  std::vector<std::string> absent = {};
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.label; }

const std::string CHUNK_FAILED = "Lua code returned an error when run:\n";
const std::string NOT_A_NUMBER = "Lua function did not return a floating number !: ";
const std::string BINARY_REFUSED =
    "safety error: binary chunks are disabled in safe mode; the source must be Lua text";
const std::string NUMBER_EXPECTED = " to double (expected number or string coercible to number)";
const std::string TOP_LEVEL_TRACE =
    "\nstack traceback:\n\t[C]: in ?\n\t[C]: in function 'error'\n\tsrc\\cost:39:1: in main chunk";

constexpr const char* DEEP_ERROR = R"(function g(n)
  if n == 0 then error('deep') end
  return 1 + g(n - 1)
end
function f() local v = g(30) return v end)";

// Levels: 0 the handler, 1 error, 2 to 32 g (the innermost first), 33 f. The first 10 levels
// and the last 11 are shown; the count printed is the one Lua 5.4 prints for such a stack.
std::string deep_error_message() {
  std::string text = NOT_A_NUMBER +
                     "runtime error: src\\cost:39:2: deep\nstack traceback:\n\t[C]: in ?\n\t[C]: "
                     "in function 'error'\n\tsrc\\cost:39:2: in function 'g'";
  for (int i = 0; i < 7; ++i) text += "\n\tsrc\\cost:39:3: in function 'g'";
  text += "\n\t...\t(skipping 12 levels)";
  for (int i = 0; i < 10; ++i) text += "\n\tsrc\\cost:39:3: in function 'g'";
  return text + "\n\tsrc\\cost:39:5: in function 'f'";
}

const FailureCase FAILURE_CASES[] = {
    {"syntax_error_with_position", "f", "x = 1\nx = = 2", Stage::build,
     CHUNK_FAILED + "syntax error: src\\cost:39:2: ", true},
    {"top_level_error", "f", "error('boom')", Stage::build,
     CHUNK_FAILED + "runtime error: src\\cost:39:1: boom" + TOP_LEVEL_TRACE, false},
    {"error_number", "f", "error(42, 0)", Stage::build,
     CHUNK_FAILED + "runtime error: 42" + TOP_LEVEL_TRACE, false},
    {"error_nil", "f", "error()", Stage::build,
     CHUNK_FAILED + "runtime error: nil" + TOP_LEVEL_TRACE, false},
    {"error_table",
     "f",
     "error({})",
     Stage::build,
     CHUNK_FAILED + "runtime error: table: 0x",
     true,
     {TOP_LEVEL_TRACE}},
    {"error_with_tostring", "f",
     "error(setmetatable({}, {__tostring = function() return 'custom' end}))", Stage::build,
     CHUNK_FAILED + "runtime error: custom" + TOP_LEVEL_TRACE, false},
    {"tostring_returning_no_text", "f",
     "error(setmetatable({}, {__tostring = function() return {} end}))", Stage::build,
     CHUNK_FAILED + "runtime error: error in error handling", false},
    {"error_with_name",
     "f",
     "error(setmetatable({}, {__name = 'Thing'}))",
     Stage::build,
     CHUNK_FAILED + "runtime error: Thing: 0x",
     true,
     {TOP_LEVEL_TRACE}},
    {"binary_source", "f", "\x1bLJ\x02garbage", Stage::build, CHUNK_FAILED + BINARY_REFUSED, false},
    {"require_of_c_module",
     "f",
     "require('karvel_c.only')",
     Stage::build,
     CHUNK_FAILED + "runtime error: src\\cost:39:1: module 'karvel_c.only' not found:",
     true,
     {"\n\tcan't load C modules in safe mode\nstack traceback:"},
     {".so'"}},
    {"loadlib", "f", "package.loadlib('libc.so.6', 'puts')", Stage::build,
     CHUNK_FAILED +
         "safety error: package.loadlib is disabled in safe mode\nstack traceback:\n\t[C]: in "
         "function 'package.loadlib'\n\tsrc\\cost:39:1: in main chunk",
     false},
    {"unknown_name", "g", "function f() return 1 end", Stage::build,
     "Lua function g cannot be found !: conversion error: error converting Lua nil to function",
     false},
    {"number_under_name", "g", "g = 1", Stage::build,
     "Lua function g cannot be found !: conversion error: error converting Lua number to function",
     false},
    {"table_under_name", "g", "g = {}", Stage::build,
     "Lua function g cannot be found !: conversion error: error converting Lua table to function",
     false},
    {"callable_table_under_name", "g", "g = setmetatable({}, {__call = function() return 1 end})",
     Stage::build,
     "Lua function g cannot be found !: conversion error: error converting Lua table to function",
     false},
    {"empty_source", "f", "", Stage::build,
     "Lua function f cannot be found !: conversion error: error converting Lua nil to function",
     false},
    {"dotted_name_is_no_field", "a.b", "a = {b = function() return 5 end}", Stage::build,
     "Lua function a.b cannot be found !: conversion error: error converting Lua nil to function",
     false},
    {"index_metamethod_raises", "f",
     "setmetatable(_G, {__index = function(t, k) error('no ' .. k) end})", Stage::build,
     "Lua function f cannot be found !: runtime error: src\\cost:39:1: no f\nstack "
     "traceback:\n\t[C]: "
     "in ?\n\t[C]: in function 'error'\n\tsrc\\cost:39:1: in function <src\\cost:39:1>\n\t[C]: in "
     "?",
     false},
    {"returns_nothing", "f", "function f() end", Stage::evaluate,
     NOT_A_NUMBER + "conversion error: error converting Lua nil" + NUMBER_EXPECTED, false},
    {"returns_nil", "f", "function f() return nil end", Stage::evaluate,
     NOT_A_NUMBER + "conversion error: error converting Lua nil" + NUMBER_EXPECTED, false},
    {"returns_true", "f", "function f() return true end", Stage::evaluate,
     NOT_A_NUMBER + "conversion error: error converting Lua boolean" + NUMBER_EXPECTED, false},
    {"returns_table", "f", "function f() return {} end", Stage::evaluate,
     NOT_A_NUMBER + "conversion error: error converting Lua table" + NUMBER_EXPECTED, false},
    {"returns_text", "f", "function f() return 'abc' end", Stage::evaluate,
     NOT_A_NUMBER + "conversion error: error converting Lua string" + NUMBER_EXPECTED, false},
    {"function_raises", "f", "function f(s, c)\n  error('bad')\nend", Stage::evaluate,
     NOT_A_NUMBER +
         "runtime error: src\\cost:39:2: bad\nstack traceback:\n\t[C]: in ?\n\t[C]: in function "
         "'error'\n\tsrc\\cost:39:2: in function 'f'",
     false},
    {"deep_stack_traceback", "f", DEEP_ERROR, Stage::evaluate, deep_error_message(), false},
    {"function_calls_loadlib", "f", "function f() return package.loadlib('a', 'b') end",
     Stage::evaluate,
     NOT_A_NUMBER + "safety error: package.loadlib is disabled in safe mode\nstack traceback:",
     true},
};

class lua_cost_failure_test : public testing::TestWithParam<FailureCase> {};

TEST_P(lua_cost_failure_test, aborts_with_message) {
  const FailureCase& c = GetParam();
  std::optional<std::string> aborted;
  if (c.stage == Stage::build) {
    aborted = support::testing::panic_message([&] { build_lua_cost(c.name, c.source, "ACD"); });
  } else {
    LuaCost cost = build_lua_cost(c.name, c.source, "ACD");
    int top = lua_gettop(cost.lua.get());
    aborted = support::testing::panic_message([&] { evaluate_lua_cost(cost, SAMPLES[0]); });
    EXPECT_EQ(lua_gettop(cost.lua.get()), top);
  }
  ASSERT_TRUE(aborted) << "no abort";
  const std::string& message = *aborted;
  if (c.prefix) {
    EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << message;
  } else {
    EXPECT_EQ(message, c.expected);
  }
  for (const std::string& part : c.contained) {
    EXPECT_NE(message.find(part), std::string::npos) << part << " not in " << message;
  }
  for (const std::string& part : c.absent) {
    EXPECT_EQ(message.find(part), std::string::npos) << part << " in " << message;
  }
}

INSTANTIATE_TEST_SUITE_P(lua_cost, lua_cost_failure_test, testing::ValuesIn(FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(lua_cost_test, empty_structure_gives_empty_table) {
  LuaCost cost =
      build_lua_cost("f", "function f(s, c) return #c + (next(c) == nil and 10 or 0) end", "");
  EXPECT_EQ(evaluate_lua_cost(cost, Structure{}), 10);
}

// A sound dump of a cost is refused as the cost's source like any other binary chunk.
TEST(lua_cost_test, bytecode_source_is_refused) {
  lua_State* compiler = luaL_newstate();
  ASSERT_NE(compiler, nullptr);
  ASSERT_EQ(luaL_loadstring(compiler, "function f(s, c) return #c * 2 + #s end"), 0);
  std::string bytecode;
  lua_dump(
      compiler,
      [](lua_State*, const void* data, std::size_t size, void* out) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return 0;
      },
      &bytecode);
  lua_close(compiler);
  ASSERT_EQ(bytecode.at(0), '\x1b');

  EXPECT_PANIC(build_lua_cost("f", bytecode, "AC"), CHUNK_FAILED + BINARY_REFUSED);
}

// The stack overflows inside the function: the abort is an ordinary one, the state stays usable
// for another evaluation, and the next cost works.
TEST(lua_cost_test, stack_overflow_aborts_cleanly) {
  {
    LuaCost cost = build_lua_cost("f", "function f(s, c) return f(s, c) + 1 end", "A");
    int top = lua_gettop(cost.lua.get());
    for (int round = 0; round < 2; ++round) {
      const std::optional<std::string> aborted =
          support::testing::panic_message([&] { evaluate_lua_cost(cost, SAMPLES[0]); });
      ASSERT_TRUE(aborted) << "no abort";
      const std::string& message = *aborted;
      EXPECT_EQ(message.substr(0, NOT_A_NUMBER.size() + 15), NOT_A_NUMBER + "runtime error: ")
          << message;
      EXPECT_NE(message.find("stack overflow"), std::string::npos) << message;
      EXPECT_EQ(lua_gettop(cost.lua.get()), top);
    }
  }
  LuaCost next = build_lua_cost("f", "function f(s, c) return #c end", "A");
  EXPECT_EQ(evaluate_lua_cost(next, SAMPLES[0]), 5);
}

// A finalizer that raises while the state is closed is ignored; the state is closed all the same.
TEST(lua_cost_test, finalizer_error_on_close_is_ignored) {
  EXPECT_NO_THROW({
    LuaCost cost = build_lua_cost(
        "f",
        "keep = newproxy(true) getmetatable(keep).__gc = function() error('in gc') end "
        "function f() return 1 end",
        "A");
    EXPECT_EQ(evaluate_lua_cost(cost, SAMPLES[1]), 1);
  });
}

TEST(lua_cost_test, moved_cost_keeps_its_state) {
  LuaCost first = build_lua_cost("f", "n = 0 function f() n = n + 1 return n end", "A");
  EXPECT_EQ(evaluate_lua_cost(first, SAMPLES[0]), 1);
  LuaCost second = std::move(first);
  EXPECT_EQ(first.lua.get(), nullptr);
  EXPECT_EQ(evaluate_lua_cost(second, SAMPLES[0]), 2);
}

// ---- Ctrl-C ----

// The host of these tests: SIGINT sets a flag, and the check reads and clears it.
volatile std::sig_atomic_t sigint_seen = 0;
void note_sigint(int) { sigint_seen = 1; }
bool take_sigint() noexcept {
  const bool seen = sigint_seen != 0;
  sigint_seen = 0;
  return seen;
}

// Sends SIGINT to the process every 20 ms while it lives. Lua code that Ctrl-C cannot stop never
// ends, so after 20 s the test binary fails as a whole instead of hanging.
class SigintSender {
 public:
  SigintSender()
      : thread_([this] {
          for (int i = 0; !done_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (done_) break;
            if (i == 1000) std::abort();
            ::kill(::getpid(), SIGINT);
          }
        }) {}
  ~SigintSender() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct InterruptCase {
  const char* name;
  const char* source;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class lua_interrupt_test : public testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    std::signal(SIGINT, note_sigint);
    support::set_interrupt_check(take_sigint);
  }
  void TearDown() override {
    support::set_interrupt_check(nullptr);
    std::signal(SIGINT, SIG_DFL);
  }
};

// Each function loops forever on its first call and returns the call count afterwards.
TEST_P(lua_interrupt_test, ctrl_c_stops_the_code_and_the_state_stays_usable) {
  LuaCost cost = build_lua_cost("f", GetParam().source, "AC");
  {
    SigintSender sender;
    EXPECT_THROW(evaluate_lua_cost(cost, SAMPLES[0]), support::Interrupted);
  }
  sigint_seen = 0;  // a signal sent after the stop is not meant for the next call
  EXPECT_EQ(evaluate_lua_cost(cost, SAMPLES[0]), 2.0);
}

// Compiled loops that call a Lua function are seen by the profiler's checks in their traces;
// interpreted code by the hook alone.
const InterruptCase INTERRUPT_CASES[] = {
    {"compiled_loop_of_calls",
     "local function step() end "
     "n = 0 function f() n = n + 1 if n == 1 then while true do step() end end return n end"},
    {"compiled_counting_loop_of_calls",
     "local function add(x) return x + 1 end n = 0 function f() n = n + 1 "
     "if n == 1 then local x = 0 while true do x = add(x) end end return n end"},
    {"interpreted_loop",
     "jit.off() n = 0 function f() n = n + 1 if n == 1 then while true do end end return n end"},
    // A pcall inside the cost cannot keep it running.
    {"loop_of_pcalls",
     "n = 0 function f() n = n + 1 if n == 1 then "
     "while true do pcall(function() error('x') end) end end return n end"},
    {"loop_in_a_coroutine",
     "local function step() end n = 0 function f() n = n + 1 if n == 1 then "
     "coroutine.wrap(function() while true do step() end end)() end return n end"},
    // The Lua code's own profiler takes the place of the one that lets Ctrl-C reach compiled
    // code; a signal may also come while its callback runs.
    {"compiled_loop_while_the_code_profiles",
     "require('jit.profile').start('i1', function() end) local function step() end "
     "n = 0 function f() n = n + 1 if n == 1 then while true do step() end end return n end"},
    {"compiled_loop_while_a_slow_profiler_callback_runs",
     "require('jit.profile').start('i1', function() for i = 1, 100000 do end end) "
     "local function step() end "
     "n = 0 function f() n = n + 1 if n == 1 then while true do step() end end return n end"},
};

INSTANTIATE_TEST_SUITE_P(lua_cost, lua_interrupt_test, testing::ValuesIn(INTERRUPT_CASES),
                         [](const testing::TestParamInfo<InterruptCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(lua_interrupt_test, ctrl_c_stops_the_chunk) {
  SigintSender sender;
  EXPECT_THROW(build_lua_cost("f", "local function step() end while true do step() end", "AC"),
               support::Interrupted);
}

TEST(lua_cost_test, without_a_sigint_handler_nothing_is_relayed) {
  // SIGINT left to its default would end the process; no handler is put in its place.
  LuaCost cost = build_lua_cost("f", "function f() return 1 end", "AC");
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace karvel

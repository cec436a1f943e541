// support/test_panic.hpp: GoogleTest checks of aborts, for the tests of every karvel package.
//
// Only test executables include this header: it needs GoogleTest, which the libraries never see.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/panic.hpp"

namespace support::testing {

// The message of the Panic that `f` throws, or nothing when `f` returns normally. Any other
// exception passes through, so that GoogleTest reports it as one.
template <class F>
std::optional<std::string> panic_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Panic& p) {
    return p.message();
  }
  return std::nullopt;
}

// The predicate of EXPECT_PANIC: success when `f` aborts with exactly `expected`.
template <class F>
::testing::AssertionResult aborts_with(const char* call_text, const char* /*expected_text*/, F&& f,
                                       std::string_view expected) {
  const std::optional<std::string> message = panic_message(std::forward<F>(f));
  if (!message) {
    return ::testing::AssertionFailure() << call_text << " returned normally.\n"
                                         << "Expected abort: " << expected;
  }
  if (*message != expected) {
    return ::testing::AssertionFailure() << call_text << " aborted with a different message.\n"
                                         << "Expected: " << expected << "\n  Actual: " << *message;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace support::testing

// Expects `statement` to abort (throw support::Panic) with exactly `expected_message`; a mismatch
// is a non-fatal failure at the line of the check, like EXPECT_THROW.
#define EXPECT_PANIC(statement, expected_message) \
  EXPECT_PRED_FORMAT2(                            \
      ::support::testing::aborts_with, [&] { statement; }, expected_message)

// names_test.cpp: method and lattice names, accepted and refused, with their exact messages.
#include "names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quoted.hpp"
#include "support/test_panic.hpp"

namespace karvel {
namespace {

using namespace std::string_literals;

// Which parser a case goes through: the method of `sample_solutions` (a text), the method of
// `stats` / `correlation` (an optional text), or the lattice.
enum class Parser { method, optional_method, lattice };

struct NameCase {
  Parser parser;
  std::string name;
  // Empty when the name is accepted.
  std::string message;
  int expected = -1;  // the tag or lattice kind of an accepted name
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << quoted(c.name); }

class names_test : public testing::TestWithParam<NameCase> {};

TEST_P(names_test, parses_or_refuses_with_the_exact_message) {
  const NameCase& c = GetParam();
  auto parse = [&]() -> int {
    switch (c.parser) {
      case Parser::method:
        return static_cast<int>(parse_method(c.name, 7, 9).tag);
      case Parser::optional_method:
        return static_cast<int>(parse_method(std::optional<std::string>(c.name), 7, 9).tag);
      case Parser::lattice:
        return static_cast<int>(parse_lattice(c.name));
    }
    return -1;
  };
  if (c.message.empty()) {
    EXPECT_EQ(parse(), c.expected);
    return;
  }
  EXPECT_PANIC(parse(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    table, names_test,
    testing::Values(
        NameCase{Parser::method, "pivot", "", 0}, NameCase{Parser::method, "dimerize", "", 1},
        NameCase{Parser::method, "enumerate", "", 2},
        NameCase{Parser::optional_method, "pivot", "", 0},
        NameCase{Parser::optional_method, "dimerize", "", 1},
        NameCase{Parser::optional_method, "enumerate", "", 2},
        NameCase{Parser::lattice, "tetrahedral", "", 0}, NameCase{Parser::lattice, "fcc", "", 1},
        NameCase{Parser::lattice, "bcc", "", 2}, NameCase{Parser::lattice, "cubic", "", 3},
        // Exact bytes only: case, blanks, prefixes and the undocumented "iterate".
        NameCase{Parser::method, "Pivot", "Method \"Pivot\" is not recognized !"},
        NameCase{Parser::method, "iterate", "Method \"iterate\" is not recognized !"},
        NameCase{Parser::optional_method, "iterate",
                 "Method Some(\"iterate\") is not recognized !"},
        NameCase{Parser::optional_method, "abc", "Method Some(\"abc\") is not recognized !"},
        NameCase{Parser::method, "pivo", "Method \"pivo\" is not recognized !"},
        NameCase{Parser::method, "", "Method \"\" is not recognized !"},
        NameCase{Parser::lattice, "fcc ", "Lattice \"fcc \" is not recognized !"},
        NameCase{Parser::lattice, "FCC", "Lattice \"FCC\" is not recognized !"},
        NameCase{Parser::lattice, "abc", "Lattice \"abc\" is not recognized !"},
        NameCase{Parser::lattice, "cubic\0"s, "Lattice \"cubic\\0\" is not recognized !"},
        // The quoted form's escapes.
        NameCase{Parser::lattice, "a\"b\\c", "Lattice \"a\\\"b\\\\c\" is not recognized !"},
        NameCase{Parser::method, "piv\not", "Method \"piv\\not\" is not recognized !"},
        NameCase{Parser::optional_method, "\t\r\n",
                 "Method Some(\"\\t\\r\\n\") is not recognized !"},
        // U+0301 combining acute accent (Grapheme_Extend), U+200B zero width space (Cf).
        NameCase{Parser::lattice, "cubic\u0301", "Lattice \"cubic\\u{301}\" is not recognized !"},
        NameCase{Parser::lattice, "f\u200bcc", "Lattice \"f\\u{200b}cc\" is not recognized !"},
        // Printable non-ASCII stays; DEL (Cc), no-break space (Zs), line separator (Zl), a
        // private-use and an unassigned code point are escaped.
        NameCase{Parser::lattice, "t\u00e9trah\u00e9dral",
                 "Lattice \"t\u00e9trah\u00e9dral\" is not recognized !"},
        NameCase{Parser::method, "\x7f\u00a0\u2028\ue000\U000e0080",
                 "Method \"\\u{7f}\\u{a0}\\u{2028}\\u{e000}\\u{e0080}\" is not recognized !"},
        NameCase{Parser::method, "\U0001f600", "Method \"\U0001f600\" is not recognized !"},
        // Bytes that are not UTF-8 are shown one by one.
        NameCase{Parser::lattice, "fc\xff\xc3", "Lattice \"fc\\xff\\xc3\" is not recognized !"}));

TEST(names_test, pivot_keeps_its_factors_and_none_means_pivot) {
  SamplingMethod method = parse_method(std::optional<std::string>(), 100, 10);
  EXPECT_EQ(method.tag, SamplingMethod::Tag::pivot);
  EXPECT_EQ(method.thermalization_factor, 100u);
  EXPECT_EQ(method.autocorrelation_factor, 10u);

  method = parse_method("pivot"s, 4294967295u, 0);
  EXPECT_EQ(method.thermalization_factor, 4294967295u);
  EXPECT_EQ(method.autocorrelation_factor, 0u);
}

}  // namespace
}  // namespace karvel

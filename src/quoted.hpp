// quoted.hpp: the quoted (debug) form of a text, as the program's messages show names.
#pragma once

#include <string>
#include <string_view>

namespace karvel {

// The quoted (debug) form of a UTF-8 text: in double quotes, with `"` and `\` escaped, tab,
// carriage return, line feed and NUL as \t \r \n \0, every Grapheme_Extend or non-printable
// character as \u{hex}, everything else unchanged. A byte that is not part of well-formed UTF-8
// is written as \xNN.
std::string quoted(std::string_view text);

}  // namespace karvel

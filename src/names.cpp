// names.cpp: parsing of method and lattice names, and the quoted form of a text.
#include "names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "support/panic.hpp"

namespace karvel {

namespace {

// Printable in the sense of the quoted form: not a control, format, surrogate, private-use,
// unassigned or separator character, the ordinary blank excepted.
bool is_printable(UChar32 c) {
  if (c == U' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  int n = std::snprintf(buffer, sizeof buffer, format, value);
  out.append(buffer, static_cast<std::size_t>(n));
}

std::optional<SamplingMethod> method_of(std::string_view name, std::uint32_t thermalization_factor,
                                        std::uint32_t autocorrelation_factor) {
  if (name == "pivot") {
    return SamplingMethod{SamplingMethod::Tag::pivot, thermalization_factor,
                          autocorrelation_factor};
  }
  if (name == "dimerize") return SamplingMethod{SamplingMethod::Tag::dimerize, 0, 0};
  if (name == "enumerate") return SamplingMethod{SamplingMethod::Tag::enumerate, 0, 0};
  return std::nullopt;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      for (std::int32_t j = start; j < i; ++j) append_hex_escape(out, "\\x%02x", bytes[j]);
      continue;
    }
    switch (c) {
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

SamplingMethod parse_method(const std::string& name, std::uint32_t thermalization_factor,
                            std::uint32_t autocorrelation_factor) {
  auto method = method_of(name, thermalization_factor, autocorrelation_factor);
  if (!method) support::panic("Method " + quoted(name) + " is not recognized !");
  return *method;
}

SamplingMethod parse_method(const std::optional<std::string>& name,
                            std::uint32_t thermalization_factor,
                            std::uint32_t autocorrelation_factor) {
  if (!name) return {SamplingMethod::Tag::pivot, thermalization_factor, autocorrelation_factor};
  auto method = method_of(*name, thermalization_factor, autocorrelation_factor);
  // The name came in as an optional, so the message shows it as one.
  if (!method) support::panic("Method Some(" + quoted(*name) + ") is not recognized !");
  return *method;
}

LatticeKind parse_lattice(std::string_view name) {
  if (name == "tetrahedral") return LatticeKind::tetrahedral;
  if (name == "fcc") return LatticeKind::fcc;
  if (name == "bcc") return LatticeKind::bcc;
  if (name == "cubic") return LatticeKind::cubic;
  support::panic("Lattice " + quoted(name) + " is not recognized !");
}

}  // namespace karvel

// names.cpp: parsing of method and lattice names.
#include "names.hpp"

#include "quoted.hpp"
#include "support/panic.hpp"

namespace karvel {

namespace {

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

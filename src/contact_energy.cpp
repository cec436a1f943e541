// contact_energy.cpp: reading the contact-energy dictionary, the pair table, and its evaluation.
#include "contact_energy.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"
#include "support/panic.hpp"

namespace karvel {

namespace {

using python::ErrorAlreadySet;
using python::Ref;

using Letter = Py_UCS4;
using InnerMap = std::unordered_map<Letter, double>;
using ContactEnergyMap = std::unordered_map<Letter, InnerMap>;

// Walks a dict entry by entry with the checks the interpreter's own dict iterator makes. Only the
// float conversion of a value can run Python code while we iterate, and it may change the dict;
// PyDict_Next alone would carry on over a changed table, so every step first compares the size
// with the one at the start and refuses to go past the number of entries there were.
class DictEntries {
 public:
  // `dict` is borrowed and must outlive the walk.
  explicit DictEntries(PyObject* dict) noexcept
      : dict_(dict), size_(PyDict_Size(dict)), remaining_(size_) {}

  Py_ssize_t size() const noexcept { return size_; }

  // The next entry as strong references (user code may drop the dict's own), or false at the end.
  bool next(Ref& key, Ref& value) {
    if (PyDict_Size(dict_) != size_) support::panic("dictionary changed size during iteration");
    if (remaining_ < 0) support::panic("dictionary keys changed during iteration");
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(dict_, &position_, &k, &v)) return false;
    key = Ref::borrow(k);
    value = Ref::borrow(v);
    --remaining_;
    return true;
  }

 private:
  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t remaining_;
  Py_ssize_t position_ = 0;
};

// A residue letter: a str (or subclass) of exactly one code point that encodes as UTF-8, so not a
// lone surrogate.
std::optional<Letter> letter(PyObject* object) {
  if (!PyUnicode_Check(object) || PyUnicode_GetLength(object) != 1) return std::nullopt;
  const Py_UCS4 c = PyUnicode_ReadChar(object, 0);
  if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
  return c;
}

// An energy through the float protocol, or nothing with its error discarded. A PanicException
// raised by a __float__ is not discarded: fetch_error aborts the call with it.
std::optional<double> energy(PyObject* object) {
  try {
    return python::real(object);
  } catch (const ErrorAlreadySet&) {
    python::fetch_error();
    return std::nullopt;
  }
}

std::optional<InnerMap> read_inner(PyObject* dict) {
  if (!PyDict_Check(dict)) return std::nullopt;
  DictEntries entries(dict);
  InnerMap map;
  map.reserve(static_cast<std::size_t>(entries.size()));
  Ref key;
  Ref value;
  while (entries.next(key, value)) {
    const std::optional<Letter> b = letter(key.get());
    if (!b) return std::nullopt;
    const std::optional<double> e = energy(value.get());
    if (!e) return std::nullopt;
    map.insert_or_assign(*b, *e);
  }
  return map;
}

std::optional<ContactEnergyMap> read_outer(PyObject* dict) {
  DictEntries entries(dict);
  ContactEnergyMap map;
  map.reserve(static_cast<std::size_t>(entries.size()));
  Ref key;
  Ref value;
  while (entries.next(key, value)) {
    const std::optional<Letter> a = letter(key.get());
    if (!a) return std::nullopt;
    std::optional<InnerMap> inner = read_inner(value.get());
    if (!inner) return std::nullopt;
    map.insert_or_assign(*a, std::move(*inner));
  }
  return map;
}

// The energies of the pairs (i, j), j >= i + kmin, of `seq` in pair order; `seq` is all ASCII, so
// its bytes are its letters.
std::vector<double> pair_table(const ContactEnergyMap& map, std::string_view seq,
                               std::uint32_t kmin) {
  const std::uint64_t m = seq.size();
  std::vector<double> energies;
  if (kmin >= m) return energies;
  const std::uint64_t span = m - kmin;
  const std::uint64_t pairs = span * (span + 1) / 2;
  support::check_capacity(pairs, sizeof(double));
  energies.reserve(static_cast<std::size_t>(pairs));
  for (std::uint64_t i = 0; i + kmin < m; ++i) {
    const char a = seq[i];
    const auto row = map.find(static_cast<unsigned char>(a));
    if (row == map.end()) {
      support::panic(std::string("Contact energies for amino acid ") + a + " could not be found !");
    }
    for (std::uint64_t j = i + kmin; j < m; ++j) {
      const char b = seq[j];
      const auto e = row->second.find(static_cast<unsigned char>(b));
      if (e == row->second.end()) {
        support::panic(std::string("Contact energy for amino acid's pair ") + a + "-" + b +
                       " could not be found !");
      }
      energies.push_back(e->second);
    }
  }
  return energies;
}

}  // namespace

std::optional<ContactEnergyCost> build_contact_energy_cost(PyObject* dict, std::string_view seq,
                                                           std::uint32_t kmin, double dmax) {
  std::optional<ContactEnergyMap> map = read_outer(dict);
  if (!map) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The walks have one point per byte of `seq` and the table one entry per pair of letters; they
  // agree only when every letter is one byte.
  for (const char c : seq) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      support::panic("Contact energies need a sequence of ASCII letters !");
    }
  }
  return ContactEnergyCost{dmax, pair_table(*map, seq, kmin), kmin};
}

double evaluate_contact_energy(const ContactEnergyCost& cost, std::span<const Point> structure) {
  const std::uint64_t n = structure.size();
  const std::uint64_t kmin = cost.kmin;
  const std::size_t length = cost.energies.size();
  double sum = 0.0;
  std::size_t k = 0;
  for (std::uint64_t i = 0; i + kmin < n; ++i) {
    const Point& p = structure[i];
    for (std::uint64_t j = i + kmin; j < n; ++j, ++k) {
      const Point& q = structure[j];
      const double dx = p.x - q.x;
      const double dy = p.y - q.y;
      const double dz = p.z - q.z;
      const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
      // A NaN distance or dmax fails the comparison: such a pair does not count.
      if (cost.dmax >= d) {
        if (k >= length) {
          support::panic("index out of bounds: the len is " + std::to_string(length) +
                         " but the index is " + std::to_string(k));
        }
        sum = sum + cost.energies[k];
      }
    }
  }
  return sum;
}

}  // namespace karvel

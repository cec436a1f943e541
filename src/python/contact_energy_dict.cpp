// python/contact_energy_dict.cpp: reading the contact-energy dict of the cost argument.
#include "python/contact_energy_dict.hpp"

#include <unordered_map>
#include <utility>

#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"
#include "support/panic.hpp"

namespace karvel::python {

namespace {

using InnerMap = ContactEnergyMap::mapped_type;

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
  return static_cast<Letter>(c);
}

// An energy through the float protocol, or nothing with its error discarded (a probe: a
// KeyboardInterrupt raised by a __float__ ends the call).
std::optional<double> energy(PyObject* object) {
  try {
    return real(object);
  } catch (const ErrorAlreadySet&) {
    Probe(ProbePhase::call).discard_error();
    return std::nullopt;
  }
}

// A dict keyed by letters, each value read by `read_value`; nothing as soon as a key is no letter
// or a value cannot be read. A later equal letter replaces the earlier one.
template <class Value, class ReadValue>
std::optional<std::unordered_map<Letter, Value>> read_letter_map(PyObject* dict,
                                                                 ReadValue&& read_value) {
  DictEntries entries(dict);
  std::unordered_map<Letter, Value> map;
  map.reserve(static_cast<std::size_t>(entries.size()));
  Ref key;
  Ref value;
  while (entries.next(key, value)) {
    const std::optional<Letter> k = letter(key.get());
    if (!k) return std::nullopt;
    std::optional<Value> v = read_value(value.get());
    if (!v) return std::nullopt;
    map.insert_or_assign(*k, std::move(*v));
  }
  return map;
}

// The energies of one earlier letter: a dict (or subclass) from the later letter to the energy.
std::optional<InnerMap> read_inner(PyObject* dict) {
  if (!PyDict_Check(dict)) return std::nullopt;
  return read_letter_map<double>(dict, energy);
}

}  // namespace

std::optional<ContactEnergyMap> read_contact_energy_dict(PyObject* dict) {
  return read_letter_map<InnerMap>(dict, read_inner);
}

}  // namespace karvel::python

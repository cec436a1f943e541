// python/convert.cpp: conversions between Python objects and the plain values of the module.
#include "python/convert.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "python/errors.hpp"
#include "support/panic.hpp"

namespace karvel::python {

namespace {

// Appends the UTF-8 form of one code point; surrogates become U+FFFD.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The refusal of a str where a sequence of points or of structures is expected.
[[noreturn]] void raise_str_not_sequence() {
  raise_error(PyExc_TypeError, "Can't extract `str` to a vector of points");
}

constexpr std::size_t POINT_BYTES = sizeof(Point);
// Models are vectors of structures; their size is counted as on a 32-bit platform (12 bytes a
// vector) so that the same inputs behave alike on every platform.
constexpr std::size_t MODEL_BYTES = 12;

// A length about to size a vector of elements of `element_size` bytes, checked against the
// vector's limit.
std::size_t checked_length(Py_ssize_t n, std::size_t element_size) {
  support::check_capacity(static_cast<std::size_t>(n), element_size);
  return static_cast<std::size_t>(n);
}

// The length a sequence reports, used only to size a vector: an error of the query is discarded
// (a probe).
std::size_t reported_length(PyObject* object, std::size_t element_size) {
  Py_ssize_t n = PySequence_Size(object);
  if (n < 0) {
    Probe(ProbePhase::arguments).discard_error();
    return 0;
  }
  return checked_length(n, element_size);
}

Point point(PyObject* object) {
  if (!PySequence_Check(object)) raise_cannot_cast(object, "Sequence");
  const Py_ssize_t n = throw_if_negative(PySequence_Size(object));
  if (n != 3) {
    raise_formatted(PyExc_ValueError, "expected a sequence of length %zd (got %zd)",
                    static_cast<Py_ssize_t>(3), n);
  }
  double xyz[3];
  for (Py_ssize_t i = 0; i < 3; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    xyz[i] = real(item.get());
  }
  return Point{xyz[0], xyz[1], xyz[2]};
}

}  // namespace

std::string utf8_lossy(PyObject* str, Probe& probe) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  probe.discard_error();
  std::string out;
  Py_ssize_t length = PyUnicode_GetLength(str);
  for (Py_ssize_t i = 0; i < length; ++i) append_utf8(out, PyUnicode_ReadChar(str, i));
  return out;
}

std::string repr_lossy(PyObject* object, Probe& probe) {
  Ref repr = Ref::steal_or_null(PyObject_Repr(object));
  if (!repr) {
    probe.discard_error();
    return "<unrepresentable object>";
  }
  return utf8_lossy(repr.get(), probe);
}

// Type names in messages are bounded at 200 characters, as the interpreter bounds its own.
void raise_cannot_cast(PyObject* object, const char* target) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  raise_formatted(PyExc_TypeError, "'%.200U' object cannot be cast as '%s'", name.get(), target);
}

std::string_view text_view(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_cannot_cast(object, "str");
  Py_ssize_t size = 0;
  const char* data = throw_if_null(PyUnicode_AsUTF8AndSize(object, &size));
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string text(PyObject* object) { return std::string(text_view(object)); }

std::optional<std::string> optional_text(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return text(object);
}

std::uint32_t count(PyObject* object) {
  Ref index;
  if (!PyLong_Check(object)) {
    index = Ref::steal(PyNumber_Index(object));
    object = index.get();
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
  if (value > UINT32_MAX) {
    raise_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(value);
}

double real(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return value;
}

bool flag(PyObject* object) {
  if (Py_IS_TYPE(object, &PyBool_Type)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  // numpy's boolean scalar type is accepted by its module and type names.
  Ref module =
      Ref::steal_or_null(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) Probe(ProbePhase::arguments).discard_error();
  bool is_numpy_bool = false;
  if (module && PyUnicode_Check(module.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0) {
    Ref name = Ref::steal(PyType_GetName(type));
    is_numpy_bool = PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                    PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
  }
  if (!is_numpy_bool) raise_cannot_cast(object, "bool");
  if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
    Ref name = Ref::steal(PyType_GetName(type));
    raise_formatted(PyExc_TypeError,
                    "object of type '%.200U' does not define a '__bool__' conversion", name.get());
  }
  const int truth = throw_if_negative(type->tp_as_number->nb_bool(object));
  if (truth > 1) {
    ensure_error_pending();
    throw ErrorAlreadySet{};
  }
  return truth == 1;
}

namespace {

// Room for `more` items past the end of `out`. A vector that already holds items grows at least
// twofold, so that appending one model after another to it stays linear.
template <class T>
void reserve_more(std::vector<T>& out, std::size_t more) {
  if (out.capacity() - out.size() >= more) return;
  out.reserve(out.empty() ? more : std::max(out.size() + more, 2 * out.capacity()));
}

// A sequence (not a str) converted item by item in iteration order; its reported length only
// goes to `reserve`.
template <class Reserve, class ConvertItem>
void each_item(PyObject* object, std::size_t element_size, Reserve&& reserve,
               ConvertItem&& convert_item) {
  if (PyUnicode_Check(object)) raise_str_not_sequence();
  if (!PySequence_Check(object)) raise_cannot_cast(object, "Sequence");
  reserve(reported_length(object, element_size));
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  while (Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()))) convert_item(item.get());
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

// The items of an exact list or tuple of points appended to `out`, in the order its iterator
// gives them: the length is read again before each item, since the conversion of an item may
// run code that changes the list. The common case, lists or tuples of three exact floats, is read
// a run of points at a time in stages (the point objects, then their item arrays, then the
// floats), so that the loads of a stage are independent of each other and their cache misses
// overlap; nothing in those stages can run Python code. The first point outside that case ends
// the run and goes through `point`.
void append_items(PyObject* sequence, Structure& out) {
  constexpr Py_ssize_t RUN = 16;
  reserve_more(out, checked_length(PySequence_Fast_GET_SIZE(sequence), POINT_BYTES));
  Py_ssize_t i = 0;
  while (i < PySequence_Fast_GET_SIZE(sequence)) {
    PyObject** items = PySequence_Fast_ITEMS(sequence) + i;
    const Py_ssize_t run = std::min(RUN, PySequence_Fast_GET_SIZE(sequence) - i);
    PyObject** coordinates[RUN];
    Py_ssize_t fast = 0;
    for (; fast < run; ++fast) {
      PyObject* item = items[fast];
      if (!(PyList_CheckExact(item) || PyTuple_CheckExact(item)) || Py_SIZE(item) != 3) break;
      coordinates[fast] = PySequence_Fast_ITEMS(item);
    }
    Py_ssize_t floats = 0;
    for (; floats < fast; ++floats) {
      PyObject** xyz = coordinates[floats];
      if (!(PyFloat_CheckExact(xyz[0]) && PyFloat_CheckExact(xyz[1]) &&
            PyFloat_CheckExact(xyz[2]))) {
        break;
      }
    }
    for (Py_ssize_t k = 0; k < floats; ++k) {
      PyObject** xyz = coordinates[k];
      out.push_back(
          Point{PyFloat_AS_DOUBLE(xyz[0]), PyFloat_AS_DOUBLE(xyz[1]), PyFloat_AS_DOUBLE(xyz[2])});
    }
    i += floats;
    if (floats < run) {
      Ref held = Ref::borrow(PySequence_Fast_GET_ITEM(sequence, i));  // `point` may drop it
      out.push_back(point(held.get()));
      ++i;
    }
  }
}

// A buffer view, released when it goes out of scope.
struct BufferView {
  Py_buffer view{};  // no exporter until a request succeeds
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { PyBuffer_Release(&view); }
};

static_assert(std::is_trivially_copyable_v<Point> && sizeof(Point) == 3 * sizeof(double),
              "a point is laid out as three doubles, as a row of an (n, 3) float64 array");

// The C-contiguous native float64 buffer of `dimensions` dimensions, the last of them 3, that
// a numpy array exports; false when the object is something else. Only numpy's own ndarray
// type qualifies: a subclass may change how it is iterated, and iterating is what the
// conversion is defined by. Every array that qualifies iterates to rows of float64 scalars,
// whose values are the doubles of the buffer.
bool float64_buffer(PyObject* object, int dimensions, BufferView& buffer) {
  PyTypeObject* type = Py_TYPE(object);
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
      std::strcmp(type->tp_name, "numpy.ndarray") != 0) {
    return false;
  }
  if (PyObject_GetBuffer(object, &buffer.view, PyBUF_RECORDS_RO) < 0) {
    // Some dtypes export no buffer; they are iterated instead.
    buffer.view.obj = nullptr;
    Probe(ProbePhase::arguments).discard_error();
    return false;
  }
  const Py_buffer& v = buffer.view;
  return v.ndim == dimensions && v.shape[dimensions - 1] == 3 && v.itemsize == sizeof(double) &&
         v.format != nullptr && std::strcmp(v.format, "d") == 0 && PyBuffer_IsContiguous(&v, 'C');
}

// `count` points from `data`, which need not be aligned, appended to `out`.
void append_points(const char* data, std::size_t count, Structure& out) {
  reserve_more(out, count);
  const std::size_t start = out.size();
  out.resize(start + count);
  if (count > 0) std::memcpy(out.data() + start, data, count * sizeof(Point));
}

// The points of a sequence of [x, y, z] points appended to `out`.
void append_structure(PyObject* object, Structure& out) {
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) return append_items(object, out);
  BufferView buffer;
  if (float64_buffer(object, 2, buffer)) {
    const std::size_t n = checked_length(buffer.view.shape[0], POINT_BYTES);
    return append_points(static_cast<const char*>(buffer.view.buf), n, out);
  }
  each_item(
      object, POINT_BYTES, [&](std::size_t reported) { reserve_more(out, reported); },
      [&](PyObject* item) { out.push_back(point(item)); });
}

// The models of a sequence of structures, each appended in turn to the structure that
// `sink.begin()` gives and closed by `sink.end()`; `sink.expect(count, exact)` hears how many
// models there are once known, or how many a sequence reports (`exact` false). How much is read, in
// which order, and which error comes first are the same whatever the sink keeps.
template <class Sink>
void each_model(PyObject* object, Sink& sink) {
  auto one = [&](PyObject* item) {
    Ref held = Ref::borrow(item);  // the conversion may run code that drops it from its list
    append_structure(held.get(), sink.begin());
    sink.end();
  };
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    sink.expect(checked_length(PySequence_Fast_GET_SIZE(object), MODEL_BYTES), true);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
      one(PySequence_Fast_GET_ITEM(object, i));
    }
    return;
  }
  BufferView buffer;
  if (float64_buffer(object, 3, buffer)) {
    // The sizes are checked as iterating would check them: the models, then the first model.
    const std::size_t m = checked_length(buffer.view.shape[0], MODEL_BYTES);
    sink.expect(m, true);
    if (m == 0) return;
    const std::size_t n = checked_length(buffer.view.shape[1], POINT_BYTES);
    const char* data = static_cast<const char*>(buffer.view.buf);
    for (std::size_t i = 0; i < m; ++i) {
      append_points(data + i * n * sizeof(Point), n, sink.begin());
      sink.end();
    }
    return;
  }
  each_item(
      object, MODEL_BYTES, [&](std::size_t reported) { sink.expect(reported, false); }, one);
}

}  // namespace

Structure structure(PyObject* object) {
  Structure result;
  append_structure(object, result);
  return result;
}

std::vector<Structure> models(PyObject* object) {
  struct Models {
    std::vector<Structure> models;
    void expect(std::size_t count, bool /*exact*/) { models.reserve(count); }
    Structure& begin() { return models.emplace_back(); }
    void end() {}
  } sink;
  each_model(object, sink);
  return std::move(sink.models);
}

GroundTruth ground_truth(PyObject* object) {
  struct Builder {
    GroundTruthBuilder builder;
    // Only a number of models known exactly makes room: a length a sequence merely reports,
    // times the first model's length, could ask for gigabytes that nothing will fill.
    void expect(std::size_t count, bool exact) {
      if (exact) builder.expect_models(count);
    }
    Structure& begin() { return builder.points(); }
    void end() { builder.end_model(); }
  } sink;
  each_model(object, sink);
  return std::move(sink.builder).finish();
}

}  // namespace karvel::python

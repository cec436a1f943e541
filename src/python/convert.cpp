// python/convert.cpp: conversions between Python objects and the plain values of the module.
#include "python/convert.hpp"

#include <cstring>
#include <type_traits>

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

// The largest number of elements a vector of `element_size` bytes may hold.
constexpr std::size_t MAX_POINTS = support::MAX_VECTOR_BYTES / sizeof(Point);
// Models are vectors of structures; the limit is counted as on a 32-bit platform (12 bytes a
// vector) so that the same inputs behave alike on every platform.
constexpr std::size_t MAX_MODELS = support::MAX_VECTOR_BYTES / 12;

// A length about to size a vector, checked against the vector's limit.
std::size_t checked_length(Py_ssize_t n, std::size_t limit) {
  if (static_cast<std::size_t>(n) > limit) support::panic(support::CAPACITY_OVERFLOW);
  return static_cast<std::size_t>(n);
}

// The length a sequence reports, used only to size a vector: an error of the query is discarded.
std::size_t reported_length(PyObject* object, std::size_t limit) {
  Py_ssize_t n = PySequence_Size(object);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return checked_length(n, limit);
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

std::string utf8_lossy(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  std::string out;
  Py_ssize_t length = PyUnicode_GetLength(str);
  for (Py_ssize_t i = 0; i < length; ++i) append_utf8(out, PyUnicode_ReadChar(str, i));
  return out;
}

std::string repr_lossy(PyObject* object) {
  Ref repr = Ref::steal_or_null(PyObject_Repr(object));
  if (!repr) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
  return utf8_lossy(repr.get());
}

void raise_cannot_cast(PyObject* object, const char* target) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  raise_formatted(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name.get(), target);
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
  if (!module) PyErr_Clear();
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
    raise_formatted(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                    name.get());
  }
  const int truth = throw_if_negative(type->tp_as_number->nb_bool(object));
  if (truth > 1) {
    ensure_error_pending();
    throw ErrorAlreadySet{};
  }
  return truth == 1;
}

namespace {

// A sequence (not a str) converted item by item in iteration order; its reported length only
// sizes the vector.
template <class T, class ConvertItem>
std::vector<T> sequence_of(PyObject* object, std::size_t limit, ConvertItem&& convert_item) {
  if (PyUnicode_Check(object)) raise_str_not_sequence();
  if (!PySequence_Check(object)) raise_cannot_cast(object, "Sequence");
  std::vector<T> result;
  result.reserve(reported_length(object, limit));
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  while (Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
    result.push_back(convert_item(item.get()));
  }
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  return result;
}

// An exact list or tuple of three exact floats is read in place; any other item goes through
// `point`. Nothing here can run Python code, so reading first and falling back after gives what
// `point` alone would.
Point point_of_item(PyObject* item) {
  if ((PyList_CheckExact(item) || PyTuple_CheckExact(item)) && Py_SIZE(item) == 3) {
    PyObject** xyz = PySequence_Fast_ITEMS(item);
    if (PyFloat_CheckExact(xyz[0]) && PyFloat_CheckExact(xyz[1]) && PyFloat_CheckExact(xyz[2])) {
      return Point{PyFloat_AS_DOUBLE(xyz[0]), PyFloat_AS_DOUBLE(xyz[1]), PyFloat_AS_DOUBLE(xyz[2])};
    }
  }
  Ref held = Ref::borrow(item);  // `point` may run code that drops the item from its container
  return point(held.get());
}

// An exact list or tuple walked by index as its iterator would: the length is read again before
// each item, since the conversion of an item may run code that changes the list.
template <class T, class ConvertItem>
std::vector<T> items_of(PyObject* sequence, std::size_t limit, ConvertItem&& convert_item) {
  std::vector<T> result;
  result.reserve(checked_length(PySequence_Fast_GET_SIZE(sequence), limit));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    result.push_back(convert_item(PySequence_Fast_GET_ITEM(sequence, i)));
  }
  return result;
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
    PyErr_Clear();  // some dtypes export no buffer; they are iterated instead
    buffer.view.obj = nullptr;
    return false;
  }
  const Py_buffer& v = buffer.view;
  return v.ndim == dimensions && v.shape[dimensions - 1] == 3 && v.itemsize == sizeof(double) &&
         v.format != nullptr && std::strcmp(v.format, "d") == 0 && PyBuffer_IsContiguous(&v, 'C');
}

// `count` points from `data`, which need not be aligned.
Structure points_from(const char* data, std::size_t count) {
  Structure result(count);
  if (count > 0) std::memcpy(result.data(), data, count * sizeof(Point));
  return result;
}

}  // namespace

Structure structure(PyObject* object) {
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    return items_of<Point>(object, MAX_POINTS, point_of_item);
  }
  BufferView buffer;
  if (float64_buffer(object, 2, buffer)) {
    const std::size_t n = checked_length(buffer.view.shape[0], MAX_POINTS);
    return points_from(static_cast<const char*>(buffer.view.buf), n);
  }
  return sequence_of<Point>(object, MAX_POINTS, point);
}

std::vector<Structure> models(PyObject* object) {
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    return items_of<Structure>(object, MAX_MODELS, [](PyObject* item) {
      Ref held = Ref::borrow(item);  // the conversion may run code that drops it from the list
      return structure(held.get());
    });
  }
  BufferView buffer;
  if (float64_buffer(object, 3, buffer)) {
    // The sizes are checked as iterating would check them: the models, then the first model.
    const std::size_t m = checked_length(buffer.view.shape[0], MAX_MODELS);
    std::vector<Structure> result;
    result.reserve(m);
    if (m == 0) return result;
    const std::size_t n = checked_length(buffer.view.shape[1], MAX_POINTS);
    const char* data = static_cast<const char*>(buffer.view.buf);
    for (std::size_t i = 0; i < m; ++i) {
      result.push_back(points_from(data + i * n * sizeof(Point), n));
    }
    return result;
  }
  return sequence_of<Structure>(object, MAX_MODELS, structure);
}

Ref new_float(double value) { return Ref::steal(abort_if_null(PyFloat_FromDouble(value))); }

Ref try_structure_to_list(const Structure& structure) {
  Ref list = Ref::steal_or_null(PyList_New(static_cast<Py_ssize_t>(structure.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < structure.size(); ++i) {
    const Point& p = structure[i];
    PyObject* xyz = PyList_New(3);
    if (xyz == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), xyz);
    const double values[3] = {p.x, p.y, p.z};
    for (Py_ssize_t k = 0; k < 3; ++k) {
      PyObject* f = PyFloat_FromDouble(values[k]);
      if (f == nullptr) return Ref();
      PyList_SET_ITEM(xyz, k, f);
    }
  }
  return list;
}

Ref structure_to_list(const Structure& structure) {
  const CollectorPause pause;
  Ref list = try_structure_to_list(structure);
  if (!list) abort_on_api_failure();
  return list;
}

}  // namespace karvel::python

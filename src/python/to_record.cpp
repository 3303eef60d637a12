/*
 * Converts Python objects into record values: scalars, strings, nested tables and arrays.
 * pyobject_to_record is the centre: it tests an object against one kind after another and hands
 * dicts to dict_to_table_record and lists and tuples to list_to_array, which both call it again
 * for their members. NumPy arrays are copied element by element, with the element type choosing
 * the array kind. Two functions stand apart: cast_scalar_to brings a finished record value to a
 * given DataType, and numpy_to_record_flat splits an array into one value per element. The code
 * works through the Python C API, so the interpreter lock must be held.
 */
#include "python/to_record.hpp"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "python/errors.hpp"
#include "python/ndarray_walk.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using record::TableRecord;
using record::ValueKind;

namespace {

// The bounds are kept as 64-bit values so that an int64 is compared before it is narrowed. Both
// bounds themselves still count as Int.
constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

// Bounds the recursion through nested dicts and lists: a value that contains
// itself raises RecursionError instead of exhausting the stack.
class RecursionGuard {
 public:
  RecursionGuard() {
    // A failed enter throws out of the constructor, so the destructor does not run and each leave
    // stays paired with a successful enter.
    if (Py_EnterRecursiveCall(" while converting a value to a record value")) {
      throw py::error_already_set();
    }
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  // A copy would leave the recursive call a second time and upset the interpreter's depth count.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

bool is_ndarray(py::handle value) { return py::isinstance<py::array>(value); }

// Whether `value` is a NumPy array whose element type is NumPy's native type
// for T.
template <class T>
bool has_dtype(py::handle value) {
  return py::isinstance<py::array_t<T>>(value);
}

bool has_object_dtype(py::handle value) {
  return is_ndarray(value) && py::reinterpret_borrow<py::array>(value).dtype().kind() == 'O';
}

// The array's dimension lengths as record-model extents.
std::vector<std::uint32_t> shape_of(const py::array& a) {
  std::vector<std::uint32_t> shape;
  shape.reserve(static_cast<std::size_t>(a.ndim()));
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    const py::ssize_t n = a.shape(i);
    // The largest extent accepted is 4294967295. One more is refused here, because the cast below
    // would wrap it to 0.
    if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max()) {
      raise(PyErrorKind::Overflow, "number too large to fit in target type");
    }
    shape.push_back(static_cast<std::uint32_t>(n));
  }
  return shape;
}

// Copies the elements out as T, in the order for_each_element visits them. The caller must have
// matched the dtype with has_dtype first, since sizeof(T) bytes are read at each element without a
// further check.
template <class T>
std::vector<T> elements_of(const py::array& a) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(a.size()));
  for_each_element(a, [&](const char* p) {
    T v;
    // memcpy is used because NumPy allows arrays whose elements are not aligned for T.
    std::memcpy(&v, p, sizeof(T));
    out.push_back(v);
  });
  return out;
}

// The str elements of an object array as text; any other element (or a str
// that cannot be encoded) gives "".
std::vector<std::string> object_strings(const py::array& a) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(a.size()));
  for_each_element(a, [&](const char* p) {
    PyObject* item = nullptr;
    // An object array stores one PyObject pointer per element. The pointer is borrowed from the
    // array and may be null, which gives "" like any element that is not a str.
    std::memcpy(&item, p, sizeof(item));
    std::string text;
    if (item && PyUnicode_Check(item)) text = utf8_or_none(item).value_or("");
    out.push_back(std::move(text));
  });
  return out;
}

RecordValue string_array(std::vector<std::uint32_t> shape, std::vector<std::string> strings) {
  return ArrayValue{std::move(shape), ArrayData(std::move(strings))};
}

// An Int array when every value fits in 32 bits, otherwise an Int64 array.
RecordValue int_array(std::vector<std::uint32_t> shape, std::vector<std::int64_t> values) {
  // One value outside the range widens the whole array: {1, 2147483647} becomes an Int array, {1,
  // 2147483648} an Int64 array.
  for (std::int64_t v : values) {
    if (v < kIntMin || v > kIntMax) return ArrayValue{std::move(shape), ArrayData(std::move(values))};
  }
  std::vector<std::int32_t> narrow(values.begin(), values.end());
  return ArrayValue{std::move(shape), ArrayData(std::move(narrow))};
}

// A NumPy array of one of the six element types a value may have; none for
// any other element type.
std::optional<RecordValue> ndarray_to_record(py::handle value) {
  // Only an object that is not an array gives none. An array whose element type matches no branch
  // below, such as int8, ends in the TypeError at the bottom, so callers that know they hold an
  // array may dereference the result.
  if (!is_ndarray(value)) return std::nullopt;
  const auto a = py::reinterpret_borrow<py::array>(value);
  if (has_dtype<std::int32_t>(a)) {
    return ArrayValue{shape_of(a), ArrayData(elements_of<std::int32_t>(a))};
  }
  if (has_dtype<std::int64_t>(a)) return int_array(shape_of(a), elements_of<std::int64_t>(a));
  if (has_dtype<double>(a)) return ArrayValue{shape_of(a), ArrayData(elements_of<double>(a))};
  if (has_dtype<float>(a)) {
    // Single precision widens to a Double array here, so the float nearest 0.1 is stored as about
    // 0.10000000149. numpy_to_record_flat keeps such elements as Float instead.
    const std::vector<float> f = elements_of<float>(a);
    return ArrayValue{shape_of(a), ArrayData(std::vector<double>(f.begin(), f.end()))};
  }
  if (has_dtype<bool>(a)) {
    std::vector<bool> b;
    b.reserve(static_cast<std::size_t>(a.size()));
    // Reads each element as a byte and tests it against zero. vector<bool> packs its bits, so it
    // is filled by push_back and not by elements_of.
    for_each_element(a, [&](const char* p) { b.push_back(*p != 0); });
    return ArrayValue{shape_of(a), ArrayData(std::move(b))};
  }
  if (has_object_dtype(a)) return string_array(shape_of(a), object_strings(a));
  // The other numeric element types keep their own kind.
  if (has_dtype<std::uint8_t>(a)) return ArrayValue{shape_of(a), ArrayData(elements_of<std::uint8_t>(a))};
  if (has_dtype<std::int16_t>(a)) return ArrayValue{shape_of(a), ArrayData(elements_of<std::int16_t>(a))};
  if (has_dtype<std::uint16_t>(a)) {
    return ArrayValue{shape_of(a), ArrayData(elements_of<std::uint16_t>(a))};
  }
  if (has_dtype<std::uint32_t>(a)) {
    return ArrayValue{shape_of(a), ArrayData(elements_of<std::uint32_t>(a))};
  }
  if (has_dtype<std::complex<float>>(a)) {
    // The copy relies on record::Complex having the same layout as std::complex<float>: the real
    // part, then the imaginary part.
    return ArrayValue{shape_of(a), ArrayData(elements_of<record::Complex>(a))};
  }
  if (has_dtype<std::complex<double>>(a)) {
    return ArrayValue{shape_of(a), ArrayData(elements_of<record::DComplex>(a))};
  }
  // Fixed-width text is a String array.
  if (a.dtype().kind() == 'U') {
    // astype("O") makes an object array with one Python str per element, so NumPy deals with
    // padding and byte order. This has to come before the byte order test below for that reason.
    return string_array(shape_of(a), object_strings(a.attr("astype")("O")));
  }
  // Data in the other byte order are converted to the native one first.
  if (!a.dtype().attr("isnative").cast<bool>()) {
    // The recursion is one level deep: the converted array is native, so it either matches a
    // branch above or reaches the TypeError.
    return ndarray_to_record(a.attr("astype")(a.dtype().attr("newbyteorder")("=")));
  }
  raise(PyErrorKind::Type, "cannot store a NumPy array of dtype " +
                               py::str(a.dtype()).cast<std::string>());
}

// NumPy booleans and complex numbers (scalars and 0-d arrays), which the
// number tests would turn into the integer 1 or drop the imaginary part of.
std::optional<RecordValue> numpy_bool_or_complex(py::handle value) {
  // The numpy.generic type is looked up once and the object is deliberately left allocated, so no
  // static destructor drops a Python reference after the interpreter has shut down.
  static const py::object* const generic =
      new py::object(py::module_::import("numpy").attr("generic"));
  const bool zero_d = is_ndarray(value) && py::reinterpret_borrow<py::array>(value).ndim() == 0;
  // Arrays with one or more axes are turned away here, because a truth value or a complex
  // conversion is meant for a single element.
  if (!zero_d && !py::isinstance(value, *generic)) return std::nullopt;
  const char kind = py::reinterpret_borrow<py::object>(value).attr("dtype").attr("kind").cast<char>();
  if (kind == 'b') {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return RecordValue(truth != 0);
  }
  if (kind == 'c') {
    const Py_complex c = PyComplex_AsCComplex(value.ptr());
    // PyComplex_AsCComplex reports failure as a real part of -1.0, which is also a valid number,
    // so the pending error decides.
    if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return RecordValue(record::DComplex(c.real, c.imag));
  }
  return std::nullopt;
}

// The integer an object converts to through the index protocol, when it
// lies in the signed 64-bit range; none (and no pending error) otherwise.
// Integers beyond that range are left to the later tests, so that they
// become a Double (or the decimal text) and never a truncated Int64.
std::optional<std::int64_t> index_value(py::handle value) {
  // Checked first so that the common non-integers raise nothing.
  if (!PyIndex_Check(value.ptr())) return std::nullopt;
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    // An object may have the index slot and still refuse, as a 0-d float array does. The error is
    // cleared so that the caller can go on to its float test.
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // Overflow is reported through the flag without an exception, whereas -1 with a pending error is
  // a real failure. A plain -1 passes through as a value.
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// Whether the interpreter's float conversion may accept the object: it
// needs a float or an index conversion method.
bool has_float_conversion(PyObject* o) {
  // Types without number methods have a null tp_as_number, so the pointer is tested before its
  // slots.
  const PyNumberMethods* n = Py_TYPE(o)->tp_as_number;
  return n && (n->nb_float || n->nb_index);
}

RecordValue int_value(std::int64_t v) {
  // 2147483647 gives an Int and 2147483648 an Int64. The cast matters because the type of the
  // returned expression selects the kind.
  if (v >= kIntMin && v <= kIntMax) return static_cast<std::int32_t>(v);
  return v;
}

// A dict that holds "shape" and an "array" list that is empty or starts with
// a str or an object array.
bool looks_like_string_array(py::handle dict) {
  const auto d = py::reinterpret_borrow<py::dict>(dict);
  if (!d.contains("shape") || !d.contains("array")) return false;
  PyObject* array = PyDict_GetItemWithError(d.ptr(), py::str("array").ptr());
  // A null result means either an absent key or a failed look-up, and only the pending error tells
  // them apart.
  if (!array) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (!PyList_Check(array)) return false;
  // Tested before the first item is read, since PyList_GET_ITEM does no bounds check.
  if (PyList_GET_SIZE(array) == 0) return true;
  py::handle first = PyList_GET_ITEM(array, 0);
  return PyUnicode_Check(first.ptr()) || has_object_dtype(first);
}

// A dict's items in its iteration order; Python's dict iterator stops with
// RuntimeError when the dict changes size or keys meanwhile.
py::iterator dict_items(py::handle dict) {
  // Calls dict's own items method on the object, so a subclass that overrides items cannot change
  // what is iterated.
  py::object items = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))
                         .attr("items")(dict);
  return py::iter(items);
}

// The items of a sequence that is not a str. `what` names the element type
// of the target for the refusal of a non-sequence.
py::list sequence_items(py::handle value, const char* what) {
  // A str is itself a sequence of one-character strings, so without this test "abc" would be taken
  // as three items.
  if (PyUnicode_Check(value.ptr())) {
    raise(PyErrorKind::Type, std::string("cannot take a str as a sequence of ") + what);
  }
  if (!PySequence_Check(value.ptr())) {
    raise(PyErrorKind::Type, "'" + type_name(value) + "' object cannot be cast as 'Sequence'");
  }
  // Copying into a new list keeps a reference to each item, so Python code run while the items are
  // converted cannot free them.
  py::list items;
  for (py::handle item : py::iter(value)) items.append(item);
  return items;
}

// Converts one entry of a shape to an extent through the index protocol: 3 or a NumPy integer is
// accepted, 3.0 raises TypeError, and values outside 0 to 4294967295 raise an overflow error.
std::uint32_t extent_of(py::handle item) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // The flag gives the sign of an integer beyond 64 bits. With no overflow the value itself is
  // tested, so -1 and -2**70 get the same message.
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    raise(PyErrorKind::Overflow, "number too small to fit in target type");
  }
  if (overflow > 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    raise(PyErrorKind::Overflow, "number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(v);
}

// Looks `key` up in a dict; none when absent, the look-up's error raised.
py::object dict_get(py::handle dict, const char* key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  // The look-up returns a borrowed reference, so one is taken here. A null pointer gives an empty
  // object, which callers test with operator!.
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

// Strict conversion: a str that UTF-8 cannot encode, such as one with a lone surrogate, raises.
// The size is passed on so that embedded null characters are kept.
std::string utf8_of(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// Lenient counterpart of utf8_of: an object that is not a str, or one that cannot be encoded,
// gives none and leaves no pending error. object_strings uses it so that one bad element does not
// stop the array.
std::optional<std::string> utf8_or_none(py::handle str) {
  if (!PyUnicode_Check(str.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The order of the tests decides the result, because many objects satisfy several of them. Objects
// that match nothing are stored as their str() text, so failures come mainly from inside a
// recognised kind, such as a mixed list.
RecordValue pyobject_to_record(py::handle value) {
  PyObject* o = value.ptr();
  // None has no kind of its own here and becomes an empty String, so [None, "a"] converts to a
  // String array.
  if (o == Py_None) return std::string();
  // bool is a subclass of int and would pass the index test below as 0 or 1, so it is taken out
  // first.
  if (Py_TYPE(o) == &PyBool_Type) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
  if (PyUnicode_Check(o)) return utf8_of(value);
  // Arrays of one or more dimensions stay arrays, even of one element.
  if (is_ndarray(value) && py::reinterpret_borrow<py::array>(value).ndim() >= 1) {
    // The dereference holds because is_ndarray was just checked: ndarray_to_record then returns a
    // value or throws.
    return *ndarray_to_record(value);
  }
  if (std::optional<RecordValue> v = numpy_bool_or_complex(value)) return std::move(*v);
  // Covers Python and NumPy integers and 0-d integer arrays, which all come out as Int or Int64
  // according to their size.
  if (std::optional<std::int64_t> i = index_value(value)) return int_value(*i);
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyComplex_Check(o)) {
    return record::DComplex(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o));
  }
  // Takes integers beyond 64 bits, NumPy float scalars and objects with a float method. For
  // example, 2**63 becomes the Double 9223372036854775808.0.
  if (has_float_conversion(o)) {
    const double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return d;
    // A refused conversion is not an error yet. 10**400 is too large for a double, so it falls
    // through to the last line and is stored as its decimal digits.
    PyErr_Clear();
  }
  if (PyDict_Check(o)) {
    RecursionGuard guard;
    if (looks_like_string_array(value)) {
      // The shape test looks only at the first list item, so the full conversion can still fail.
      // The dict is then converted as an ordinary table: a "shape" of [-1] is refused as an extent
      // but is a valid Int array member.
      try {
        return py_to_string_array(value);
      } catch (const py::error_already_set&) {
      } catch (const py::builtin_exception&) {
      }
    }
    return dict_to_table_record(value);
  }
  if (PyList_Check(o)) {
    RecursionGuard guard;
    return list_to_array(value);
  }
  if (PyTuple_Check(o)) {
    RecursionGuard guard;
    // list_to_array reads its argument with the unchecked list macros, so a tuple is copied into a
    // real list first.
    py::list items;
    for (py::handle item : py::reinterpret_borrow<py::tuple>(value)) items.append(item);
    return list_to_array(items);
  }
  // Only 0-d arrays that no scalar test accepted arrive here. np.array("abc") becomes a String
  // array with an empty shape and one string.
  if (std::optional<RecordValue> array = ndarray_to_record(value)) return std::move(*array);
  return utf8_of(py::str(value));
}

// Converts each value through pyobject_to_record, so nested dicts become nested tables. The first
// bad key or value throws and the partly filled record is discarded.
TableRecord dict_to_table_record(py::handle dict) {
  TableRecord record;
  for (py::handle item : dict_items(dict)) {
    // The pair holds references to the key and the value, which keeps both alive if converting the
    // value runs Python code that changes the dict.
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::handle key = pair[0];
    if (!PyUnicode_Check(key.ptr())) raise(PyErrorKind::Type, "keyword names must be strings");
    const std::string name = utf8_of(key);
    record.set(name, pyobject_to_record(pair[1]));
  }
  return record;
}

// Converts the items first and picks the array kind from the resulting kinds, so what counts is
// the record value and not the Python type. The result has one axis; a nested list becomes an
// array value, matches no group below and is refused.
RecordValue list_to_array(py::handle list) {
  std::vector<RecordValue> items;
  // The length is read again at each step: a conversion may shorten the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    // Held for the conversion, which may drop the list's own reference.
    const auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    items.push_back(pyobject_to_record(item));
  }
  std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(items.size())};
  // The test is also true when there are no items. An empty list therefore matches the first group
  // and becomes an Int array of shape {0}.
  auto all = [&](auto pred) {
    for (const RecordValue& v : items) {
      if (!pred(v.kind())) return false;
    }
    return true;
  };
  // Int and Int64 may be mixed. The values are gathered as 64-bit and int_array then settles on
  // one width for all.
  if (all([](ValueKind k) { return k == ValueKind::Int || k == ValueKind::Int64; })) {
    std::vector<std::int64_t> values;
    values.reserve(items.size());
    for (const RecordValue& v : items) {
      values.push_back(v.kind() == ValueKind::Int ? *v.get_if<std::int32_t>()
                                                  : *v.get_if<std::int64_t>());
    }
    return int_array(std::move(shape), std::move(values));
  }
  if (all([](ValueKind k) { return k == ValueKind::Float || k == ValueKind::Double; })) {
    std::vector<double> values;
    values.reserve(items.size());
    for (const RecordValue& v : items) {
      values.push_back(v.kind() == ValueKind::Float ? *v.get_if<float>() : *v.get_if<double>());
    }
    return ArrayValue{std::move(shape), ArrayData(std::move(values))};
  }
  if (all([](ValueKind k) { return k == ValueKind::String; })) {
    std::vector<std::string> values;
    values.reserve(items.size());
    // The items are not used again, so their strings are moved out instead of copied.
    for (RecordValue& v : items) values.push_back(std::move(*v.get_if<std::string>()));
    return string_array(std::move(shape), std::move(values));
  }
  if (all([](ValueKind k) { return k == ValueKind::Bool; })) {
    std::vector<bool> values;
    values.reserve(items.size());
    for (const RecordValue& v : items) values.push_back(*v.get_if<bool>());
    return ArrayValue{std::move(shape), ArrayData(std::move(values))};
  }
  // There is no promotion between groups: [1, 2.5] holds an Int and a Double, and [True, 1] a Bool
  // and an Int, so both end here.
  raise(PyErrorKind::Type, "cannot convert mixed list to a keyword array");
}

// Accepts an object array, whose own shape is used, or a dict with "shape" and "array". The two
// differ in strictness: a non-str element gives "" in the object array but raises TypeError in the
// dict.
RecordValue py_to_string_array(py::handle value) {
  if (has_object_dtype(value)) {
    const auto a = py::reinterpret_borrow<py::array>(value);
    return string_array(shape_of(a), object_strings(a));
  }
  if (!PyDict_Check(value.ptr())) {
    raise(PyErrorKind::Value, "expected a string {shape,array} dict");
  }
  const py::object shape_obj = dict_get(value, "shape");
  if (!shape_obj) raise(PyErrorKind::Value, "missing 'shape'");
  std::vector<std::uint32_t> shape;
  for (py::handle item : sequence_items(shape_obj, "int")) shape.push_back(extent_of(item));
  const py::object array_obj = dict_get(value, "array");
  if (!array_obj) raise(PyErrorKind::Value, "missing 'array'");
  std::vector<std::string> strings;
  for (py::handle item : sequence_items(array_obj, "str")) {
    if (!PyUnicode_Check(item.ptr())) {
      raise(PyErrorKind::Type, "'" + type_name(item) + "' object cannot be cast as 'str'");
    }
    strings.push_back(utf8_of(item));
  }
  return string_array(std::move(shape), std::move(strings));
}

namespace {

// The integer held by an integer kind as a 64-bit two's-complement value
// (unsigned kinds zero-extended, signed ones sign-extended).
std::optional<std::int64_t> integer_of(const RecordValue& v) {
  switch (v.kind()) {
    // Each case dereferences the pointer for exactly the kind just tested. All six types fit in 64
    // signed bits, so the value is preserved: a UInt of 4294967295 stays positive.
    case ValueKind::UChar:
      return *v.get_if<std::uint8_t>();
    case ValueKind::Short:
      return *v.get_if<std::int16_t>();
    case ValueKind::UShort:
      return *v.get_if<std::uint16_t>();
    case ValueKind::Int:
      return *v.get_if<std::int32_t>();
    case ValueKind::UInt:
      return *v.get_if<std::uint32_t>();
    case ValueKind::Int64:
      return *v.get_if<std::int64_t>();
    default:
      return std::nullopt;
  }
}

// Keeps the low bits of v and drops the rest, without a range check: 300 as an unsigned 8-bit
// value is 44, -1 is 255, and 40000 as a signed 16-bit value is -25536.
template <class T>
T low_bits(std::int64_t v) {
  return static_cast<T>(static_cast<std::uint64_t>(v));
}

bool kind_in(ValueKind k, std::initializer_list<ValueKind> kinds) {
  for (ValueKind x : kinds) {
    if (x == k) return true;
  }
  return false;
}

}  // namespace

// Does not refuse anything: a kind that the target's case does not list comes back unchanged. A
// caller that needs the exact kind must therefore check the result.
RecordValue cast_scalar_to(DataType type, const RecordValue& value) {
  const ValueKind k = value.kind();
  const std::optional<std::int64_t> i = integer_of(value);
  using K = ValueKind;
  switch (type) {
    // No kind is converted to Bool, so an Int 1 stays an Int.
    case DataType::Bool:
      return value;
    case DataType::UChar:
      // Each list of integer kinds in this switch must stay within those integer_of handles,
      // because the optional i is dereferenced without a test.
      if (kind_in(k, {K::UChar, K::Short, K::UShort, K::Int, K::Int64})) {
        return low_bits<std::uint8_t>(*i);
      }
      return value;
    case DataType::Short:
      if (kind_in(k, {K::UChar, K::Short, K::UShort, K::Int, K::Int64})) {
        return low_bits<std::int16_t>(*i);
      }
      return value;
    case DataType::UShort:
      if (kind_in(k, {K::UChar, K::Short, K::UShort, K::Int, K::Int64})) {
        return low_bits<std::uint16_t>(*i);
      }
      return value;
    case DataType::Int:
      if (kind_in(k, {K::UChar, K::UShort, K::Short, K::Int, K::Int64})) {
        return low_bits<std::int32_t>(*i);
      }
      return value;
    case DataType::UInt:
      if (kind_in(k, {K::UChar, K::UShort, K::Int, K::UInt, K::Int64})) {
        return low_bits<std::uint32_t>(*i);
      }
      return value;
    case DataType::Int64:
      if (kind_in(k, {K::UChar, K::UShort, K::UInt, K::Short, K::Int, K::Int64})) return *i;
      return value;
    case DataType::Float:
      // A float holds 24 significant bits, so larger integers may be rounded: 16777217 becomes
      // 16777216.
      if (kind_in(k, {K::UChar, K::UShort, K::Int, K::Int64})) return static_cast<float>(*i);
      if (k == K::Float) return value;
      if (k == K::Double) return static_cast<float>(*value.get_if<double>());
      return value;
    case DataType::Double:
      if (kind_in(k, {K::UChar, K::UShort, K::Int, K::Int64})) return static_cast<double>(*i);
      if (k == K::Float) return static_cast<double>(*value.get_if<float>());
      return value;
    case DataType::Complex:
      if (kind_in(k, {K::Int, K::Int64})) return record::Complex(static_cast<float>(*i), 0.0f);
      if (k == K::Float) return record::Complex(*value.get_if<float>(), 0.0f);
      if (k == K::Double) return record::Complex(static_cast<float>(*value.get_if<double>()), 0.0f);
      // Both parts are narrowed to single precision, which may round them. The DComplex case below
      // widens without loss.
      if (k == K::DComplex) {
        const record::DComplex c = *value.get_if<record::DComplex>();
        return record::Complex(static_cast<float>(c.real()), static_cast<float>(c.imag()));
      }
      return value;
    case DataType::DComplex:
      if (kind_in(k, {K::Int, K::Int64})) return record::DComplex(static_cast<double>(*i), 0.0);
      if (k == K::Float) return record::DComplex(*value.get_if<float>(), 0.0);
      if (k == K::Double) return record::DComplex(*value.get_if<double>(), 0.0);
      if (k == K::Complex) {
        const record::Complex c = *value.get_if<record::Complex>();
        return record::DComplex(c.real(), c.imag());
      }
      return value;
    default:
      return value;
  }
}

// Gives one scalar per element and drops the shape. Unlike ndarray_to_record, it keeps Float and
// Int64 elements in their own kind and returns none, without raising, for an element type that is
// not listed.
std::optional<std::vector<RecordValue>> numpy_to_record_flat(py::handle value) {
  if (!is_ndarray(value)) return std::nullopt;
  const auto a = py::reinterpret_borrow<py::array>(value);
  std::vector<RecordValue> out;
  out.reserve(static_cast<std::size_t>(a.size()));
  // The tag passes only a type, since a lambda parameter is the way to select T here; its value is
  // not read. convert turns the copied element into a RecordValue.
  auto take = [&](auto tag, auto convert) {
    using T = decltype(tag);
    for_each_element(a, [&](const char* p) {
      T v;
      std::memcpy(&v, p, sizeof(T));
      out.push_back(convert(v));
    });
  };
  auto same = [](auto v) { return RecordValue(v); };
  if (has_dtype<double>(a)) {
    take(double{}, same);
  } else if (has_dtype<float>(a)) {
    take(float{}, same);
  } else if (has_dtype<std::int64_t>(a)) {
    take(std::int64_t{}, same);
  } else if (has_dtype<std::int32_t>(a)) {
    take(std::int32_t{}, same);
  } else if (has_dtype<std::int16_t>(a)) {
    take(std::int16_t{}, same);
  } else if (has_dtype<std::uint8_t>(a)) {
    take(std::uint8_t{}, same);
  } else if (has_dtype<std::uint16_t>(a)) {
    take(std::uint16_t{}, same);
  } else if (has_dtype<bool>(a)) {
    // Elements are read as bytes because copying a byte other than 0 or 1 into a C++ bool would be
    // undefined. The test against zero then makes a proper Bool.
    take(std::uint8_t{}, [](std::uint8_t b) { return RecordValue(b != 0); });
  } else if (has_dtype<record::DComplex>(a)) {
    take(record::DComplex{}, same);
  } else if (has_dtype<record::Complex>(a)) {
    take(record::Complex{}, same);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace tessaryl::python

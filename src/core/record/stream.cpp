/*
 * Turns records, their descriptions and arrays into object stream bytes and back. Reading is
 * driven by the description: it is decoded first, and its field types then decide how each value
 * is decoded, recursing for nested records. Writing first derives a synced description from the
 * record, then emits that description and the values from the same copy, so the types announced
 * match the bytes that follow. A depth count passed down the recursion bounds nesting in both
 * directions. Scalars being written go through a common number form that fits them to the width of
 * their field.
 */
#include "core/record/stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/checked.hpp"

namespace tessaryl::record {

using objstream::ObjectStreamError;
using objstream::Reader;
using objstream::Writer;

namespace {

constexpr char kTableRecord[] = "TableRecord";
constexpr char kRecordDesc[] = "RecordDesc";
// The record type word every writer of the format stores.
constexpr std::int32_t kWrittenRecordType = 1;

// An array object is named by its element type, in the words the format
// uses for column value types ("Array<double>", "Array<String>" ...).
std::string_view array_object_name(ArrayKind k) {
  // Char arrays are held as UChar data, so there is no name for Char here and such arrays are
  // stored as "Array<uChar>".
  switch (k) {
    case ArrayKind::Bool: return "Array<Bool>";
    case ArrayKind::UChar: return "Array<uChar>";
    case ArrayKind::Short: return "Array<Short>";
    case ArrayKind::UShort: return "Array<uShort>";
    case ArrayKind::Int: return "Array<Int>";
    case ArrayKind::UInt: return "Array<uInt>";
    case ArrayKind::Int64: return "Array<Int64>";
    case ArrayKind::Float: return "Array<float>";
    case ArrayKind::Double: return "Array<double>";
    case ArrayKind::Complex: return "Array<Complex>";
    case ArrayKind::DComplex: return "Array<DComplex>";
    case ArrayKind::String: return "Array<String>";
  }
  return "Array<double>";
}

// The declared shape written for an array field that declares none: any.
const std::vector<std::int64_t> kAnyShape{-1};

RecordError too_deep() {
  return RecordError::msg(fmt::format("record nesting deeper than {} levels", kMaxNesting));
}

// ---------------------------------------------------------------- reading

RecordResult<TableRecord> read_table_record_at(Reader& r, int depth);
RecordResult<RecordDesc> read_record_desc_at(Reader& r, int depth);
RecordResult<std::vector<RecordValue>> read_record_data_at(Reader& r, const RecordDesc& desc,
                                                           int depth);

// The outermost record has depth 0, so depths 0 to kMaxNesting are accepted. The record's own
// description is read at the same depth; a nested record or sub-description adds one.
RecordResult<TableRecord> read_table_record_at(Reader& r, int depth) {
  if (depth > kMaxNesting) return Err(too_deep());
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  if (h.type_name != kTableRecord)
    return Err(RecordError::legacy_keyword_set(std::move(h.type_name)));
  TableRecord rec;
  TRY_ASSIGN(rec.desc, read_record_desc_at(r, depth));
  TRY_ASSIGN(rec.record_type, r.read_i32());
  // Needs rec.desc filled in, because scalar values carry no type or name of their own. It yields
  // exactly one value per field, which lets the loop below use a value's position as the index of
  // its field.
  TRY_ASSIGN(rec.values, read_record_data_at(r, rec.desc, depth));
  // Held as records are built: a Record field describes its value, however
  // the value was stored.
  for (std::size_t i = 0; i < rec.values.size(); ++i)
    if (const TableRecord* nested = rec.values[i].record())
      rec.desc.fields[i].sub_desc = Shared<RecordDesc>(nested->desc);
  return rec;
}

RecordResult<RecordDesc> read_record_desc_at(Reader& r, int depth) {
  if (depth > kMaxNesting) return Err(too_deep());
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object(false, kRecordDesc));
  TRY_ASSIGN(std::int32_t n, r.read_i32());
  RecordDesc desc;
  // Past this test n is positive, so its conversion to an unsigned type below cannot turn a
  // negative count into a huge one.
  if (n < 1) return desc;
  // Each field takes at least a name count and a type code.
  desc.fields.reserve(std::min<std::uint64_t>(n, r.remaining() / 8));
  for (std::int32_t i = 0; i < n; ++i) {
    RecordDescField f;
    TRY_ASSIGN(f.name, r.read_string());
    TRY_ASSIGN(std::int32_t code, r.read_i32());
    TRY_ASSIGN(f.data_type, DataType::from_i32(code));
    if (f.data_type == DataType::Table) {
      TRY_ASSIGN(f.table_desc_name, r.read_string());
    } else if (f.data_type == DataType::Record) {
      // An empty sub-description is kept too: read_record_data_at takes it as the sign that the
      // value is a whole object.
      TRY_ASSIGN(RecordDesc sub, read_record_desc_at(r, depth + 1));
      f.sub_desc = Shared<RecordDesc>(std::move(sub));
    } else if (f.data_type.is_array()) {
      TRY_ASSIGN(f.shape, r.read_iposition());
      // Any shape ([-1], or empty in files of our earlier writers) is held as
      // no declared shape, as records are built.
      if (f.shape->empty() || *f.shape == kAnyShape) f.shape = std::nullopt;
    }
    // Reading a comment from an older description would consume the bytes of the next field as
    // text.
    if (h.version >= 2) {
      TRY_ASSIGN(f.comment, r.read_string());
    }
    desc.fields.push_back(std::move(f));
  }
  return desc;
}

// Reads the values one after another in field order. It does not check `depth` itself, so a caller
// that goes down a level has to check first.
RecordResult<std::vector<RecordValue>> read_record_data_at(Reader& r, const RecordDesc& desc,
                                                           int depth) {
  std::vector<RecordValue> values;
  values.reserve(desc.fields.size());
  for (const RecordDescField& f : desc.fields) {
    if (f.data_type == DataType::Table) {
      TRY_ASSIGN(std::string path, r.read_string());
      values.emplace_back(TableRef{std::move(path)});
    } else if (f.data_type == DataType::Record) {
      if (f.sub_desc && !(*f.sub_desc)->fields.empty()) {
        if (depth + 1 > kMaxNesting) return Err(too_deep());
        // Inline values come without a header or a record type, so the nested record copies its
        // description from the field and leaves record_type at its default.
        TableRecord nested;
        nested.desc = f.sub_desc->get();
        TRY_ASSIGN(nested.values, read_record_data_at(r, nested.desc, depth + 1));
        values.emplace_back(std::move(nested));
      } else {
        TRY_ASSIGN(TableRecord nested, read_table_record_at(r, depth + 1));
        values.emplace_back(std::move(nested));
      }
    } else if (f.data_type.is_array()) {
      // The element type comes from the field, not from the name in the array's header.
      const auto elem = f.data_type.element_type();
      if (!elem) return Err(RecordError::unknown_data_type(data_type_code(f.data_type)));
      TRY_ASSIGN(ArrayValue a, read_array(r, *elem));
      values.emplace_back(std::move(a));
    } else {
      TRY_ASSIGN(RecordValue v, read_scalar_value(r, f.data_type));
      values.push_back(std::move(v));
    }
  }
  return values;
}

// The Truncated error for `count` elements of `width` bytes that do not fit
// in what remains: the first element that runs past the end. A complex pair
// is read as two parts of `part` bytes each.
ObjectStreamError elements_truncated(const Reader& r, std::uint64_t width, std::uint64_t part) {
  // For Complex elements (width 8, part 4) with 30 bytes left at position 100, three whole
  // elements fit, so `at` becomes 124. The 6 bytes left over still hold a real part, so it moves
  // on to 128, where the imaginary part is cut off.
  const std::uint64_t rem = r.remaining();
  std::uint64_t at = r.position() + rem / width * width;
  if (part != width && rem % width >= part) at += part;
  return ObjectStreamError::truncated(part, at, r.len());
}

// Reads `count` elements of `width` bytes and calls `decode` with the first byte of each; `part`
// only serves the truncation error. The size is computed in 64 bits: with a 32-bit count and the
// widths used here, at most 16, it cannot wrap around.
template <class T, class Decode>
RecordResult<std::vector<T>> read_fixed(Reader& r, std::uint32_t count, std::uint64_t width,
                                        std::uint64_t part, Decode decode) {
  // Checked against the remaining bytes before anything is allocated.
  if (static_cast<std::uint64_t>(count) * width > r.remaining())
    return Err(elements_truncated(r, width, part));
  TRY_ASSIGN(auto raw, r.read_bytes(static_cast<std::uint64_t>(count) * width));
  std::vector<T> out(count);
  const std::byte* p = raw.data();
  for (std::uint32_t i = 0; i < count; ++i, p += width) out[i] = decode(p);
  return out;
}

template <class T>
RecordResult<ArrayData> read_numbers(Reader& r, std::uint32_t count) {
  const bool le = r.little_endian();
  TRY_ASSIGN(std::vector<T> v, read_fixed<T>(r, count, sizeof(T), sizeof(T), [le](const std::byte* p) {
    return objstream::load<T>(p, le);
  }));
  return ArrayData(std::move(v));
}

// Each element is two F values, real part first. Passing sizeof(F) as `part` lets a truncation
// error point at the half that is cut off.
template <class F>
RecordResult<ArrayData> read_complex(Reader& r, std::uint32_t count) {
  const bool le = r.little_endian();
  TRY_ASSIGN(std::vector<std::complex<F>> v,
             read_fixed<std::complex<F>>(r, count, 2 * sizeof(F), sizeof(F),
                                         [le](const std::byte* p) {
                                           return std::complex<F>(
                                               objstream::load<F>(p, le),
                                               objstream::load<F>(p + sizeof(F), le));
                                         }));
  return ArrayData(std::move(v));
}

// Chooses the type the elements are held in, Char and UChar both becoming uint8. Fixed-width types
// are checked for their total size up front; strings vary in length, so a short stream shows only
// at the string that runs out.
RecordResult<ArrayData> read_elements(Reader& r, DataType elem, std::uint32_t count) {
  switch (elem) {
    case DataType::Bool: {
      // Eight elements share a byte, rounded up: 10 elements take 17 / 8 = 2 bytes. The count is
      // widened before 7 is added, since a count near 2^32 would otherwise wrap to a tiny size.
      const std::uint64_t nbytes = (static_cast<std::uint64_t>(count) + 7) / 8;
      if (r.remaining() < nbytes) return Err(ObjectStreamError::truncated(1, r.len(), r.len()));
      TRY_ASSIGN(auto raw, r.read_bytes(nbytes));
      std::vector<bool> v(count);
      // Bits count from the lowest: element 10 is bit 2 of byte 1. Spare high bits in the last
      // byte are ignored.
      for (std::uint32_t i = 0; i < count; ++i)
        v[i] = (static_cast<unsigned>(raw[i / 8]) >> (i % 8)) & 1;
      return ArrayData(std::move(v));
    }
    case DataType::Char:
    case DataType::UChar: return read_numbers<std::uint8_t>(r, count);
    case DataType::Short: return read_numbers<std::int16_t>(r, count);
    case DataType::UShort: return read_numbers<std::uint16_t>(r, count);
    case DataType::Int: return read_numbers<std::int32_t>(r, count);
    case DataType::UInt: return read_numbers<std::uint32_t>(r, count);
    case DataType::Int64: return read_numbers<std::int64_t>(r, count);
    case DataType::Float: return read_numbers<float>(r, count);
    case DataType::Double: return read_numbers<double>(r, count);
    case DataType::Complex: return read_complex<float>(r, count);
    case DataType::DComplex: return read_complex<double>(r, count);
    case DataType::String: {
      std::vector<std::string> v;
      // The reservation is bounded by the bytes left, at four per string, so a corrupt count
      // cannot ask for more memory than the stream's length justifies.
      v.reserve(std::min<std::uint64_t>(count, r.remaining() / 4));
      for (std::uint32_t i = 0; i < count; ++i) {
        TRY_ASSIGN(std::string s, r.read_string());
        v.push_back(std::move(s));
      }
      return ArrayData(std::move(v));
    }
    default:
      return Err(RecordError::unknown_data_type(data_type_code(elem)));
  }
}

// ---------------------------------------------------------------- writing

// Nested records are written as whole "TableRecord" objects, each with its
// own description, so a Record field's sub-description is written empty. An
// array field without a declared shape is written as one of any shape.
RecordDesc synced_desc_at(const TableRecord& rec) {
  // Works on a copy, so the record stays unchanged. A field with no value at its position keeps
  // its declared type, and write_values refuses it later.
  RecordDesc d = rec.desc;
  const std::size_t n = rec.size();
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    RecordDescField& f = d.fields[i];
    if (f.data_type == DataType::Record) {
      // An empty sub-description makes read_record_data_at expect a whole object, which is what
      // write_values emits. If the fields were kept, it would look for inline values instead.
      if (i < n && rec.values[i].record()) f.sub_desc = Shared<RecordDesc>(RecordDesc{});
    } else if (f.data_type.is_array()) {
      if (!f.shape || f.shape->empty()) f.shape = kAnyShape;
      const ArrayValue* a = i < n ? rec.values[i].array() : nullptr;
      if (!a) continue;
      // The elements are written by their own kind, so the type written must
      // name that kind for the record to read back (Char arrays are held as
      // UChar data).
      const DataType held = array_data_type(a->data.kind());
      // A field declared as an array of doubles but holding floats is written as an array of
      // floats. ArrayChar over UChar data is the one mismatch left alone: both decode to the same
      // bytes, so the declared type survives a round trip.
      if (!(f.data_type == DataType::ArrayChar && held == DataType::ArrayUChar))
        f.data_type = held;
    }
  }
  return d;
}

RecordResult<void> write_record_desc_at(Writer& w, const RecordDesc& desc, int depth) {
  if (depth > kMaxNesting) return Err(too_deep());
  // Version 2 tells the reader to expect the comment written at the end of each field, so the
  // number and that comment have to change together.
  w.put_object_start(kRecordDesc, 2);
  w.put_i32(static_cast<std::int32_t>(desc.fields.size()));
  for (const RecordDescField& f : desc.fields) {
    w.put_string(f.name);
    w.put_i32(data_type_code(f.data_type));
    if (f.data_type == DataType::Table) {
      w.put_string(f.table_desc_name ? *f.table_desc_name : std::string());
    } else if (f.data_type == DataType::Record) {
      // synced_desc_at supplies a sub-description only where the value is a record, so a Record
      // field that has neither stops here.
      if (!f.sub_desc) return Err(RecordError::msg("missing sub-desc"));
      TRY(write_record_desc_at(w, f.sub_desc->get(), depth + 1));
    } else if (f.data_type.is_array()) {
      // A synced description has a shape by now. One passed straight to write_record_desc may not,
      // and then an empty shape is written, which the reader also takes as none declared.
      w.put_iposition(f.shape ? *f.shape : std::vector<std::int64_t>{});
    }
    w.put_string(f.comment);
  }
  w.put_object_end();
  return ok;
}

RecordResult<void> write_object(Writer& w, const TableRecord& rec, const RecordDesc& d,
                                int depth);

// Writes the values of `rec` as the synced description `d` lays them out.
// Each field takes the value at its own position, so records with repeated
// field names write every field from its own value. Nested records are
// written as whole "TableRecord" objects; `in_nested` marks the values of a
// record written inline, which need a value for every field.
RecordResult<void> write_values(Writer& w, const TableRecord& rec, const RecordDesc& d, int depth,
                                bool in_nested) {
  if (depth > kMaxNesting) return Err(too_deep());
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const RecordDescField& f = d.fields[i];
    // A record may hold fewer values than its description has fields, which leaves `v` null. That
    // fails with either setting of `in_nested`, since each branch below refuses a null value; only
    // the message differs.
    const RecordValue* v = i < rec.values.size() ? &rec.values[i] : nullptr;
    if (!v && in_nested) return Err(RecordError::msg("missing nested value"));
    if (f.data_type == DataType::Record) {
      const TableRecord* nested = v ? v->record() : nullptr;
      if (!nested) return Err(RecordError::msg("missing record value"));
      if (depth + 1 > kMaxNesting) return Err(too_deep());
      // The nested record is synced here because synced_desc_at handles a single level and does
      // not descend.
      TRY(write_object(w, *nested, synced_desc_at(*nested), depth + 1));
    } else if (f.data_type.is_array()) {
      const ArrayValue* a = v ? v->array() : nullptr;
      if (!a) return Err(RecordError::msg(fmt::format("missing array value for {}", f.name)));
      write_array_value(w, a->shape, a->data);
    } else {
      if (!v) return Err(RecordError::msg("missing field value"));
      TRY(write_scalar_value(w, f.data_type, *v));
    }
  }
  return ok;
}

// `d` has to be the synced description of `rec`. With the plain rec.desc, an array's declared type
// could differ from the elements written for it.
RecordResult<void> write_object(Writer& w, const TableRecord& rec, const RecordDesc& d,
                                int depth) {
  if (depth > kMaxNesting) return Err(too_deep());
  w.put_object_start(kTableRecord, 1);
  TRY(write_record_desc_at(w, d, depth));
  // The record's own record_type is not consulted, so a record of type 0 reads back as type 1.
  w.put_i32(kWrittenRecordType);
  TRY(write_values(w, rec, d, depth, false));
  w.put_object_end();
  return ok;
}

// A value as a number: integers as int64, floating values as double.
struct Number {
  // Selects the member that counts: f when true, i when false. Keeping integers apart spares int64
  // values beyond 2^53 the rounding a double would bring.
  bool is_float = false;
  std::int64_t i = 0;
  double f = 0;
};

// Strings, table references, records, arrays and complex values give no number; callers handle
// those themselves or report an error.
std::optional<Number> number_of(const RecordValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Number> {
        using X = std::decay_t<decltype(x)>;
        // bool is an integral type as well, so it takes the second branch and becomes 0 or 1.
        if constexpr (std::is_same_v<X, float> || std::is_same_v<X, double>)
          return Number{true, 0, static_cast<double>(x)};
        else if constexpr (std::is_integral_v<X>)
          return Number{false, static_cast<std::int64_t>(x), 0};
        else
          return std::nullopt;
      },
      v.storage());
}

// Converts with saturation at the limits of I; NaN gives 0.
template <class I>
I saturate(const Number& n) {
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  // NaN fails every ordering comparison, so it needs its own test. The limits are checked before
  // the cast because converting an out-of-range floating value to an integer is undefined. For
  // uint8, 300.7 gives 255, -3.0 gives 0 and 12.9 gives 12.
  if (n.is_float) {
    if (std::isnan(n.f)) return 0;
    if (n.f <= static_cast<double>(lo)) return lo;
    // The int64 maximum becomes 2^63 when rounded to a double, so with >= whatever passes this
    // line is below 2^63 and fits the cast.
    if (n.f >= static_cast<double>(hi)) return hi;
    return static_cast<I>(n.f);
  }
  if constexpr (std::is_signed_v<I>) {
    return static_cast<I>(std::clamp<std::int64_t>(n.i, lo, hi));
  } else {
    // Has to come before the cast to uint64, where -5 would turn into a huge number and saturate
    // to the maximum instead of 0.
    if (n.i < 0) return 0;
    return static_cast<I>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n.i), hi));
  }
}

double as_double(const Number& n) { return n.is_float ? n.f : static_cast<double>(n.i); }

RecordError cannot_convert(const RecordValue& v, DataType target) {
  return RecordError::msg(fmt::format("cannot write a {} value as {}", value_kind_name(v.kind()),
                                      target.name()));
}

}  // namespace

RecordResult<TableRecord> read_table_record(Reader& r) { return read_table_record_at(r, 0); }

RecordResult<RecordDesc> read_record_desc(Reader& r) { return read_record_desc_at(r, 0); }

// `desc` has to match the way the values were stored. For bytes from write_record_data_values that
// is synced_desc(rec): under rec.desc itself, a Record field whose sub-description has fields
// would be read as inline values.
RecordResult<std::vector<RecordValue>> read_record_data(Reader& r, const RecordDesc& desc) {
  return read_record_data_at(r, desc, 0);
}

// Table, Record and array types end in the default branch; read_record_data_at deals with those
// before it calls here.
RecordResult<RecordValue> read_scalar_value(Reader& r, DataType type) {
  switch (type) {
    case DataType::Bool: {
      TRY_ASSIGN(bool v, r.read_bool());
      return RecordValue(v);
    }
    case DataType::Char:
    case DataType::UChar: {
      TRY_ASSIGN(std::uint8_t v, r.read_u8());
      return RecordValue(v);
    }
    case DataType::Short: {
      TRY_ASSIGN(std::int16_t v, r.read_i16());
      return RecordValue(v);
    }
    case DataType::UShort: {
      TRY_ASSIGN(std::uint16_t v, r.read_u16());
      return RecordValue(v);
    }
    case DataType::Int: {
      TRY_ASSIGN(std::int32_t v, r.read_i32());
      return RecordValue(v);
    }
    case DataType::UInt: {
      TRY_ASSIGN(std::uint32_t v, r.read_u32());
      return RecordValue(v);
    }
    case DataType::Int64: {
      TRY_ASSIGN(std::int64_t v, r.read_i64());
      return RecordValue(v);
    }
    case DataType::Float: {
      TRY_ASSIGN(float v, r.read_f32());
      return RecordValue(v);
    }
    case DataType::Double: {
      TRY_ASSIGN(double v, r.read_f64());
      return RecordValue(v);
    }
    case DataType::Complex: {
      // Separate statements fix the order of the two reads. As arguments of one call, their order
      // of evaluation would be unspecified.
      TRY_ASSIGN(float re, r.read_f32());
      TRY_ASSIGN(float im, r.read_f32());
      return RecordValue(Complex(re, im));
    }
    case DataType::DComplex: {
      TRY_ASSIGN(double re, r.read_f64());
      TRY_ASSIGN(double im, r.read_f64());
      return RecordValue(DComplex(re, im));
    }
    case DataType::String: {
      TRY_ASSIGN(std::string s, r.read_string());
      return RecordValue(std::move(s));
    }
    default:
      return Err(RecordError::unknown_data_type(data_type_code(type)));
  }
}

RecordResult<ArrayValue> read_array(Reader& r, DataType element_type) {
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  // rfind with start position 0 can match only at the front, so this tests a prefix. The rest of
  // the name is not compared with `element_type`, which alone decides how the elements are
  // decoded.
  if (h.type_name.rfind("Array", 0) != 0)
    return Err(ObjectStreamError::unexpected_type(h.body_pos, "Array<...>", h.type_name));
  TRY_ASSIGN(std::uint32_t ndim, r.read_u32());
  ArrayValue a;
  // Each extent takes four bytes, so the reservation stays within what the stream can hold,
  // whatever ndim claims.
  a.shape.reserve(std::min<std::uint64_t>(ndim, r.remaining() / 4));
  for (std::uint32_t i = 0; i < ndim; ++i) {
    TRY_ASSIGN(std::int32_t e, r.read_i32());
    a.shape.push_back(static_cast<std::uint32_t>(e));
  }
  // With ndim 3 this passes over 12 bytes. Without it the first origin would be taken for the
  // element count.
  if (h.version <= 2) TRY(r.skip(static_cast<std::uint64_t>(ndim) * 4));  // origins
  TRY_ASSIGN(std::uint32_t count, r.read_u32());
  TRY_ASSIGN(a.data, read_elements(r, element_type, count));
  return a;
}

RecordDesc synced_desc(const TableRecord& rec) { return synced_desc_at(rec); }

RecordResult<void> write_table_record(Writer& w, const TableRecord& rec) {
  return write_object(w, rec, synced_desc_at(rec), 0);
}

// Takes the description as given, without syncing it; to describe the stored values of a record,
// pass its synced_desc.
RecordResult<void> write_record_desc(Writer& w, const RecordDesc& desc) {
  return write_record_desc_at(w, desc, 0);
}

RecordResult<void> write_record_data_values(Writer& w, const TableRecord& rec) {
  return write_values(w, rec, synced_desc_at(rec), 0, true);
}

void write_array_value(Writer& w, const std::vector<std::uint32_t>& shape, const ArrayData& data) {
  // Version 3 has no origins, so the count follows the extents directly; a version of 2 or below
  // would make read_array skip bytes that are not there.
  w.put_object_start(array_object_name(data.kind()), 3);
  w.put_u32(static_cast<std::uint32_t>(shape.size()));
  for (std::uint32_t e : shape) w.put_i32(static_cast<std::int32_t>(e));
  w.put_u32(static_cast<std::uint32_t>(data.size()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<bool>>) {
          // The bytes start at zero and only true elements set a bit. Ten elements give 2 bytes,
          // with element 9 at bit 1 of the second and bits 2 to 7 left zero.
          std::vector<std::byte> packed((v.size() + 7) / 8);
          for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i]) packed[i / 8] |= static_cast<std::byte>(1u << (i % 8));
          w.put_bytes(packed);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          for (const auto& s : v) w.put_string(s);
        } else if constexpr (std::is_same_v<V, std::vector<Complex>> ||
                             std::is_same_v<V, std::vector<DComplex>>) {
          for (const auto& c : v) {
            w.put_num(c.real());
            w.put_num(c.imag());
          }
        } else {
          for (auto x : v) w.put_num(x);
        }
      },
      data.items);
  w.put_object_end();
}

// How a value is narrowed depends on its kind: some integer kinds keep their low bits, the rest
// saturate. `num` is empty for anything that is not a real number, and such a value fails unless
// its branch handles it separately.
RecordResult<void> write_scalar_value(Writer& w, DataType target, const RecordValue& value) {
  const ValueKind k = value.kind();
  const auto num = number_of(value);
  switch (target) {
    case DataType::Bool:
      if (const bool* b = value.get_if<bool>()) {
        w.put_bool(*b);
      } else if (num) {
        // Any nonzero number is true, 0.5 included. NaN compares unequal to 0, so it is written as
        // true as well.
        w.put_bool(num->is_float ? num->f != 0 : num->i != 0);
      } else {
        return Err(cannot_convert(value, target));
      }
      return ok;
    case DataType::Char:
    case DataType::UChar:
      // An Int of 300 keeps its low 8 bits, 300 - 256 = 44, while a UShort or Int64 of 300
      // saturates to 255. The first branch uses `num` without a test because both kinds are
      // integers.
      if (k == ValueKind::Short || k == ValueKind::Int)
        w.put_u8(static_cast<std::uint8_t>(num->i));  // low 8 bits
      else if (num)
        w.put_u8(saturate<std::uint8_t>(*num));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::Short:
      // A UShort of 40000 becomes 40000 - 65536 = -25536, while an Int64 of 40000 saturates to
      // 32767.
      if (k == ValueKind::UShort || k == ValueKind::Int)
        w.put_i16(static_cast<std::int16_t>(static_cast<std::uint16_t>(num->i)));  // low 16 bits
      else if (num)
        w.put_i16(saturate<std::int16_t>(*num));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::UShort:
      // An Int of -1 becomes 65535, while an Int64 of -1 saturates to 0.
      if (k == ValueKind::Short || k == ValueKind::Int || k == ValueKind::UInt)
        w.put_u16(static_cast<std::uint16_t>(num->i));  // low 16 bits
      else if (num)
        w.put_u16(saturate<std::uint16_t>(*num));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::Int:
      // No kind keeps its bits here: a UInt of 3000000000 saturates to 2147483647.
      if (num)
        w.put_i32(saturate<std::int32_t>(*num));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::UInt:
      // An Int of -1 becomes 4294967295, while an Int64 of -1 or a double of -1.0 becomes 0.
      if (k == ValueKind::Int)
        w.put_u32(static_cast<std::uint32_t>(num->i));  // its 32 bits
      else if (num)
        w.put_u32(saturate<std::uint32_t>(*num));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::Int64:
      if (num)
        w.put_i64(saturate<std::int64_t>(*num));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::Float:
      // A complex value has no Number, so it is refused here and for Double rather than losing its
      // imaginary part.
      if (num)
        w.put_f32(static_cast<float>(as_double(*num)));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::Double:
      if (num)
        w.put_f64(as_double(*num));
      else
        return Err(cannot_convert(value, target));
      return ok;
    case DataType::Complex:
    case DataType::DComplex: {
      DComplex c;
      // Both complex widths pass through DComplex, which holds a Complex exactly. A real number
      // gets a zero imaginary part, so 5 is written as the pair 5, 0.
      if (const auto* x = value.get_if<Complex>())
        c = DComplex(x->real(), x->imag());
      else if (const auto* y = value.get_if<DComplex>())
        c = *y;
      else if (num)
        c = DComplex(as_double(*num), 0);
      else
        return Err(cannot_convert(value, target));
      if (target == DataType::Complex) {
        w.put_f32(static_cast<float>(c.real()));
        w.put_f32(static_cast<float>(c.imag()));
      } else {
        w.put_f64(c.real());
        w.put_f64(c.imag());
      }
      return ok;
    }
    case DataType::String:
    case DataType::Table:
      // Strings and table references are interchangeable here: a reference goes into a String
      // field as its path, and a string into a Table field unchanged. Numbers are not formatted as
      // text but refused.
      if (const std::string* s = value.string())
        w.put_string(*s);
      else if (const TableRef* t = value.table())
        w.put_string(t->path);
      else
        return Err(cannot_convert(value, target));
      return ok;
    default:
      return ok;  // not a scalar type: nothing is written
  }
}

}  // namespace tessaryl::record

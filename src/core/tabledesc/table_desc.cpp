#include "core/tabledesc/table_desc.hpp"

#include <string>

#include "core/record/stream.hpp"

namespace tessaryl::tabledesc {

using record::DataType;

namespace {

constexpr std::string_view kTableDescType = "TableDesc";
constexpr std::uint32_t kTableDescVersion = 2;

constexpr std::string_view kScalarClass = "ScalarColumnDesc<";
constexpr std::string_view kArrayClass = "ArrayColumnDesc<";
constexpr std::string_view kRecordClass = "ScalarRecordColumnDesc";
constexpr std::size_t kTypeWordWidth = 8;

// The form a class name announces; the data type comes from the code alone.
enum class ClassForm { Scalar, Array, Record };

// By prefix; whatever follows it (type word, ">") is ignored.
std::optional<ClassForm> classify(std::string_view name) {
  if (name.starts_with(kScalarClass)) return ClassForm::Scalar;
  if (name.starts_with(kRecordClass)) return ClassForm::Record;
  if (name.starts_with(kArrayClass)) return ClassForm::Array;
  return std::nullopt;
}

std::string_view type_word(DataType t) {
  switch (t) {
    case DataType::Bool:
      return "Bool";
    case DataType::Char:
    case DataType::UChar:
      return "uChar";
    case DataType::Short:
      return "Short";
    case DataType::UShort:
      return "uShort";
    case DataType::Int:
      return "Int";
    case DataType::UInt:
      return "uInt";
    case DataType::Float:
      return "float";
    case DataType::Double:
      return "double";
    case DataType::Complex:
      return "Complex";
    case DataType::DComplex:
      return "DComplex";
    case DataType::String:
      return "String";
    case DataType::Int64:
      return "Int64";
    default:
      return "Other";
  }
}

// A record column always gets the record class, whatever its type code: the
// reader decides the kind (and so the payload that follows) from the class.
std::string class_name(const ColumnDesc& col) {
  if (col.kind.is_record() || (!col.kind.is_array() && col.data_type == DataType::Record))
    return std::string(kRecordClass);
  std::string name(col.kind.is_array() ? kArrayClass : kScalarClass);
  const std::string_view word = type_word(col.data_type);
  name += word;
  name.append(kTypeWordWidth - word.size(), ' ');
  return name;
}

// Array types other than ArrayInt64 (and Other, Quantity, ArrayQuantity)
// are all stored as the code of ArrayBool.
std::int32_t written_code(DataType t) {
  const std::int32_t code = record::data_type_code(t);
  if (code <= DataType::Table || t == DataType::Record || t == DataType::Int64 ||
      t == DataType::ArrayInt64)
    return code;
  return DataType::ArrayBool;
}

// Every writer of the format gives scalar and record columns 0 dimensions;
// array columns keep theirs (-1 when not given).
std::int32_t written_ndim(const ColumnDesc& col) { return col.kind.is_array() ? col.ndim : 0; }

}  // namespace

Result<TableDesc, TableDescError> parse_table_desc(objstream::Reader& r) {
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  if (h.type_name != kTableDescType)
    return Err(
        TableDescError::unexpected_object(std::move(h.type_name), std::string(kTableDescType)));
  TableDesc d;
  TRY_ASSIGN(d.name, r.read_string());
  TRY_ASSIGN(d.version, r.read_string());
  TRY_ASSIGN(d.comment, r.read_string());
  TRY_ASSIGN(d.keywords, record::read_table_record(r));
  if (h.version != 1) {
    TRY_ASSIGN(d.private_keywords, record::read_table_record(r));
  }
  TRY_ASSIGN(std::uint32_t ncol, r.read_u32());
  // No reservation from the count: a damaged count runs out of data first.
  for (std::uint32_t i = 0; i < ncol; ++i) {
    TRY_ASSIGN(ColumnDesc c, parse_column_desc(r));
    d.columns.push_back(std::move(c));
  }
  return d;
}

Result<ColumnDesc, TableDescError> parse_column_desc(objstream::Reader& r) {
  TRY(r.skip(4));
  TRY_ASSIGN(std::string cls, r.read_string());
  const std::optional<ClassForm> form = classify(cls);
  if (!form) return Err(TableDescError::unknown_column_class(std::move(cls)));
  TRY(r.skip(4));

  ColumnDesc c;
  TRY_ASSIGN(c.name, r.read_string());
  TRY_ASSIGN(c.comment, r.read_string());
  TRY_ASSIGN(c.dm_type, r.read_string());
  TRY_ASSIGN(c.dm_group, r.read_string());
  TRY_ASSIGN(std::int32_t code, r.read_i32());
  TRY_ASSIGN(c.data_type, DataType::from_i32(code));
  TRY_ASSIGN(c.option, r.read_i32());
  TRY_ASSIGN(c.ndim, r.read_i32());
  if (*form == ClassForm::Array) {
    TRY_ASSIGN(c.shape, r.read_iposition());
  }
  TRY_ASSIGN(c.maxlen, r.read_i32());
  TRY_ASSIGN(c.keywords, record::read_table_record(r));

  TRY(r.skip(4));
  switch (*form) {
    case ClassForm::Record:
      c.kind = ColumnKind::record();
      break;
    case ClassForm::Scalar: {
      TRY_ASSIGN(record::RecordValue v, record::read_scalar_value(r, c.data_type));
      c.kind = ColumnKind::scalar(std::move(v));
      break;
    }
    case ClassForm::Array:
      TRY(r.read_bool());
      c.kind = ColumnKind::array();
      break;
  }
  // Older files of ours stored -1 for scalar columns; both read as written now.
  c.ndim = written_ndim(c);
  return c;
}

Result<void, TableDescError> write_table_desc(objstream::Writer& w, const TableDesc& desc) {
  w.put_object_start(kTableDescType, kTableDescVersion);
  w.put_string(desc.name);
  w.put_string(desc.version);
  w.put_string(desc.comment);
  TRY(record::write_table_record(w, desc.keywords));
  TRY(record::write_table_record(w, desc.private_keywords));
  w.put_u32(static_cast<std::uint32_t>(desc.columns.size()));
  for (const ColumnDesc& c : desc.columns) TRY(write_column_desc(w, c));
  w.put_object_end();
  return ok;
}

Result<void, TableDescError> write_column_desc(objstream::Writer& w, const ColumnDesc& col) {
  w.put_u32(1);
  w.put_string(class_name(col));
  w.put_u32(1);
  w.put_string(col.name);
  w.put_string(col.comment);
  w.put_string(col.dm_type);
  w.put_string(col.dm_group);
  w.put_i32(written_code(col.data_type));
  w.put_i32(col.option);
  w.put_i32(written_ndim(col));
  if (col.kind.is_array()) {
    static const std::vector<std::int64_t> kNoShape;
    w.put_iposition(col.shape ? *col.shape : kNoShape);
  }
  w.put_i32(col.maxlen);
  TRY(record::write_table_record(w, col.keywords));
  w.put_u32(1);
  switch (col.kind.tag()) {
    case ColumnKind::Tag::Scalar:
      TRY(record::write_scalar_value(w, col.data_type, col.kind.default_value()));
      break;
    case ColumnKind::Tag::Array:
      w.put_u8(0);
      break;
    case ColumnKind::Tag::Record:
      break;
  }
  return ok;
}

namespace {

// `value` written to the object stream and read back; as it was when either
// step fails.
template <class T, class Write, class Parse>
T through_stream(T value, Write write, Parse parse) {
  objstream::Writer w;
  if (!write(w, value)) return value;
  objstream::Reader r(w.buffer());
  auto back = parse(r);
  return back ? std::move(back).value() : value;
}

// An array column given a shape keeps every cell in it: the FixedShape
// option says so, as other writers store it and as readers that go by the
// option expect.
void mark_fixed_shape(ColumnDesc& col) {
  if (col.kind.is_array() && col.shape && !col.shape->empty()) col.option |= kOptionFixedShape;
}

}  // namespace

TableDesc stored_form(TableDesc desc) {
  for (ColumnDesc& col : desc.columns) mark_fixed_shape(col);
  return through_stream(std::move(desc), write_table_desc,
                        [](objstream::Reader& r) { return parse_table_desc(r); });
}

bool same_cell_layout(const ColumnDesc& a, const ColumnDesc& b) {
  return a.name == b.name && same_cell_layout_renamed(a, b);
}

bool same_cell_layout_renamed(const ColumnDesc& a, const ColumnDesc& b) {
  return a.data_type == b.data_type && a.dm_type == b.dm_type && a.dm_group == b.dm_group &&
         a.kind.tag() == b.kind.tag() && a.shape == b.shape && a.option == b.option &&
         a.ndim == b.ndim && a.maxlen == b.maxlen;
}

ColumnDesc stored_form(ColumnDesc col) {
  mark_fixed_shape(col);
  return through_stream(std::move(col), write_column_desc,
                        [](objstream::Reader& r) { return parse_column_desc(r); });
}

}  // namespace tessaryl::tabledesc

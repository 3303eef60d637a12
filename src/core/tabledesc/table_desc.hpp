// Table descriptions: TableDesc (table texts, keywords and the ordered column
// descriptions) and ColumnDesc, with their object-stream form as stored in
// table.dat. Plain values; copies are deep. Not synchronised.
//
// "TableDesc" object (nested, no magic; written as version 2), numbers in
// the stream's byte order:
//   string name, string version, string comment,
//   "TableRecord" table keywords,
//   "TableRecord" private keywords (absent when the version is 1),
//   uint32 column count, then per column (no object header of its own):
//     uint32 1 (not checked on read)
//     string class name: "ScalarColumnDesc<" + type word, "ArrayColumnDesc<" +
//            type word or "ScalarRecordColumnDesc"; the type word is padded
//            with blanks to 8 characters and never read back
//     uint32 1 (not checked on read)
//     string name, comment, data-manager type, data-manager group
//     int32  data type code (array types other than ArrayInt64 written as 13)
//     int32  option, int32 ndim (0 for scalar and record columns, however
//            held or stored)
//     "IPosition" shape (array columns only; count 0 when there is none)
//     int32  maxlen
//     "TableRecord" column keywords
//     uint32 1 (not checked on read)
//     scalar: the default value at the column type's width;
//     array: one byte 0; record: nothing
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/objstream/reader.hpp"
#include "core/objstream/writer.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/error.hpp"

namespace tessaryl::tabledesc {

// A column is scalar (with the value its cells have until written), array or
// record.
class ColumnKind {
 public:
  enum class Tag : std::uint8_t { Scalar, Array, Record };

  static ColumnKind scalar(record::RecordValue default_value) {
    return ColumnKind(Tag::Scalar, std::move(default_value));
  }
  static ColumnKind array() { return ColumnKind(Tag::Array, {}); }
  static ColumnKind record() { return ColumnKind(Tag::Record, {}); }

  Tag tag() const { return tag_; }
  bool is_scalar() const { return tag_ == Tag::Scalar; }
  bool is_array() const { return tag_ == Tag::Array; }
  bool is_record() const { return tag_ == Tag::Record; }
  // The default of a scalar column; Bool false for the other kinds.
  const record::RecordValue& default_value() const { return default_; }

  bool operator==(const ColumnKind&) const = default;

 private:
  ColumnKind(Tag tag, record::RecordValue v) : tag_(tag), default_(std::move(v)) {}

  Tag tag_;
  record::RecordValue default_;
};

// The option bit of a column whose cells all have the shape it gives.
inline constexpr std::int32_t kOptionFixedShape = 4;

struct ColumnDesc {
  std::string name;
  std::string comment;
  std::string dm_type;
  std::string dm_group;
  record::TableRecord keywords;
  // Fixed cell shape in file order (first axis fastest). Always present for
  // array columns read from a file; from a dict only when it gave one.
  std::optional<std::vector<std::int64_t>> shape;
  ColumnKind kind = ColumnKind::scalar(record::RecordValue());
  std::int32_t option = 0;
  std::int32_t ndim = -1;  // -1: not given; 0 for scalar and record columns read back
  std::int32_t maxlen = 0;
  // The column's type; for array columns the element type.
  record::DataType data_type = record::DataType::Bool;

  bool operator==(const ColumnDesc&) const = default;
};

struct TableDesc {
  std::string name;
  std::string version;
  std::string comment;
  record::TableRecord keywords;
  record::TableRecord private_keywords;
  std::vector<ColumnDesc> columns;  // table column order

  // Builds a description from a descriptor dict: column name to column
  // dict, plus "_keywords_" and "_private_keywords_". Texts stay empty.
  // Keyword records are taken as they are, so their values keep their types
  // (arrays stay arrays).
  static Result<TableDesc, TableDescError> from_desc_record(record::TableRecord dict);
  // The same for a descriptor dict given as JSON text.
  static Result<TableDesc, TableDescError> from_desc_json(std::string_view text);

  bool operator==(const TableDesc&) const = default;
};

// The description as it reads back once written, as a new table stores it:
// every array column with a shape (empty when none was given), the
// FixedShape option (4) set on each that has a non-empty one, scalar and
// record columns without one,
// scalar defaults and keyword records as the stream gives them back. A
// description kept for a table that is to be written is held in this form,
// so that it compares equal to the one its table.dat gives back. Unchanged
// when it cannot be written or read back.
TableDesc stored_form(TableDesc desc);
ColumnDesc stored_form(ColumnDesc col);

// Whether two column descriptions lay cells out alike in the same data
// manager binding: name, data type, data-manager type and group, kind,
// shape, options, dimensionality and maximum string length. Keywords and
// comments may differ.
bool same_cell_layout(const ColumnDesc& a, const ColumnDesc& b);
// The same but for the name: a column renamed keeps its cells as they lie.
bool same_cell_layout_renamed(const ColumnDesc& a, const ColumnDesc& b);

// Reads one "TableDesc" object at the reader's position and leaves the reader
// just after its last column description. The object's length word is not
// used.
Result<TableDesc, TableDescError> parse_table_desc(objstream::Reader& r);
// Reads one column description (no object header).
Result<ColumnDesc, TableDescError> parse_column_desc(objstream::Reader& r);

// Writes the "TableDesc" object. Fails when a record or a scalar default
// cannot be written; the writer then holds a partial object.
Result<void, TableDescError> write_table_desc(objstream::Writer& w, const TableDesc& desc);
Result<void, TableDescError> write_column_desc(objstream::Writer& w, const ColumnDesc& col);

}  // namespace tessaryl::tabledesc

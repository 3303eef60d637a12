/*
 * Turns the text of a CREATE TABLE statement into a table directory on disk. The text is tokenized
 * and parsed into a table description and a row count. Each column is then given one default cell,
 * repeated for every row, and the table is written under a temporary name beside the target and
 * moved into place. Parsing and the occupancy check come before any write, so a refused statement
 * leaves nothing behind. The column and literal parsers work on the caller's Parser and advance
 * it, so other statements can use them mid-text.
 */
#include "core/taql/create_table_stmt.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include "core/table/default_cell.hpp"
#include "core/table/staged_dir.hpp"
#include "core/taql/tokenizer.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::taql {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;

struct TypeWord {
  std::string_view word;
  DataType type;
};

// Several spellings map to one type, and "char" means the unsigned UChar. A type added here also
// needs its case in zero_value, whose default branch would otherwise give the column an empty
// string as its default.
constexpr TypeWord kTypes[] = {
    {"b", DataType::Bool},        {"bool", DataType::Bool},      {"boolean", DataType::Bool},
    {"u1", DataType::UChar},      {"char", DataType::UChar},     {"uchar", DataType::UChar},
    {"sh", DataType::Short},      {"i2", DataType::Short},       {"short", DataType::Short},
    {"i", DataType::Int},         {"i4", DataType::Int},         {"int", DataType::Int},
    {"u4", DataType::UInt},       {"uint", DataType::UInt},      {"i8", DataType::Int64},
    {"int64", DataType::Int64},   {"f", DataType::Float},        {"r4", DataType::Float},
    {"float", DataType::Float},   {"d", DataType::Double},       {"r8", DataType::Double},
    {"double", DataType::Double}, {"c", DataType::Complex},      {"c4", DataType::Complex},
    {"cf", DataType::Complex},    {"complex", DataType::Complex}, {"c8", DataType::DComplex},
    {"cd", DataType::DComplex},   {"dcomplex", DataType::DComplex}, {"s", DataType::String},
    {"string", DataType::String},
};

// Compares without regard to case, so "INT" and "int" both give Int; an unknown word gives
// nullopt, which the caller turns into an error.
std::optional<DataType> type_of(std::string_view word) {
  for (const TypeWord& t : kTypes) {
    if (iequals(t.word, word)) return t.type;
  }
  return std::nullopt;
}

// The alternative held by the RecordValue must match the column type, hence the exact-width
// literals: a plain 0 for a Short column would be an Int value. String, the one type of kTypes
// without its own case, takes the default branch.
RecordValue zero_value(DataType t) {
  switch (t) {
    case DataType::Bool:
      return RecordValue(false);
    case DataType::UChar:
      return RecordValue(std::uint8_t{0});
    case DataType::Short:
      return RecordValue(std::int16_t{0});
    case DataType::Int:
      return RecordValue(std::int32_t{0});
    case DataType::UInt:
      return RecordValue(std::uint32_t{0});
    case DataType::Int64:
      return RecordValue(std::int64_t{0});
    case DataType::Float:
      return RecordValue(0.0f);
    case DataType::Double:
      return RecordValue(0.0);
    case DataType::Complex:
      return RecordValue(record::Complex{});
    case DataType::DComplex:
      return RecordValue(record::DComplex{});
    default:
      return RecordValue(std::string());
  }
}

// The token is consumed even when it is refused; `what` serves only the message.
Result<std::int64_t, TaqlError> integer_after(Parser& p, std::string_view what) {
  std::optional<Tok> t = p.next();
  if (t && t->kind == Tok::Kind::Int) return t->i;
  return Err(TaqlError::parse(fmt::format("expected integer {}, found {}", what, debug(t))));
}

// A hidden name beside `target` that no other statement of this process
// uses at the same time.
fs::path temporary_sibling(const fs::path& target) {
  // The process id separates processes and the counter separates calls within one, atomically
  // across threads. Target "data/obs" in process 1234 gives "data/.obs.taql-create-1234-0" first.
  // Staying in the same parent directory lets the finished table be renamed rather than copied.
  static std::atomic<std::uint64_t> counter{0};
  return target.parent_path() / fmt::format(".{}.taql-create-{}-{}", target.filename().string(),
                                            ::getpid(), counter++);
}

TaqlError already_exists(const std::string& path) {
  return TaqlError::eval(fmt::format("CREATE TABLE {}: {} already exists", path, path));
}

}  // namespace

Result<RecordValue, TaqlError> parse_ddl_literal(Parser& p) {
  std::optional<Tok> t = p.next();
  if (t) {
    switch (t->kind) {
      case Tok::Kind::Int:
        // Keeps the low 32 bits: 4294967295 becomes -1 and 4294967296 becomes 0.
        return RecordValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(t->i)));
      case Tok::Kind::Float:
        return RecordValue(t->f);
      case Tok::Kind::Str:
        return RecordValue(t->text);
      case Tok::Kind::Ident:
        // TRUE and FALSE are the only bare words accepted; any other falls through to the error
        // below.
        if (iequals(t->text, "TRUE")) return RecordValue(true);
        if (iequals(t->text, "FALSE")) return RecordValue(false);
        break;
      default:
        break;
    }
  }
  return Err(TaqlError::parse(fmt::format("expected literal, found {}", debug(t))));
}

Result<tabledesc::ColumnDesc, TaqlError> parse_column_spec(Parser& p) {
  tabledesc::ColumnDesc col;
  TRY_ASSIGN(col.name, p.expect_ident());
  TRY_ASSIGN(std::string word, p.expect_ident());
  std::optional<DataType> type = type_of(word);
  if (!type) return Err(TaqlError::eval(fmt::format("unknown DDL type: {}", word)));
  col.data_type = *type;
  col.dm_type = "StandardStMan";
  col.dm_group = "StandardStMan";
  // Records whether the options have their own brackets, since that decides who owns a following
  // "," or "]".
  bool bracketed = false;
  if (p.peek_op("[")) {
    p.next();
    bracketed = true;
  }
  bool has_ndim = false;
  for (;;) {
    const Tok* t = p.peek();
    if (!t) break;
    if (t->kind != Tok::Kind::Ident) {
      // Without option brackets, a "," or "]" belongs to the caller's column list and must stay
      // unread.
      if (!bracketed) break;
      if (t->is_op("]")) {
        p.next();
        break;
      }
      // Inside brackets commas merely separate options and may be left out.
      if (t->is_op(",")) {
        p.next();
        continue;
      }
      break;
    }
    const std::string opt = upper_ascii(t->text);
    if (opt == "NDIM" || opt == "OPTION" || opt == "MAXLEN") {
      p.next();
      TRY(p.expect_op("="));
      TRY_ASSIGN(std::int64_t v, integer_after(p, opt));
      const auto v32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      if (opt == "NDIM") {
        col.ndim = v32;
        // Set by the presence of NDIM, not its value, so NDIM=0 still makes an array column.
        has_ndim = true;
      } else if (opt == "OPTION") {
        col.option = v32;
      } else {
        col.maxlen = v32;
      }
    } else if (opt == "SHAPE") {
      p.next();
      TRY(p.expect_op("="));
      TRY(p.expect_op("["));
      std::vector<std::int64_t> shape;
      for (;;) {
        std::optional<Tok> n = p.next();
        if (!n || n->kind != Tok::Kind::Int) {
          return Err(TaqlError::parse(fmt::format("expected integer in SHAPE, found {}", debug(n))));
        }
        shape.push_back(n->i);
        std::optional<Tok> sep = p.next();
        if (sep && sep->is_op(",")) continue;
        if (sep && sep->is_op("]")) break;
        return Err(TaqlError::parse(fmt::format("expected , or ] in SHAPE, found {}", debug(sep))));
      }
      // The statement lists the axes in the opposite order to the description, so SHAPE=[4,64] is
      // kept as {64,4}. An empty SHAPE=[] never gets here, because the loop demands an integer
      // first.
      col.shape.emplace(shape.rbegin(), shape.rend());
    } else if (opt == "COMMENT") {
      p.next();
      TRY(p.expect_op("="));
      if (std::optional<Tok> c = p.next();
          c && (c->kind == Tok::Kind::Str || c->kind == Tok::Kind::Ident)) {
        col.comment = c->text;
      }
    } else {
      // An unknown word is left unread, so the caller decides whether it may follow; in
      // create_table's column list it is refused as neither "," nor "]".
      break;
    }
  }
  // Decided after the loop because options may come in any order.
  if (has_ndim) {
    col.kind = tabledesc::ColumnKind::array();
  } else {
    col.kind = tabledesc::ColumnKind::scalar(zero_value(col.data_type));
  }
  return col;
}

Result<std::string, TaqlError> create_table(std::string_view text) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek() || p.peek()->kind != Tok::Kind::Ident) TRY(p.expect_ident());
  if (!p.peek_word("CREATE")) return Err(TaqlError::parse("expected CREATE"));
  p.next();
  if (p.peek() && p.peek()->kind != Tok::Kind::Ident) TRY(p.expect_ident());
  if (!p.peek_word("TABLE")) return Err(TaqlError::parse("expected TABLE"));
  p.next();
  if (p.at_end()) return Err(TaqlError::parse("expected table path"));
  TRY_ASSIGN(std::string path, p.parse_table_path());
  if (path.empty()) return Err(TaqlError::parse("expected table path"));

  tabledesc::TableDesc desc;
  // The column list is optional, and without it the table has no columns; an empty "[]" is
  // refused, as a column name must follow the bracket.
  if (p.peek_op("[")) {
    p.next();
    for (;;) {
      TRY_ASSIGN(tabledesc::ColumnDesc col, parse_column_spec(p));
      desc.columns.push_back(std::move(col));
      std::optional<Tok> sep = p.next();
      if (sep && sep->is_op(",")) continue;
      if (sep && sep->is_op("]")) break;
      return Err(
          TaqlError::parse(fmt::format("expected , or ] in column list, found {}", debug(sep))));
    }
  }
  std::uint64_t nrow = 0;
  // Clauses may come in any order and repeat; a later LIMIT or KEYWORDS replaces the earlier one
  // whole, without merging keywords.
  while (p.peek() && p.peek()->kind == Tok::Kind::Ident) {
    if (p.peek_word("KEYWORDS")) {
      p.next();
      record::TableRecord keywords;
      for (;;) {
        TRY_ASSIGN(std::string name, p.expect_ident());
        TRY(p.expect_op("="));
        TRY_ASSIGN(RecordValue v, parse_ddl_literal(p));
        keywords.set(name, std::move(v));
        if (!p.peek_op(",")) break;
        p.next();
      }
      desc.keywords = std::move(keywords);
    } else if (p.peek_word("LIMIT")) {
      p.next();
      std::optional<Tok> t = p.next();
      if (!t || t->kind != Tok::Kind::Int) {
        return Err(TaqlError::parse(fmt::format("expected integer LIMIT, found {}", debug(t))));
      }
      // Clamped before the unsigned cast, which would turn -1 into 18446744073709551615 rows.
      nrow = t->i < 0 ? 0 : static_cast<std::uint64_t>(t->i);
    } else {
      break;
    }
  }
  // A misspelt clause word must not shorten the statement silently.
  TRY(p.expect_end());

  // A trailing slash leaves the path without a filename, so "data/obs/" is reduced to "data/obs";
  // otherwise the temporary directory would be named inside the target instead of beside it.
  fs::path target(path);
  while (target.has_parent_path() && !target.has_filename()) target = target.parent_path();
  std::error_code ec;
  // Nothing or an empty directory is created at; anything else is refused.
  const table::Occupant occupant = table::occupant_of(target);
  if ((occupant != table::Occupant::Nothing && occupant != table::Occupant::EmptyDir) ||
      target == target.root_path()) {
    return Err(already_exists(path));
  }
  // Must precede the default cells, which are computed from the description that is written.
  desc = tabledesc::stored_form(std::move(desc));
  // Every cell starts as its column's default: zeros of the column's own
  // shape for arrays, the zero value for scalars.
  std::vector<std::vector<RecordValue>> values;
  try {
    for (const tabledesc::ColumnDesc& col : desc.columns) {
      auto cell = table::default_cell_value(col);
      if (!cell) {
        return Err(TaqlError::eval(fmt::format("CREATE TABLE {}: column {}: {}", path, col.name,
                                               cell.error().message())));
      }
      // One vector per column, in the order of desc.columns, with all rows held in memory: 3
      // columns and LIMIT 1000 make 3000 values.
      values.emplace_back(nrow, *cell);
    }
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval(fmt::format("CREATE TABLE {}: out of memory for {} rows", path,
                                           nrow)));
  }
  const fs::path tmp = temporary_sibling(target);
  // Clears what an earlier process with the same id may have left under this name; the error code
  // overload keeps a failed removal from throwing.
  fs::remove_all(tmp, ec);
  auto made = table::create_table(tmp, desc, values);
  // The cells are on disk or the build has failed, so their memory is released before the
  // remaining steps.
  values.clear();
  if (!made) {
    fs::remove_all(tmp, ec);
    return Err(TaqlError(table::WriteTableError(made.error())));
  }
  // Into place only while the path is still free or an empty directory:
  // whatever else appeared there meanwhile is never replaced.
  if (auto moved = table::move_into_place(tmp, target, table::Replace::Never); !moved) {
    fs::remove_all(tmp, ec);
    // The target was taken after the first check, so the statement gives the same message as if it
    // had been occupied from the start.
    if (moved.error().code == EEXIST) return Err(already_exists(path));
    return Err(TaqlError::eval(fmt::format("CREATE TABLE {}: {}", path, moved.error().message())));
  }
  return path;
}

}  // namespace tessaryl::taql

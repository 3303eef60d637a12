#include "core/taql/alter_table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "core/table/default_cell.hpp"
#include "core/table/table_dat.hpp"
#include "core/taql/create_table_stmt.hpp"
#include "core/taql/edit_common.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {
namespace {

namespace fs = std::filesystem;

struct AddColumn {
  tabledesc::ColumnDesc column;
};
struct DropColumn {
  std::string name;
};
struct RenameColumn {
  std::string from;
  std::string to;
};
struct SetKeyword {
  std::string name;
  ExprPtr value;
};
struct RemoveKeyword {
  std::string name;
};
using Op = std::variant<AddColumn, DropColumn, RenameColumn, SetKeyword, RemoveKeyword>;

void skip_word(Parser& p, std::string_view word) {
  if (p.peek_word(word)) p.next();
}

Result<std::vector<Op>, TaqlError> parse_ops(Parser& p) {
  std::vector<Op> ops;
  while (p.peek() && p.peek()->kind == Tok::Kind::Ident) {
    const std::string word = upper_ascii(p.peek()->text);
    if (word == "ADD") {
      p.next();
      skip_word(p, "COLUMN");
      TRY_ASSIGN(tabledesc::ColumnDesc col, parse_column_spec(p));
      ops.emplace_back(AddColumn{std::move(col)});
    } else if (word == "DROP") {
      p.next();
      skip_word(p, "COLUMN");
      TRY_ASSIGN(std::string name, p.expect_ident());
      ops.emplace_back(DropColumn{std::move(name)});
    } else if (word == "RENAME") {
      p.next();
      skip_word(p, "COLUMN");
      RenameColumn r;
      TRY_ASSIGN(r.from, p.expect_ident());
      if (p.peek_word("TO")) {
        p.next();
      } else {
        TRY(p.expect_op("="));
      }
      TRY_ASSIGN(r.to, p.expect_ident());
      ops.emplace_back(std::move(r));
    } else if (word == "SET" || word == "CREATE") {
      p.next();
      SetKeyword s;
      TRY_ASSIGN(s.name, p.expect_ident());
      TRY(p.expect_op("="));
      TRY_ASSIGN(s.value, p.parse_or());
      ops.emplace_back(std::move(s));
    } else if (word == "REMOVE" || word == "DELETE") {
      p.next();
      skip_word(p, "KEYWORD");
      TRY_ASSIGN(std::string name, p.expect_ident());
      ops.emplace_back(RemoveKeyword{std::move(name)});
    } else {
      break;
    }
  }
  return ops;
}

// The columns of the edited table, in order, each with the position of the
// column of the table as opened that it is (none for a column added by
// the statement): the flush finds stored cells by the name a column was
// stored under, so where that name does not lead to the right stored column
// the cells are put
// explicitly before the one commit.
using Origins = std::vector<std::optional<std::size_t>>;

// Applies one sub-command to the edit's writable table. Nothing is written:
// a failing sub-command leaves the table on disk as it was.
Result<void, TaqlError> apply_op(table::WritableTable& w, Origins& origins, const Op& op) {
  if (const auto* add = std::get_if<AddColumn>(&op)) {
    if (find_column(w.desc(), add->column.name)) {
      return Err(
          TaqlError::eval(fmt::format("ALTER ADD: column {} already exists", add->column.name)));
    }
    w.addcol(add->column);
    origins.push_back(std::nullopt);
    return ok;
  }
  if (const auto* drop = std::get_if<DropColumn>(&op)) {
    std::optional<std::size_t> c = find_column(w.desc(), drop->name);
    if (!c) return Err(TaqlError::eval(fmt::format("ALTER DROP: no column {}", drop->name)));
    w.removecol(*c);
    origins.erase(origins.begin() + static_cast<std::ptrdiff_t>(*c));
    return ok;
  }
  if (const auto* rename = std::get_if<RenameColumn>(&op)) {
    std::optional<std::size_t> c = find_column(w.desc(), rename->from);
    if (!c) return Err(TaqlError(table::WriteTableError::no_such_column(rename->from)));
    if (rename->to == rename->from) return ok;
    if (find_column(w.desc(), rename->to)) {
      return Err(
          TaqlError::eval(fmt::format("ALTER RENAME: column {} already exists", rename->to)));
    }
    auto renamed = w.renamecol(rename->from, rename->to);
    if (!renamed) return Err(TaqlError(renamed.error()));
    return ok;
  }
  if (const auto* set = std::get_if<SetKeyword>(&op)) {
    TRY_ASSIGN(record::RecordValue v, literal_value(*set->value));
    w.putkeyword(set->name, std::move(v));
    w.set_description_dirty();
    return ok;
  }
  const auto& remove = std::get<RemoveKeyword>(op);
  w.mutable_desc().keywords.remove(remove.name);
  w.set_description_dirty();
  return ok;
}

// The stored column whose cells the flush gives a column of this
// description: the first of the same name, type and kind.
std::optional<std::size_t> stored_match(const table::Table& t, const tabledesc::ColumnDesc& col) {
  const auto& cols = t.desc().columns;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    if (cols[k].name == col.name && cols[k].data_type == col.data_type &&
        cols[k].kind.tag() == col.kind.tag()) {
      return k;
    }
  }
  return std::nullopt;
}

// Puts the cells of every column that its stored name would not bring to
// the right cells: the flush finds a renamed column under the name it was
// stored with, but an added column that meets a stored column of its name
// (dropped or renamed before) gets its default in every row.
Result<void, TaqlError> settle_columns(const table::Table& t, table::WritableTable& w,
                                       const Origins& origins) {
  for (std::size_t i = 0; i < origins.size(); ++i) {
    tabledesc::ColumnDesc col = w.desc().columns[i];
    col.name = w.stored_name(i);
    const std::optional<std::size_t> match = stored_match(t, col);
    if (match == origins[i] || (!origins[i] && !match)) continue;
    std::vector<record::RecordValue> cells;
    if (origins[i]) {
      auto got = t.getcol(*origins[i], 0, t.nrow());
      if (!got) {
        return Err(TaqlError::eval(
            fmt::format("cannot edit table {}: {}", t.name(), got.error().message())));
      }
      cells = std::move(got).value();
    } else {
      auto dflt = table::default_cell_value(col);
      if (!dflt) {
        return Err(TaqlError::eval(
            fmt::format("cannot edit table {}: {}", t.name(), dflt.error().message())));
      }
      cells.assign(w.nrow(), *dflt);
    }
    auto put = w.putcol(i, 0, std::move(cells));
    if (!put) return Err(TaqlError(put.error()));
  }
  return ok;
}

// Why `path` may not be dropped, or nothing when it names a table
// directory: checked with lstat, so a symbolic link is never followed.
std::optional<std::string> not_droppable(const std::string& path) {
  if (path.empty()) return "empty path";
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, not a table";
  if (!S_ISDIR(st.st_mode)) return "not a table directory";
  if (table::absolute_dir(path) == fs::path("/")) return "refusing to remove /";
  const std::string dat = (fs::path(path) / table::kTableDatFile).native();
  struct ::stat dst {};
  if (::lstat(dat.c_str(), &dst) != 0 || !S_ISREG(dst.st_mode)) {
    return "not a table (no table.dat)";
  }
  return std::nullopt;
}

// Removes the table directory `path`: first renamed to a hidden sibling, so
// that a crash midway never leaves a half-removed table under its name.
std::optional<std::string> remove_table(const std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path target(path);
  while (!target.empty() && !target.has_filename()) target = target.parent_path();
  const fs::path gone =
      target.parent_path() /
      fmt::format(".{}.taql-drop-{}-{}", target.filename().string(), ::getpid(), counter++);
  std::error_code ec;
  fs::rename(target, gone, ec);
  if (ec) return ec.message();
  fs::remove_all(gone, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

Result<TaqlTable, TaqlError> run_alter(std::string_view text,
                                       std::span<const table::Table* const> tables,
                                       std::vector<std::string>& written,
                                       const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek_word("ALTER")) return Err(TaqlError::parse("expected ALTER"));
  p.next();
  if (!p.peek_word("TABLE")) return Err(TaqlError::parse("expected TABLE after ALTER"));
  p.next();
  TRY_ASSIGN(TableRef ref, p.parse_table_ref());
  TRY_ASSIGN(std::vector<Op> ops, parse_ops(p));
  if (ops.empty()) {
    return Err(TaqlError::parse("ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands"));
  }
  TRY(p.expect_end());
  // Keyword values are checked before the table is touched.
  for (const Op& op : ops) {
    if (const auto* set = std::get_if<SetKeyword>(&op)) TRY(literal_value(*set->value));
  }

  TRY_ASSIGN(EditTarget target, resolve_edit_target(ref, tables, options));
  // One edit and one commit for all sub-commands, each applied to the
  // table as the ones before it left it: a failing one leaves the table as
  // it was.
  written.insert(written.end(), ops.size(), target.name);
  TRY_ASSIGN(Edit edit, Edit::begin(target.dir, options));
  try {
    table::WritableTable& w = edit.writable();
    Origins origins(w.ncolumns());
    for (std::size_t k = 0; k < origins.size(); ++k) origins[k] = k;
    for (const Op& op : ops) TRY(apply_op(w, origins, op));
    TRY(settle_columns(edit.table(), w, origins));
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory altering the table"));
  }
  TRY(check_opens(options));
  TRY(edit.commit());
  return TaqlTable{};
}

Result<TaqlTable, TaqlError> run_droptable(std::string_view text,
                                           std::vector<std::string>& written) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek_word("DROPTABLE")) return Err(TaqlError::parse("expected DROPTABLE"));
  p.next();
  std::vector<std::string> paths;
  for (;;) {
    TRY_ASSIGN(TableRef ref, p.parse_table_ref());
    if (ref.is_index()) return Err(TaqlError::eval("DROPTABLE requires an on-disk table path"));
    paths.push_back(std::move(ref.path));
    if (!p.peek_op(",")) break;
    p.next();
  }
  TRY(p.expect_end());
  for (const std::string& path : paths) {
    if (std::optional<std::string> why = not_droppable(path)) {
      return Err(TaqlError::eval(fmt::format("DROPTABLE {}: {}", path, *why)));
    }
  }
  for (const std::string& path : paths) {
    written.push_back(path);
    if (std::optional<std::string> why = remove_table(path)) {
      return Err(TaqlError::eval(fmt::format("DROPTABLE {}: {}", path, *why)));
    }
  }
  return TaqlTable{};
}

}  // namespace tessaryl::taql

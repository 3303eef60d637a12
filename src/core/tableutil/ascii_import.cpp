/*
 * Turns a plain text table into a table directory in three stages: read_whole loads the bytes,
 * parse_ascii_table turns them into typed columns, and ascii_table_desc derives the column
 * descriptions. import_ascii runs these in that order before it touches the destination, then
 * fills the new table column by column. While parsing, names and tokens are views into the loaded
 * text, which must therefore outlive the parse; the resulting columns own their data. Column order
 * ties the stages together: index i means the same column in the header, the parsed values and the
 * description.
 */
#include "core/tableutil/ascii_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_set>

#include "core/base/debug_text.hpp"
#include "core/base/huge_pages.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/table/staged_dir.hpp"
#include "core/tabledesc/desc_dict.hpp"
#include "core/tableutil/table_dir.hpp"
#include "core/writable/writable_table.hpp"

namespace fs = std::filesystem;

namespace tessaryl::tableutil {
namespace {

// Length of the white-space character at s[i], 0 when there is none there.
// ASCII first; beyond it the Unicode White_Space characters.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  char32_t cp = 0;
  const std::size_t n = utf8::decode(s, i, cp);
  // split_tokens moves through a token one byte at a time, so i can sit inside a multi-byte
  // character; a zero length from the decoder counts as "no space here".
  if (n == 0) return 0;
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                     cp == 0x3000;
  return space ? n : 0;
}

// Splits a line at runs of white space.
void split_tokens(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    // A token starts only where no space was found, so the inner loop takes at least one byte and
    // no empty token is ever stored. The space that ends a token is skipped by its full length on
    // the next turn.
    std::size_t n = space_at(line, i);
    if (n > 0) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && (n = space_at(line, i)) == 0) ++i;
    out.push_back(line.substr(start, i - start));
  }
}

std::optional<double> parse_double(std::string_view t) {
  std::string_view body = t;
  // from_chars refuses a leading "+", so one is stripped here. The sign check after it stops "+-1"
  // from passing as -1; a lone "+" is refused too.
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  }
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // Tested before the range error, because from_chars also sets ptr past the number when it is out
  // of range: "1e999x" is refused here, while "1e999" goes on to strtod. It also turns away
  // trailing text such as "1.5abc".
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range: what strtod gives (infinity or a zero).
    const std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// Whole-token parse: "+5" gives 5, while "+-5", "3.0" and "2147483648" give nothing, the last
// because it exceeds 32 bits and is not wrapped.
std::optional<std::int32_t> parse_int(std::string_view t) {
  std::string_view body = t;
  if (body.starts_with('+')) body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (body.front() == '-' && t.front() == '+')) {
    return std::nullopt;
  }
  std::int32_t v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

// Used both in error messages and as the valueType of a column description, so changing a word
// changes the tables written. The default stands for S, as parse_ascii_table lets no other letter
// through.
const char* type_word(char letter) {
  switch (letter) {
    case 'D': return "double";
    case 'R': return "float";
    case 'I': return "int";
    case 'X': return "dcomplex";
    default: return "string";
  }
}

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) & 0x80) return false;
  }
  return true;
}

// One line of the text and its number counted from 1.
struct Line {
  std::string_view text;
  std::uint64_t number = 0;
};

// Hands out the non-blank lines in order.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  std::optional<Line> next(std::vector<std::string_view>& tokens) {
    while (!done_) {
      // A text ending in "\n" leaves pos_ equal to the size; the search is then skipped, the final
      // line is empty and the loop ends. A last line without "\n" runs to the end of the text and
      // is still handed out.
      const void* nl = pos_ < text_.size()
                           ? std::memchr(text_.data() + pos_, '\n', text_.size() - pos_)
                           : nullptr;
      const std::size_t end =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (nl) {
        pos_ = end + 1;
      } else {
        done_ = true;
      }
      // Counted before the blank test, so skipped lines keep their numbers: in "a\n\nD\n1" the
      // lines handed out are 1, 3 and 4.
      ++number_;
      split_tokens(line, tokens);
      if (!tokens.empty()) return Line{line, number_};
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t number_ = 0;
  bool done_ = false;
};

UtilError bad_token(std::uint64_t line, const AsciiColumn& c, std::string_view token) {
  return UtilError::invalid("line " + std::to_string(line) + ", column " + c.name +
                            ": cannot read " + debug::quote(token) + " as " +
                            type_word(c.letter));
}

// The whole file, in memory that faults in by huge pages (fresh small pages
// cost more than reading into them on virtual machines).
using Text = std::vector<char, HugeAllocator<char>>;

Result<Text, UtilError> read_whole(const std::string& path) {
  auto fail = [&](int code) {
    return UtilError::invalid("cannot read " + path + ": " + SysError::from_errno(code).text);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(fail(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(fail(errno));
  // A directory can be opened read-only, so it is turned away here rather than at the first read.
  if (S_ISDIR(st.st_mode)) return Err(fail(EISDIR));
  // Sized from the status, one byte over so that the end shows without a
  // second pass; grown when the file turns out longer.
  Text text;
  try {
    // A 100-byte file gets 101 bytes: the first read can fill 100, and the next has one byte of
    // room in which to report the end without growing. Anything that is not a regular file starts
    // at 1 byte and doubles.
    text.resize((S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0) + 1);
  } catch (const std::bad_alloc&) {
    return Err(fail(ENOMEM));
  }
  std::size_t used = 0;
  for (;;) {
    // Room must be left before each read: a read of zero bytes returns 0, which the loop would
    // take for the end of the file and cut the text short.
    if (used == text.size()) {
      try {
        text.resize(text.size() * 2);
      } catch (const std::bad_alloc&) {
        return Err(fail(ENOMEM));
      }
    }
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fail(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Drops the spare room, which would otherwise be parsed as part of the text.
  text.resize(used);
  return text;
}

}  // namespace

Result<AsciiTable, UtilError> parse_ascii_table(std::string_view text) {
  // Pure ASCII is valid UTF-8 already, so the full validation runs only when some byte has its
  // high bit set.
  if (!all_ascii(text) && !utf8::valid(text)) {
    return Err(UtilError::invalid("the text is not valid UTF-8"));
  }
  LineCursor lines(text);
  std::vector<std::string_view> names;
  std::vector<std::string_view> types;
  if (!lines.next(names)) return Err(UtilError::invalid("empty ascii table"));
  if (!lines.next(types)) return Err(UtilError::invalid("missing type line"));
  if (names.size() != types.size()) {
    return Err(UtilError::invalid("header/type column count mismatch"));
  }

  AsciiTable out;
  std::unordered_set<std::string_view> seen;
  // Per token of a row: its column, and whether it is an imaginary part.
  std::vector<std::pair<std::size_t, bool>> slots;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Tokens are never empty, so front() has a character to read. Case matters: "Double" selects
    // D, "double" is unknown.
    const char letter = types[i].front();
    if (std::string_view("DRIXS").find(letter) == std::string_view::npos) {
      return Err(UtilError::invalid("unknown ascii type " + std::string(types[i])));
    }
    if (!seen.insert(names[i]).second) {
      return Err(UtilError::invalid("column " + std::string(names[i]) +
                                    " is named twice in the header"));
    }
    if (names[i] == "_keywords_" || names[i] == "_private_keywords_" ||
        names[i] == "_define_hypercolumn_") {
      return Err(UtilError::invalid("column name " + std::string(names[i]) + " is reserved"));
    }
    AsciiColumn c{std::string(names[i]), letter, {}};
    // The element type chosen here must agree with the letter, since the row loop picks its as<>()
    // type by letter alone.
    switch (letter) {
      case 'D': c.values = std::vector<double>(); break;
      case 'R': c.values = std::vector<float>(); break;
      case 'I': c.values = std::vector<std::int32_t>(); break;
      case 'X': c.values = std::vector<record::DComplex>(); break;
      default: c.values = std::vector<std::string>(); break;
    }
    out.columns.push_back(std::move(c));
    slots.emplace_back(i, false);
    if (letter == 'X') slots.emplace_back(i, true);
  }

  // At most one row per remaining line: reserving that spares the copies of
  // growing.
  const auto max_rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (AsciiColumn& c : out.columns) {
    std::visit([&](auto& v) { v.reserve(max_rows); }, c.values.items);
  }
  std::vector<std::string_view> tokens;
  while (auto line = lines.next(tokens)) {
    // Checked before any token is stored, so each accepted row adds exactly one value to every
    // column and their lengths stay equal to nrow. A bad token later in the row discards the whole
    // result.
    if (tokens.size() != slots.size()) {
      return Err(UtilError::invalid("line " + std::to_string(line->number) + ": " +
                                    std::to_string(tokens.size()) + " values, expected " +
                                    std::to_string(slots.size())));
    }
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      AsciiColumn& c = out.columns[slots[k].first];
      const std::string_view t = tokens[k];
      switch (c.letter) {
        case 'D':
        case 'R': {
          const auto v = parse_double(t);
          if (!v) return Err(bad_token(line->number, c, t));
          if (c.letter == 'D') {
            c.values.as<double>().push_back(*v);
          } else {
            c.values.as<float>().push_back(static_cast<float>(*v));
          }
          break;
        }
        case 'I': {
          const auto v = parse_int(t);
          if (!v) return Err(bad_token(line->number, c, t));
          c.values.as<std::int32_t>().push_back(*v);
          break;
        }
        case 'X': {
          const auto v = parse_double(t);
          if (!v) return Err(bad_token(line->number, c, t));
          auto& vec = c.values.as<record::DComplex>();
          // The real part's slot comes directly before the imaginary one, so back() is this row's
          // value. Tokens "1.5 -2" first append (1.5, 0), then replace it with (1.5, -2).
          if (slots[k].second) {
            vec.back() = record::DComplex(vec.back().real(), *v);
          } else {
            vec.emplace_back(*v, 0.0);
          }
          break;
        }
        default:
          c.values.as<std::string>().emplace_back(t);
          break;
      }
    }
    ++out.nrow;
  }
  return out;
}

Result<tabledesc::TableDesc, UtilError> ascii_table_desc(const AsciiTable& table) {
  tabledesc::TableDesc desc;
  for (const AsciiColumn& c : table.columns) {
    record::TableRecord d;
    d.set("valueType", record::RecordValue(std::string(type_word(c.letter))));
    d.set("dataManagerType", record::RecordValue(std::string("StandardStMan")));
    d.set("dataManagerGroup", record::RecordValue(std::string("StandardStMan")));
    d.set("option", record::RecordValue(std::int32_t{0}));
    d.set("maxlen", record::RecordValue(std::int32_t{0}));
    d.set("comment", record::RecordValue(std::string()));
    d.set("keywords", record::RecordValue(record::TableRecord()));
    // The description goes through the dictionary reader, so a column it refuses ends the import
    // as Invalid before anything is written.
    auto col = tabledesc::column_from_desc_dict(c.name, record::RecordValue(std::move(d)));
    if (!col) return Err(UtilError::invalid(col.error().message()));
    desc.columns.push_back(std::move(col).value());
  }
  return desc;
}

Result<void, UtilError> import_ascii(const std::string& table_path, const std::string& ascii_file) {
  TRY_ASSIGN(const Text text, read_whole(ascii_file));
  const std::string_view view(text.data(), text.size());
  // Text that is not UTF-8 is a failure to read the file as text.
  if (!all_ascii(view) && !utf8::valid(view)) {
    return Err(UtilError::invalid("cannot read " + ascii_file +
                                  ": stream did not contain valid UTF-8"));
  }
  TRY_ASSIGN(AsciiTable parsed, parse_ascii_table(view));
  TRY_ASSIGN(tabledesc::TableDesc desc, ascii_table_desc(parsed));

  if (table_path.empty()) return Err(UtilError::invalid("cannot create a table at an empty path"));
  if (!free_for_table(table_path)) return Err(UtilError::exists(table_path));
  const fs::path target = clean_absolute(table_path);
  // Checked again on the cleaned path, as that is the one the finished table is moved to; the root
  // directory is refused as existing.
  if (target == target.root_path() || !free_for_table(target)) {
    return Err(UtilError::exists(table_path));
  }

  const fs::path temp = temp_sibling(target, "import");
  // Run at once as a lambda so that every early return inside ends up in `built`, and the cleanup
  // below covers them all.
  auto built = [&]() -> Result<void, UtilError> {
    auto fail = [&](const std::string& why) {
      return UtilError::io("cannot create table " + table_path + ": " + why);
    };
    if (::mkdir(temp.c_str(), 0777) != 0) {
      return Err(fail(SysError::from_errno(errno).text));
    }
    table::WritableTable wt = table::WritableTable::create(temp, std::move(desc));
    wt.set_nrow(parsed.nrow);
    for (std::size_t i = 0; i < parsed.columns.size(); ++i) {
      // A text with only its two header lines still gives a table, with its columns and no rows;
      // there is no run to write.
      if (parsed.nrow == 0) break;
      auto put = wt.putcol_run(i, 0, parsed.nrow, std::nullopt,
                               std::move(parsed.columns[i].values));
      if (!put) return Err(fail(put.error().message()));
    }
    // Must come before the move, so that the directory has its contents when it takes its final
    // name.
    if (auto f = wt.flush(); !f) return Err(fail(f.error().message()));
    if (auto r = table::move_into_place(temp, target, table::Replace::Never); !r) {
      // Something may have appeared at the target since the earlier check; it is not replaced, and
      // the caller gets the same Exists error as before.
      if (r.error().code == EEXIST) return Err(UtilError::exists(table_path));
      return Err(fail(r.error().text));
    }
    return ok;
  }();
  // The result of the removal is ignored so that the caller sees the original failure. After
  // success the temporary name is gone, so nothing needs removing.
  if (!built) (void)remove_tree(temp);
  return built;
}

}  // namespace tessaryl::tableutil

// Fuzzes the TaQL tokenizer, parser and statement dispatcher: any text must
// give tokens, a tree or a TaQL error, never a crash or a deep recursion.
// Statements run without tables and without opening any path; read-only
// statements (SELECT without INTO, CALC, COUNT) run once more over a small
// read-only table as $1, so that functions and group functions meet values.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/taql/dispatch.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/result_table.hpp"
#include "core/taql/tokenizer.hpp"
#include "scratch_dir.hpp"

namespace {

using tessaryl::record::RecordValue;

// A table of a few rows with Int, Double, String and Bool columns (a NaN and
// an empty string among them), written once per process.
const tessaryl::table::Table& sample_table() {
  using namespace tessaryl;
  static const table::Table* t = [] {
    taql::TaqlTable image;
    image.colnames = {"K", "X", "S", "B"};
    const std::vector<std::vector<RecordValue>> columns = {
        {RecordValue(std::int64_t{1}), RecordValue(std::int64_t{2}), RecordValue(std::int64_t{1}),
         RecordValue(std::int64_t{-9})},
        {RecordValue(0.5), RecordValue(-2.0), RecordValue(std::nan("")), RecordValue(1e300)},
        {RecordValue(std::string("ab")), RecordValue(std::string("")),
         RecordValue(std::string("x%y")), RecordValue(std::string("ab"))},
        {RecordValue(true), RecordValue(false), RecordValue(true), RecordValue(true)}};
    for (const auto& c : columns) image.columns.emplace_back(c);
    const auto dir = fuzz::scratch_dir() / "t.tab";
    std::filesystem::create_directories(dir);
    if (!taql::write_result_table(dir, std::move(image))) std::abort();
    auto opened = table::Table::open(dir, true);
    if (!opened) std::abort();
    return new table::Table(std::move(opened).value());
  }();
  return *t;
}

// Statements that only read: SELECT (no INTO anywhere), CALC and COUNT.
bool read_only(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.find("INTO") != std::string::npos) return false;
  const std::size_t start = upper.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return false;
  const std::string_view head = std::string_view(upper).substr(start);
  return head.starts_with("SELECT") || head.starts_with("CALC") || head.starts_with("COUNT");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryl;
  using namespace tessaryl::taql;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto toks = tokenize(text);
  if (!toks) {
    if (toks.error().kind() != TaqlError::Kind::Parse) std::abort();
    return 0;
  }
  (void)debug(std::span<const Tok>(*toks));
  {
    Parser p(*toks);
    auto e = p.parse_or();
    if (e) {
      (void)debug(**e);
      if ((*e)->height > kMaxExprDepth) std::abort();
    }
    (void)p.expect_end();
  }
  {
    Parser p(*toks);
    (void)p.parse_select();
  }
  ExecOptions options;
  options.before_open = [](const std::string&) -> Result<void, std::string> {
    return Err(std::string("no tables in the fuzzer"));
  };
  std::vector<std::string> written;
  auto r = execute_into(text, {}, written, options);
  if (r && !written.empty()) std::abort();
  if (read_only(text)) {
    const table::Table* tables[] = {&sample_table()};
    (void)execute_into(text, tables, written, options);
    if (!written.empty()) std::abort();
  }
  return 0;
}

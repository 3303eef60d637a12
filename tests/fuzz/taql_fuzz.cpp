// Fuzzes the TaQL tokenizer, parser and statement dispatcher: any text must
// give tokens, a tree or a TaQL error, never a crash or a deep recursion.
// Statements run without tables and without opening any path, so no input
// touches the file system.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/taql/dispatch.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/tokenizer.hpp"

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
  return 0;
}

// Fuzzes the JSON record parser: any text must give a record or an error
// value. A parsed record must write as JSON that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/record/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryl;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = record::parse_json_record(text);
  if (!rec) return 0;
  const std::string out = record::to_json_string_ctx(*rec);
  if (!record::parse_json_record(out)) std::abort();
  return 0;
}

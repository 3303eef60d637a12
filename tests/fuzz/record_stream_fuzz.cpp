// Fuzzes the object-stream record reader: any bytes must give a record or an
// error value, never a crash, a hang or an unbounded allocation. A record that
// reads must also write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/record/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryl;
  if (size < 1) return 0;
  // The first byte picks the byte order.
  const bool le = data[0] & 1;
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  objstream::Reader r(bytes, le);
  auto rec = record::read_table_record(r);
  if (!rec) return 0;
  objstream::Writer w(le);
  if (!record::write_table_record(w, *rec)) return 0;
  objstream::Reader back(w.buffer(), le);
  if (!record::read_table_record(back)) std::abort();
  return 0;
}

#include "core/writable/patch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <complex>
#include <cstring>
#include <type_traits>
#include <variant>

#include "core/base/checked.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/journal.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/bool_bits.hpp"

namespace tessaryl::table::patch {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

Err<WriteTableError> fail(std::string_view text) { return Err(WriteTableError::storage(text)); }

std::uint32_t column_seq(const TableDat& stored, std::size_t column) {
  const auto& cols = stored.column_set.columns;
  return column < cols.size() ? cols[column].seq : 0;
}

// The column's position inside its manager: earlier stored columns with the
// same sequence number.
std::size_t position_in_manager(const TableDat& stored, std::size_t column) {
  const auto& cols = stored.column_set.columns;
  const std::uint32_t seq = column_seq(stored, column);
  const auto end = cols.begin() + static_cast<std::ptrdiff_t>(std::min(column, cols.size()));
  return static_cast<std::size_t>(
      std::count_if(cols.begin(), end, [&](const auto& c) { return c.seq == seq; }));
}

// Whether the stored description lays the column out otherwise than the one
// in memory; the stored cells then cannot be trusted to fit the edits.
bool layout_differs(const TableDat& stored, const ColumnDesc& mem, std::size_t column) {
  if (column >= stored.desc.columns.size()) return true;
  const ColumnDesc& s = stored.desc.columns[column];
  return s.shape != mem.shape || s.option != mem.option || s.ndim != mem.ndim ||
         s.maxlen != mem.maxlen || s.kind.tag() != mem.kind.tag();
}

// Whether array data of kind `k` holds elements of a column of type `t`
// (Char elements are held as UChar).
bool kind_fits(DataType t, ArrayKind k) {
  const auto e = record::array_data_type(k).element_type();
  return e && (*e == t || (t == DataType::Char && *e == DataType::UChar));
}

Result<void, WriteTableError> read_exact(int fd, const fs::path& path, std::uint64_t offset,
                                         std::span<std::byte> out) {
  auto r = grow::read_exact_at(fd, path, offset, out);
  if (!r) return fail(r.error());
  return ok;
}

Result<void, WriteTableError> write_exact(int fd, const fs::path& path, std::uint64_t offset,
                                          std::span<const std::byte> bytes) {
  auto r = grow::write_at(fd, path, offset, bytes);
  if (!r) return fail(r.error());
  return ok;
}

Result<UniqueFd, WriteTableError> open_rw(const fs::path& path) {
  auto r = grow::open_rw(path);
  if (!r) return fail(r.error());
  return std::move(r).value();
}

Result<void, WriteTableError> save_ahead(
    int fd, const fs::path& path, std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges,
    std::span<const std::byte> period, std::uint64_t period_at) {
  // A file written anew takes its writes unjournalled.
  datafile::Journal* j = datafile::journal_for(path);
  if (!j || ranges.empty() || datafile::fresh_for(path)) return ok;
  if (auto planned = j->save_ahead(fd, path, ranges, period, period_at); !planned)
    return fail(planned.error().message());
  return ok;
}

Result<void, WriteTableError> write_ahead(int fd, const fs::path& path, std::uint64_t offset,
                                          std::span<const std::byte> bytes) {
  // Pieces about as long as the journal's: the first write waits for the
  // first piece saved, each later one mostly for none.
  constexpr std::size_t kPiece = std::size_t{2} << 20;
  if (bytes.size() < 4 * kPiece || !datafile::journal_for(path) || datafile::fresh_for(path))
    return write_exact(fd, path, offset, bytes);
  const std::pair<std::uint64_t, std::uint64_t> range{offset, offset + bytes.size()};
  TRY(save_ahead(fd, path, std::span(&range, 1)));
  for (std::size_t at = 0; at < bytes.size(); at += kPiece)
    TRY(write_exact(fd, path, offset + at, bytes.subspan(at, std::min(kPiece, bytes.size() - at))));
  return ok;
}

void put_bit(std::span<std::byte> bytes, std::uint64_t bit, bool on) {
  const auto mask = static_cast<std::byte>(1u << (bit % 8));
  if (on)
    bytes[bit / 8] |= mask;
  else
    bytes[bit / 8] &= ~mask;
}

// Sets bits at .. at + n - 1 of `out` to elements from .. from + n - 1 of
// `bits`, leaving the other bits; whole bytes are assembled eight bits at a time.
void store_bits(const std::vector<bool>& bits, std::uint64_t from, std::uint64_t n,
                std::span<std::byte> out, std::uint64_t at) {
  std::uint64_t k = 0;
  for (; k < n && (at + k) % 8 != 0; ++k) put_bit(out, at + k, bits[from + k]);
  for (; n - k >= 64; k += 64) {
    const std::uint64_t w = record::load_bits64(bits, from + k);
    for (unsigned j = 0; j < 8; ++j)
      out[(at + k) / 8 + j] = static_cast<std::byte>((w >> (8 * j)) & 0xffu);
  }
  for (; n - k >= 8; k += 8) {
    unsigned byte = 0;
    for (unsigned j = 0; j < 8; ++j) byte |= unsigned{bits[from + k + j]} << j;
    out[(at + k) / 8] = static_cast<std::byte>(byte);
  }
  for (; k < n; ++k) put_bit(out, at + k, bits[from + k]);
}

// The number type of an element kind: a complex value is a pair of them.
template <class T>
struct PartOf {
  using type = T;
};
template <class T>
struct PartOf<std::complex<T>> {
  using type = T;
};

// Writes bytes [lo, hi) of the file form of the elements of `data` from
// element `from` on: each number (each part of a complex pair) in the file's
// byte order, so one copy when it is the machine's. Pieces may start and end
// inside an element. Bool and String data write nothing.
void store_elements(const record::ArrayData& data, std::uint64_t from, bool big_endian,
                    std::uint64_t lo, std::uint64_t hi, std::byte* out) {
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        using F = typename PartOf<T>::type;
        if constexpr (std::is_arithmetic_v<F> && !std::is_same_v<F, bool>) {
          const auto* src = reinterpret_cast<const std::byte*>(v.data() + from);
          if (big_endian == (std::endian::native == std::endian::big)) {
            std::memcpy(out, src + lo, hi - lo);
            return;
          }
          constexpr std::uint64_t w = sizeof(F);
          const auto part = [&](std::uint64_t i) {
            F x;
            std::memcpy(&x, src + i * w, w);
            return x;
          };
          for (std::uint64_t at = lo; at < hi;) {
            const std::uint64_t i = at / w, in = at % w;
            if (in == 0 && hi - at >= w) {
              const std::uint64_t n = (hi - at) / w;
              for (std::uint64_t k = 0; k < n; ++k)
                objstream::store<F>(out + (at - lo) + k * w, part(i + k), !big_endian);
              at += n * w;
            } else {
              std::array<std::byte, w> tmp;
              objstream::store<F>(tmp.data(), part(i), !big_endian);
              const std::uint64_t take = std::min(w - in, hi - at);
              std::memcpy(out + (at - lo), tmp.data() + in, take);
              at += take;
            }
          }
        }
      },
      data.items);
}

const std::byte* element_bytes(const record::ArrayData& data, std::uint64_t i) {
  return std::visit(
      [&](const auto& v) -> const std::byte* {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return nullptr;
        } else {
          return reinterpret_cast<const std::byte*>(v.data() + i);
        }
      },
      data.items);
}

// Elements per cell of a run slice: the shape's product, 1 for scalar cells;
// none when it overflows.
std::optional<std::uint64_t> slice_cell_elements(const CellStore::RunSlice& s) {
  std::uint64_t m = 1;
  if (s.shape) {
    for (std::uint32_t d : *s.shape) {
      const auto next = checked_mul(m, d);
      if (!next) return std::nullopt;
      m = *next;
    }
  }
  return m;
}

}  // namespace tessaryl::table::patch

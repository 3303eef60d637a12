/*
 * Checks whether file bytes repeat a period and builds the journal payload for a range that does.
 * held_pattern turns away ranges that are too short, then holds_pattern reads the file window by
 * window and has pattern_prefix compare each window with a reference of repeated periods.
 * PeriodBuffers carries that reference from call to call, so two threads must not use one set at
 * once. A period's length is a divisor here and must not be zero; held_pattern tests for that
 * itself.
 */
#include "core/datafile/period_match.hpp"

#include <algorithm>
#include <cstring>

#include "core/datafile/journal_format.hpp"
#include "core/datafile/journal_io.hpp"

namespace tessaryl::datafile {

namespace fs = std::filesystem;

bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Both positions are reduced first and p is added before subtracting, so the unsigned difference
// cannot wrap even when `at` lies before `period_at`. With p = 4 and period_at = 3, byte 10 gives
// (2 + 4 - 3) % 4 = 3 and byte 1 gives 2.
std::uint64_t phase_at(std::uint64_t at, std::uint64_t period_at, std::uint64_t p) {
  return (at % p + p - period_at % p) % p;
}

std::uint64_t prefix_holding(std::span<const std::byte> bytes, std::span<const std::byte> pattern,
                             std::span<const std::byte> reference, std::uint64_t phase) {
  std::uint64_t done = 0;
  // Finishes the period that `phase` cuts into, so that the loop below can compare from the
  // reference's first byte. `phase` must be less than the pattern's size.
  if (phase != 0) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), pattern.size() - phase));
    if (std::memcmp(bytes.data(), pattern.data() + phase, n) != 0) return 0;
    done = n;
  }
  while (done < bytes.size()) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(reference.size(), bytes.size() - done));
    if (std::memcmp(bytes.data() + done, reference.data(), n) != 0) break;
    done += n;
  }
  return done;
}

void make_reference(PeriodBuffers& buffers, std::span<const std::byte> pattern) {
  // A reference length is a whole number of periods, so that each piece
  // compares with the reference from its start.
  const std::uint64_t p = pattern.size();
  constexpr std::uint64_t kReference = std::uint64_t{128} << 10;
  // A period of 3 bytes gives 43690 * 3 = 131070 bytes; one longer than 128 KiB gives a single
  // period.
  const std::uint64_t length = std::max<std::uint64_t>(1, kReference / p) * p;
  if (buffers.reference.size() == length && same_bytes(pattern, buffers.pattern)) return;
  buffers.pattern.assign(pattern.begin(), pattern.end());
  buffers.reference.resize(static_cast<std::size_t>(length));
  for (std::uint64_t k = 0; k < length; k += p)
    std::memcpy(buffers.reference.data() + k, pattern.data(), static_cast<std::size_t>(p));
}

std::uint64_t pattern_prefix(PeriodBuffers& buffers, std::span<const std::byte> bytes,
                             std::span<const std::byte> pattern, std::uint64_t phase) {
  make_reference(buffers, pattern);
  return prefix_holding(bytes, pattern, buffers.reference, phase);
}

Result<std::optional<std::vector<std::byte>>, FileIoError> held_pattern(
    PeriodBuffers& buffers, int fd, const fs::path& path, std::uint64_t a, std::uint64_t b,
    std::span<const std::byte> period, std::uint64_t period_at, bool known) {
  const std::uint64_t p = period.size();
  if (p == 0 || a < period_at || b - a < 2 * p) return std::nullopt;
  std::vector<std::byte> pattern = journal_format::pattern_payload(period, a, b, period_at);
  if (!known) {
    // The comparison starts at phase 0, so the payload past its first 8 bytes must begin with the
    // byte expected at `a`.
    TRY_ASSIGN(const bool holds,
               holds_pattern(buffers, fd, path, a, b, std::span(pattern).subspan(8)));
    if (!holds) return std::nullopt;
  }
  return pattern;
}

Result<bool, FileIoError> holds_pattern(PeriodBuffers& buffers, int fd, const fs::path& path,
                                        std::uint64_t from, std::uint64_t to,
                                        std::span<const std::byte> pattern) {
  const std::uint64_t p = pattern.size();
  constexpr std::uint64_t kWindow = std::uint64_t{128} << 10;
  // Rounded to whole periods as the reference is, so each window starts at phase 0 and is settled
  // by one comparison.
  const std::uint64_t window = std::max<std::uint64_t>(1, kWindow / p) * p;
  buffers.window.resize(static_cast<std::size_t>(window));
  for (std::uint64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min(window, to - at));
    const std::span<std::byte> bytes(buffers.window.data(), n);
    TRY_ASSIGN(const bool got, journal_io::read_all_at(fd, path, at, bytes));
    if (!got || pattern_prefix(buffers, bytes, pattern) != n) return false;
    at += n;
  }
  return true;
}

}  // namespace tessaryl::datafile

// Telling whether bytes hold one period over and over: the check behind the
// journal's pattern records, which note such a range as its period and
// length rather than copy it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {

// Whether two byte strings are equal.
bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b);

// Where a period of `p` bytes beginning at `period_at` is at byte `at`.
std::uint64_t phase_at(std::uint64_t at, std::uint64_t period_at, std::uint64_t p);

// The length of the longest start of `bytes` that holds `pattern` over and
// over from its byte `phase` on, compared against `reference` (`pattern`
// over and over, a whole number of periods) a reference length at a time:
// all of them, or the rest of the first period and a whole number of
// reference lengths. Reads only its arguments, so that threads can share
// them.
std::uint64_t prefix_holding(std::span<const std::byte> bytes, std::span<const std::byte> pattern,
                             std::span<const std::byte> reference, std::uint64_t phase);

// Buffers for checking bytes against a period, one set a thread, kept from
// call to call: first touches of fresh pages cost more than the reads they
// serve.
struct PeriodBuffers {
  std::vector<std::byte> pattern;    // the pattern last looked for
  std::vector<std::byte> reference;  // pattern over and over
  std::vector<std::byte> window;     // file bytes compared with it
};

// Makes buffers.reference `pattern` over and over.
void make_reference(PeriodBuffers& buffers, std::span<const std::byte> pattern);

// The length of the longest start of `bytes` that holds `pattern` over and
// over from its byte `phase` on: all of them, or the rest of the first
// period and a whole number of reference lengths.
std::uint64_t pattern_prefix(PeriodBuffers& buffers, std::span<const std::byte> bytes,
                             std::span<const std::byte> pattern, std::uint64_t phase = 0);

// Whether [from, to) of `fd` holds `pattern` over and over from `from` on.
Result<bool, FileIoError> holds_pattern(PeriodBuffers& buffers, int fd,
                                        const std::filesystem::path& path, std::uint64_t from,
                                        std::uint64_t to, std::span<const std::byte> pattern);

// The payload of a "P" record for [a, b) of `fd` when the range is two
// periods or more and holds `period` from `period_at` on (`known`: found
// so already, not read again); none otherwise.
Result<std::optional<std::vector<std::byte>>, FileIoError> held_pattern(
    PeriodBuffers& buffers, int fd, const std::filesystem::path& path, std::uint64_t a,
    std::uint64_t b, std::span<const std::byte> period, std::uint64_t period_at, bool known);

}  // namespace tessaryl::datafile

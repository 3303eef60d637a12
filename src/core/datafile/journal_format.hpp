// The journal's byte format: its head, its records and the names of the
// files that go with it (side files of the saving threads, kept backups).
//
// "TSYJRNL1", the writer's process id (uint64, for file systems without
// flock), then records of kind (one letter), name length (uint32), argument
// (uint64), payload length (uint64), name, payload and a hash (uint64) of
// all that, little-endian.
//   L name length     the file's length when the flush first touched it
//   B name offset     bytes the file held at offset (payload)
//   C name offset     the same for a large payload, copied file to file by
//                     the kernel; its hash covers the record but the payload,
//                     which is whole once the hash that follows it is there
//   Z name offset     the file held zeros (a hole) at offset; payload: the
//                     length (uint64), so that no zeros are copied
//   P name offset     the file held a pattern over and over from offset on;
//                     payload: the length (uint64) and the pattern (at most
//                     kMaxPatternBytes), inside the file's length noted by
//                     the file's L record before it
//   E name offset     the same, the bytes kept in a side file of the
//                     journal; payload: their length and where they lie in
//                     the side file (uint64 each), and the side file's name.
//                     Written once the bytes are whole in the side file.
//   N name            the file did not exist
//   R name            the file was replaced; payload: the hidden backup's name
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {

inline constexpr const char* kJournalFile = "table.journal";
// The longest period a journal notes as a pattern.
inline constexpr std::uint64_t kMaxPatternBytes = std::uint64_t{1} << 20;

// Whether `name` may be a journalled file of a table directory: table.dat or
// "table.f...", and the hidden backups of replaced files.
bool journalled_name(const std::string& name);
bool backup_name(const std::string& name);
// Whether `name` may be a side file of a journal (a hidden temporary file of
// its writer, swept as one once the writer is dead and the journal gone).
bool side_name(const std::string& name);

// The hash that ends each journal record, over the record's bytes before it
// (for tests that forge records).
std::uint64_t journal_record_hash(std::span<const std::byte> record);

namespace journal_format {

inline constexpr std::uint64_t kJournalHead = 16;

// The journal's head, naming this process as its writer.
std::array<std::byte, kJournalHead> journal_head();
// The writer's process id in a journal's head.
std::uint64_t head_writer(std::span<const std::byte, kJournalHead> head);

// Fresh names, unique in this process: of the temporary file a journal is
// made under, of a side file, and of the hidden backup of the file `name`.
std::string journal_temp_name();
std::string side_file_name();
std::string backup_file_name(const std::string& name);

// The head and file name of a record.
std::vector<std::byte> record_head(char kind, const std::string& name, std::uint64_t a,
                                   std::uint64_t length);
// Writes a record at `at` of the journal open at `fd` and moves `at` behind
// it.
Result<void, FileIoError> write_record(int fd, const std::filesystem::path& path, std::uint64_t& at,
                                       char kind, const std::string& name, std::uint64_t a,
                                       std::span<const std::byte> payload);
// Writes a "C" record of bytes [offset, offset + length) of the open file
// `src`, copied through `buffer`, and moves `at` behind it.
Result<void, FileIoError> write_copy_record(int fd, const std::filesystem::path& path,
                                            std::uint64_t& at, const std::string& name, int src,
                                            const std::filesystem::path& src_path,
                                            std::uint64_t offset, std::uint64_t length,
                                            std::vector<std::byte>& buffer);

// Payloads: of a "Z" record of `length` zeros; of a "P" record for [a, b),
// its length, then `period` turned to start at `a` (the period begins at
// `period_at`); of an "E" record of `length` bytes at `side_at` of the side
// file `side`.
std::vector<std::byte> zeros_payload(std::uint64_t length);
std::vector<std::byte> pattern_payload(std::span<const std::byte> period, std::uint64_t a,
                                       std::uint64_t b, std::uint64_t period_at);
std::vector<std::byte> side_payload(std::uint64_t length, std::uint64_t side_at,
                                    const std::string& side);

// A record as read back.
struct Record {
  char kind;
  std::string name;
  std::uint64_t arg;
  std::uint64_t payload_at;
  std::uint64_t payload_len;
  std::string backup;              // R records: the kept file's name; E: the side file's
  std::uint64_t side_at = 0;       // E records: where the bytes lie in the side file
  std::uint64_t zeros = 0;         // Z records: the length of the zeros; P: of the range
  std::vector<std::byte> pattern;  // P records
};

// The whole records of the journal open at `fd`, in order; a record cut
// short or naming a file that is not a table file ends the list, and a
// whole record with a wrong hash is an error.
Result<std::vector<Record>, FileIoError> read_records(int fd, const std::filesystem::path& path);

}  // namespace journal_format
}  // namespace tessaryl::datafile

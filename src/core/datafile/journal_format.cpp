/*
 * Turns journal records into bytes and reads them back. On the way out, record_head lays out the
 * fixed fields and the name, one of the payload builders may shape the contents, and write_record
 * or write_copy_record adds the payload and a closing hash, then moves the caller's `at` behind
 * it. On the way in, read_records starts behind the 16-byte journal head and follows the stored
 * lengths from record to record, checking hash, name and payload shape before it keeps one. An L
 * record must come before the P records of its file, whose ranges are checked against it. The name
 * makers share one process-wide counter.
 */
#include "core/datafile/journal_format.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>

#include "core/datafile/journal_io.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::datafile {

namespace fs = std::filesystem;
using namespace journal_io;

namespace {

constexpr std::string_view kMagic = "TSYJRNL1";
// The bytes of a record's head (kind, name length, argument, payload
// length) and the longest file name a record carries.
constexpr std::size_t kHead = 1 + 4 + 8 + 8;
constexpr std::size_t kMaxName = 4096;

// Shared by the three name makers below. Relaxed order is enough, since the number only has to
// differ from call to call and orders no other memory; the process id in the names keeps two
// running processes apart.
std::atomic<std::uint64_t> NAME_SEQ{0};

template <typename T>
void put_le(std::byte* at, T v) {
  objstream::store<T>(at, v, true);
}
template <typename T>
T get_le(const std::byte* at) {
  return objstream::load<T>(at, true);
}

// A word-at-a-time 64-bit hash: only tells a whole record from one cut short
// or overwritten, so speed matters more than quality; no library on the
// build's list offers one.
class Hasher {
 public:
  // Gives the same digest however the input is split into calls: a word left partly filled is
  // completed first, then whole words are mixed, then the tail is kept in word_. Writer and reader
  // rely on this, as one hashes the head and name together and the other hashes them apart.
  void update(const std::byte* p, std::size_t n) {
    total_ += n;
    while (n > 0 && fill_ != 0) {
      take(*p++);
      --n;
    }
    while (n >= 8) {
      mix(get_le<std::uint64_t>(p));
      p += 8;
      n -= 8;
    }
    while (n > 0) {
      take(*p++);
      --n;
    }
  }
  std::uint64_t digest() const {
    // The total length goes in because word_ alone can't tell trailing zero bytes from none. The
    // state is left as it was, so more input could follow.
    std::uint64_t h = h_ ^ total_;
    h = (h ^ word_) * 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 29);
  }

 private:
  void take(std::byte b) {
    // Fills the word from its lowest byte up, which matches get_le, so bytes taken singly and
    // bytes taken eight at a time yield the same word.
    word_ |= std::uint64_t(std::to_integer<std::uint8_t>(b)) << (8 * fill_);
    if (++fill_ == 8) {
      mix(word_);
      word_ = 0;
      fill_ = 0;
    }
  }
  void mix(std::uint64_t w) {
    h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ULL;
    h_ ^= h_ >> 31;
  }
  std::uint64_t h_ = 0x6A09E667F3BCC909ULL;
  std::uint64_t word_ = 0;
  unsigned fill_ = 0;
  std::uint64_t total_ = 0;
};

// `at` is where the record starts in the journal, not where its payload lies.
FileIoError corrupt(const fs::path& journal, std::uint64_t at, char kind, std::string_view what) {
  return FileIoError(journal, SysError::from_text(fmt::format(
                                  "corrupt journal: the {} at byte {} {}",
                                  kind == 'P' ? "pattern record" : "record", at, what)));
}

}  // namespace

std::uint64_t journal_record_hash(std::span<const std::byte> record) {
  Hasher h;
  h.update(record.data(), record.size());
  return h.digest();
}

// A slash is refused so that a name read from a journal can't lead out of the table's directory,
// and a NUL because a C path would end there. "table.f" is 7 characters long, so the size test
// asks for at least one more behind it.
bool journalled_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name == "table.dat" || (name.size() > 7 && name.starts_with("table.f"));
}

// Tests the prefix alone, neither the process id nor the number behind it; names from
// journal_temp_name begin the same way and pass too.
bool side_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.starts_with(std::string(".") + kJournalFile + ".tessaryl-tmp-");
}

bool backup_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.size() > 1 && name.front() == '.' &&
         name.find(".tessaryl-backup-") != std::string::npos;
}

namespace journal_format {

// The magic fills bytes 0 to 7 and the process id bytes 8 to 15, so no byte of the array is left
// unset.
std::array<std::byte, kJournalHead> journal_head() {
  std::array<std::byte, kJournalHead> head;
  std::memcpy(head.data(), kMagic.data(), kMagic.size());
  put_le<std::uint64_t>(head.data() + 8, static_cast<std::uint64_t>(::getpid()));
  return head;
}

// Doesn't look at the magic; the caller has to know that these bytes are a journal's head.
std::uint64_t head_writer(std::span<const std::byte, kJournalHead> head) {
  return get_le<std::uint64_t>(head.data() + 8);
}

std::string journal_temp_name() {
  return fmt::format(".{}.tessaryl-tmp-{}-j{}", kJournalFile, static_cast<long long>(::getpid()),
                     NAME_SEQ.fetch_add(1, std::memory_order_relaxed));
}

std::string side_file_name() {
  return fmt::format(".{}.tessaryl-tmp-{}-s{}", kJournalFile, static_cast<long long>(::getpid()),
                     NAME_SEQ.fetch_add(1, std::memory_order_relaxed));
}

std::string backup_file_name(const std::string& name) {
  return fmt::format(".{}.tessaryl-backup-{}-{}", name, static_cast<long long>(::getpid()),
                     NAME_SEQ.fetch_add(1, std::memory_order_relaxed));
}

// The fields lie at 0 (kind), 1 (name length), 5 (argument) and 13 (payload length), with the name
// from 21 on; read_records uses the same offsets. For "table.dat" the result is 21 + 9 = 30 bytes.
std::vector<std::byte> record_head(char kind, const std::string& name, std::uint64_t a,
                                   std::uint64_t length) {
  std::vector<std::byte> rec(kHead + name.size());
  rec[0] = static_cast<std::byte>(kind);
  put_le<std::uint32_t>(rec.data() + 1, static_cast<std::uint32_t>(name.size()));
  put_le<std::uint64_t>(rec.data() + 5, a);
  put_le<std::uint64_t>(rec.data() + 13, length);
  std::memcpy(rec.data() + kHead, name.data(), name.size());
  return rec;
}

Result<void, FileIoError> write_record(int fd, const fs::path& path, std::uint64_t& at, char kind,
                                       const std::string& name, std::uint64_t a,
                                       std::span<const std::byte> payload) {
  std::vector<std::byte> rec = record_head(kind, name, a, payload.size());
  Hasher h;
  h.update(rec.data(), rec.size());
  h.update(payload.data(), payload.size());
  std::array<std::byte, 8> sum;
  put_le<std::uint64_t>(sum.data(), h.digest());
  const std::uint64_t head = rec.size();
  // A small payload is joined to its head and hash and goes out in one write. A larger one is
  // written from where it lies, which spares a copy in memory, and its hash goes last.
  if (payload.size() <= 65536) {
    rec.insert(rec.end(), payload.begin(), payload.end());
    rec.insert(rec.end(), sum.begin(), sum.end());
    TRY(write_all_at(fd, path, at, rec));
  } else {
    TRY(write_all_at(fd, path, at, rec));
    TRY(write_all_at(fd, path, at + head, payload));
    TRY(write_all_at(fd, path, at + head + payload.size(), sum));
  }
  // Reached only when the writes succeeded, so after a failure `at` still names the start of the
  // unfinished record.
  at += head + payload.size() + sum.size();
  return ok;
}

Result<void, FileIoError> write_copy_record(int fd, const fs::path& path, std::uint64_t& at,
                                            const std::string& name, int src,
                                            const fs::path& src_path, std::uint64_t offset,
                                            std::uint64_t length, std::vector<std::byte>& buffer) {
  // The head states the payload's full length, but the hash takes in the head and name only;
  // read_records skips the payload of C records in the same way. The order of the writes below
  // therefore matters: the hash may follow only once the copy has succeeded.
  const std::vector<std::byte> rec = record_head('C', name, offset, length);
  Hasher h;
  h.update(rec.data(), rec.size());
  std::array<std::byte, 8> sum;
  put_le<std::uint64_t>(sum.data(), h.digest());
  TRY(write_all_at(fd, path, at, rec));
  TRY(copy_through(buffer, src, src_path, offset, length, fd, path, at + rec.size()));
  TRY(write_all_at(fd, path, at + rec.size() + length, sum));
  at += rec.size() + length + sum.size();
  return ok;
}

std::vector<std::byte> zeros_payload(std::uint64_t length) {
  std::vector<std::byte> len(8);
  put_le<std::uint64_t>(len.data(), length);
  return len;
}

// Expects a non-empty period, a >= period_at and b >= a. With the period "ABCD" at 100 and a =
// 106, the phase is 6 % 4 = 2, so the stored pattern is "CDAB" and its first byte belongs at `a`
// itself.
std::vector<std::byte> pattern_payload(std::span<const std::byte> period, std::uint64_t a,
                                       std::uint64_t b, std::uint64_t period_at) {
  const auto phase = static_cast<std::size_t>((a - period_at) % period.size());
  std::vector<std::byte> pattern(8);
  put_le<std::uint64_t>(pattern.data(), b - a);
  pattern.insert(pattern.end(), period.begin() + phase, period.end());
  pattern.insert(pattern.end(), period.begin(), period.begin() + phase);
  return pattern;
}

// The side file's name ends the payload without a terminator; read_records takes its length as the
// payload length less 16.
std::vector<std::byte> side_payload(std::uint64_t length, std::uint64_t side_at,
                                    const std::string& side) {
  std::vector<std::byte> where(16);
  put_le<std::uint64_t>(where.data(), length);
  put_le<std::uint64_t>(where.data() + 8, side_at);
  const auto* n = reinterpret_cast<const std::byte*>(side.data());
  where.insert(where.end(), n, n + side.size());
  return where;
}

Result<std::vector<Record>, FileIoError> read_records(int fd, const fs::path& path) {
  std::vector<Record> out;
  TRY_ASSIGN(const std::uint64_t size, file_size(fd, path));
  std::array<std::byte, 8> magic;
  TRY_ASSIGN(const bool whole, read_all_at(fd, path, 0, magic));
  // A file too short for the magic, or with another one, yields an empty list and no error.
  if (!whole || std::memcmp(magic.data(), kMagic.data(), 8) != 0) return out;
  std::uint64_t at = kJournalHead;
  std::vector<std::byte> buf;
  std::map<std::string, std::uint64_t> lengths;  // as the L records note them
  while (at + kHead + 8 <= size) {
    std::array<std::byte, kHead> head;
    TRY_ASSIGN(const bool got, read_all_at(fd, path, at, head));
    if (!got) break;
    Record r;
    r.kind = static_cast<char>(head[0]);
    const auto name_len = get_le<std::uint32_t>(head.data() + 1);
    r.arg = get_le<std::uint64_t>(head.data() + 5);
    r.payload_len = get_le<std::uint64_t>(head.data() + 13);
    if (name_len == 0 || name_len > kMaxName) break;
    // The first test keeps the sum in the second from wrapping round when a damaged length is
    // huge.
    if (r.payload_len > size || at + kHead + name_len + r.payload_len + 8 > size) break;
    Hasher h;
    h.update(head.data(), head.size());
    r.name.resize(name_len);
    TRY_ASSIGN(const bool named,
               read_all_at(fd, path, at + kHead,
                           std::as_writable_bytes(std::span(r.name.data(), r.name.size()))));
    if (!named) break;
    h.update(reinterpret_cast<const std::byte*>(r.name.data()), r.name.size());
    r.payload_at = at + kHead + name_len;
    // Hashes the payload in pieces of at most kChunk, so a long record never has to fit in memory
    // whole. A failed read returns at once, because a break would leave this inner loop only and
    // go on to compare an incomplete hash.
    for (std::uint64_t done = 0; r.kind != 'C' && done < r.payload_len;) {
      const auto n = static_cast<std::size_t>(std::min(kChunk, r.payload_len - done));
      buf.resize(n);
      TRY_ASSIGN(const bool read, read_all_at(fd, path, r.payload_at + done, buf));
      if (!read) return out;
      h.update(buf.data(), n);
      done += n;
    }
    std::array<std::byte, 8> sum;
    TRY_ASSIGN(const bool summed, read_all_at(fd, path, r.payload_at + r.payload_len, sum));
    if (!summed || get_le<std::uint64_t>(sum.data()) != h.digest()) {
      // A record cut short by a kill or a full disk is the journal's last
      // bytes; a record lying whole in the file was damaged since. Rolling
      // back only the records before it would leave a mix of the former and
      // the new table, reported as restored: refused instead.
      if (summed) return Err(corrupt(path, at, r.kind, "is damaged"));
      break;
    }
    // From here on the hash has matched. A name or payload of the wrong form still ends the list,
    // with the records before it kept, except for P records, whose wrong lengths and ranges are
    // errors.
    if (!journalled_name(r.name)) break;
    if (r.kind == 'R') {
      if (r.payload_len == 0 || r.payload_len > kMaxName) break;
      r.backup.resize(r.payload_len);
      TRY_ASSIGN(const bool b,
                 read_all_at(fd, path, r.payload_at, std::as_writable_bytes(std::span(r.backup))));
      if (!b || !backup_name(r.backup)) break;
    } else if (r.kind == 'Z') {
      if (r.payload_len != 8) break;
      std::array<std::byte, 8> len;
      TRY_ASSIGN(const bool got_len, read_all_at(fd, path, r.payload_at, len));
      if (!got_len) break;
      r.zeros = get_le<std::uint64_t>(len.data());
    } else if (r.kind == 'P') {
      // Whole and hashed, yet naming what no writer notes: refused rather
      // than restored from or skipped.
      if (r.payload_len <= 8 || r.payload_len - 8 > kMaxPatternBytes)
        return Err(corrupt(path, at, r.kind, "has a pattern of a wrong length"));
      r.pattern.resize(static_cast<std::size_t>(r.payload_len));
      TRY_ASSIGN(const bool got, read_all_at(fd, path, r.payload_at, r.pattern));
      if (!got) break;
      r.zeros = get_le<std::uint64_t>(r.pattern.data());
      r.pattern.erase(r.pattern.begin(), r.pattern.begin() + 8);
      // The argument is compared first so that the subtraction can't wrap. With a noted length of
      // 100 and a range from 90 on, 10 bytes pass and 11 are refused. No L record yet for the file
      // is refused as well.
      const auto noted = lengths.find(r.name);
      if (noted == lengths.end() || r.zeros == 0 || r.arg > noted->second ||
          r.zeros > noted->second - r.arg)
        return Err(corrupt(path, at, r.kind, "names a range the file did not hold"));
    } else if (r.kind == 'E') {
      if (r.payload_len <= 16 || r.payload_len - 16 > kMaxName) break;
      std::vector<std::byte> payload(static_cast<std::size_t>(r.payload_len));
      TRY_ASSIGN(const bool got, read_all_at(fd, path, r.payload_at, payload));
      if (!got) break;
      r.zeros = get_le<std::uint64_t>(payload.data());
      r.side_at = get_le<std::uint64_t>(payload.data() + 8);
      r.backup.assign(reinterpret_cast<const char*>(payload.data()) + 16, payload.size() - 16);
      if (!side_name(r.backup)) break;
    } else if (r.kind == 'L') {
      // try_emplace keeps the first length noted for a file; a later L record of the same name is
      // listed but doesn't change the bound for patterns.
      lengths.try_emplace(r.name, r.arg);
    } else if (r.kind != 'B' && r.kind != 'C' && r.kind != 'N') {
      break;
    }
    // The 8 bytes are the hash; the next record starts right behind it.
    at = r.payload_at + r.payload_len + 8;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace journal_format
}  // namespace tessaryl::datafile

#include "core/ssm/array_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "core/base/sys_error.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/journal.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/grow/file_io.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/ssm_format.hpp"

namespace tessaryl::ssm {
namespace {

std::string file_error(const std::filesystem::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

std::string errno_error(const std::filesystem::path& path, int code) {
  return file_error(path, SysError::from_errno(code));
}

// Reads exactly out.size() bytes at offset 0.
Result<void, std::string> read_head(int fd, const std::filesystem::path& path,
                                    std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_error(path, errno));
    }
    if (n == 0) return Err(file_error(path, SysError::from_text("unexpected end of file")));
    done += static_cast<std::size_t>(n);
  }
  return ok;
}

}  // namespace

Result<ArrayFile, std::string> ArrayFile::open(const std::filesystem::path& dir, std::uint32_t seq,
                                               bool big_endian) {
  ArrayFile f;
  f.dir_ = dir;
  f.path_ = dir / fmt::format("table.f{}i", seq);
  f.big_endian_ = big_endian;
  if (datafile::has_nul(f.path_)) return Err(file_error(f.path_, datafile::nul_in_path_error()));

  UniqueFd fd;
  do {
    // O_NONBLOCK keeps a FIFO at this name from blocking the open; it is
    // refused below as not a regular file.
    fd.reset(::open(f.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    // Only a missing file is a new one: anything else may hide records that
    // cells refer to, and starting over at offset 16 would overwrite them.
    if (errno == ENOENT) return f;
    return Err(errno_error(f.path_, errno));
  }

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(errno_error(f.path_, errno));
  if (S_ISDIR(st.st_mode)) return Err(errno_error(f.path_, EISDIR));
  if (!S_ISREG(st.st_mode))
    return Err(file_error(f.path_, SysError::from_text("not a regular file")));

  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint32_t version = 0;  // a file shorter than its head counts as version 0
  if (size >= kArrayFileHead) {
    std::array<std::byte, 4> head;
    TRY(read_head(fd.get(), f.path_, head));
    version = objstream::load<std::uint32_t>(head.data(), !big_endian);
  }
  f.ref_counts_ = version != 0;
  f.logical_end_ = f.written_end_ = std::max<std::uint64_t>(kArrayFileHead, size);
  f.existed_ = true;
  return f;
}

Result<std::uint64_t, std::string> ArrayFile::push(std::span<const std::byte> record) {
  const std::uint64_t offset = logical_end_;
  if (ref_counts_) {
    const std::size_t at = buffer_.size();
    buffer_.resize(at + 4);
    objstream::store<std::uint32_t>(buffer_.data() + at, 1, !big_endian_);
  }
  buffer_.insert(buffer_.end(), record.begin(), record.end());
  logical_end_ = written_end_ + buffer_.size();
  if (buffer_.size() > kArrayFileFlushBytes) TRY(write_appended());
  return offset;
}

void ArrayFile::rewrite(std::uint64_t offset, std::vector<std::byte> bytes) {
  rewrites_.emplace_back(ref_counts_ ? offset + 4 : offset, std::move(bytes));
}

Result<void, std::string> ArrayFile::write_buffer(int fd) {
  if (buffer_.empty()) return ok;
  TRY(grow::write_at(fd, path_, written_end_, buffer_));
  written_end_ += buffer_.size();
  buffer_.clear();
  return ok;
}

Result<void, std::string> ArrayFile::write_appended() {
  if (buffer_.empty()) return ok;
  TRY_ASSIGN(UniqueFd fd, file());
  return write_buffer(fd.get());
}

Result<UniqueFd, std::string> ArrayFile::file() {
  if (existed_) return grow::open_rw(path_);
  // Exclusive creation: whatever appeared at the path since open() is left
  // alone rather than truncated.
  if (datafile::Journal* j = datafile::journal_for(path_)) {
    if (auto noted = j->before_create(path_); !noted) return Err(noted.error().message());
  }
  UniqueFd fd;
  do {
    fd.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return Err(errno_error(path_, errno));
  const std::array<std::byte, kArrayFileHead> head{};  // version 0, logical length 0
  TRY(grow::write_at(fd.get(), path_, 0, head));
  existed_ = true;
  return fd;
}

Result<void, std::string> ArrayFile::finish() && {
  if (buffer_.empty() && rewrites_.empty() && existed_) return ok;
  const auto gate = flushgate::gate(dir_);
  std::unique_lock lock(*gate);
  return std::move(*this).finish_held();
}

Result<void, std::string> ArrayFile::finish_held() && {
  if (buffer_.empty() && rewrites_.empty() && existed_) return ok;
  TRY_ASSIGN(UniqueFd fd, file());
  TRY(write_buffer(fd.get()));
  for (const auto& [offset, bytes] : rewrites_) TRY(grow::write_at(fd.get(), path_, offset, bytes));
  std::array<std::byte, 8> length;
  objstream::store<std::uint64_t>(length.data(), logical_end_, !big_endian_);
  return grow::write_at(fd.get(), path_, 4, length);
}

}  // namespace tessaryl::ssm

// TsmHeaderStream: the bytes of a tiled manager's header file made front to
// back, a hypercube at a time, so that a header of a hypercube per row (a
// TiledCellStMan) is written out as its cubes are made rather than held
// whole. Everything before the hypercubes must be final when the stream
// starts (the tile-file lengths decide the width of their fields); the two
// object length words at the head are known only at the end and are given
// then as patches. write_tsm_header is this stream over a whole header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/base/sys_error.hpp"

#include "core/base/result.hpp"
#include "core/tsm/error.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::tsm {

class TsmHeaderStream {
 public:
  // A length word to write over the placeholder at byte `at` of the file.
  struct Patch {
    std::uint64_t at = 0;
    std::array<std::byte, 4> bytes{};
  };

  // Starts the header of frame `h` and `x` (their hypercubes are not read)
  // with `ncubes` hypercubes to come. Fails as write_tsm_header does when a
  // field cannot hold its value.
  static Result<TsmHeaderStream, TsmError> begin(const TsmHeader& h, const TsmHeaderExtras& x,
                                                 std::uint64_t ncubes);

  // Appends the next hypercube with its version and values record as
  // TsmHeaderExtras::Cube keeps them (a version of 1 becomes 2 for an
  // offset beyond 32 bits).
  Result<void, TsmError> add(const TsmCube& c, std::uint32_t version,
                             std::span<const std::byte> values);

  // Ends the header: appends what follows the hypercubes (the
  // TiledShapeStMan default tile shape and row map of `h`) and gives the
  // two length words to patch. Fails when fewer or more hypercubes came
  // than begin() was told, or the maps differ in length.
  Result<std::array<Patch, 2>, TsmError> end(const TsmHeader& h);

  // Counts `cubes` hypercubes of `bytes` bytes as made and taken: those a
  // file holds already after the pending frame, which is taken first (the
  // caller writes it over the stored one). For appending cubes to a header
  // that ends with its hypercubes.
  Result<void, TsmError> pass(std::uint64_t cubes, std::uint64_t bytes);

  // The bytes made and not yet taken, from file offset taken().
  std::span<const std::byte> pending() const { return buf_; }
  // Marks the pending bytes written out.
  // The pending bytes, moved out (for a stream that is done).
  std::vector<std::byte> release() && { return std::move(buf_); }
  void take() {
    taken_ += buf_.size();
    buf_.clear();
  }
  std::uint64_t taken() const { return taken_; }
  // Bytes made so far, taken or not.
  std::uint64_t size() const { return taken_ + buf_.size(); }

  // The pending bytes with the patches applied to those still pending;
  // the patches that fall in bytes already taken are left in `rest`.
  void apply(const std::array<Patch, 2>& patches, std::vector<Patch>& rest);

 private:
  TsmHeaderStream() = default;

  std::vector<std::byte> buf_;
  std::uint64_t taken_ = 0;
  std::uint64_t inner_at_ = 0;  // where the TiledStMan object starts
  std::uint64_t inner_end_ = 0;
  std::uint64_t ncubes_ = 0;
  std::uint64_t added_ = 0;
  bool shape_ = false;
  bool ended_ = false;
};

// Changes hypercube `index` of an edited header in place (or leaves it).
using CubeEdit = std::function<void(std::uint64_t index, TsmCube& cube)>;

// Writes to `fd`, front to back, the header file `stored` edited a
// hypercube at a time: the frame `h` and `x` (their hypercubes are not read;
// they may differ from the stored frame in the row count and tile files)
// with `ncubes` hypercubes, cube i being the stored one, or past the stored
// count an empty one with an empty values record, as `edit` leaves it. The
// stored versions and values records are kept. Holds about a MiB of the new
// header at a time. A header that cannot be read or written so is a
// failure with its error in `failed`.
Result<void, SysError> write_edited_header(int fd, std::span<const std::byte> stored,
                                           const TsmHeader& h, const TsmHeaderExtras& x,
                                           std::uint64_t ncubes, const CubeEdit& edit,
                                           std::optional<TsmError>& failed);

}  // namespace tessaryl::tsm

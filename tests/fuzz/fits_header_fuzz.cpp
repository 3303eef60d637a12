// Fuzzes the FITS header and card parser: the input is a FITS file whose
// header is parsed, checked and turned into a coordinate system and image
// information, and whose pixels are decoded when the header locates them
// inside the input. Every input must end in a value or an error value, never
// a crash, a hang or an allocation beyond the input's size.
//
// Inputs shorter than one block are first padded with blanks to whole cards
// and given an END card, so that the fuzzer reaches the card values quickly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/images/fits_reader.hpp"

#include "scratch_dir.hpp"

namespace {

using namespace tessaryl;

void run(std::span<const std::byte> file) {
  auto parsed = images::parse_header(file, "fuzz.fits");
  if (!parsed) return;
  auto layout = images::check_header(parsed->header, parsed->data_start, file.size());
  if (!layout) return;
  (void)images::from_fits(parsed->header, layout->shape.size());
  (void)images::fits_imageinfo(parsed->header);
  // The data region lies inside the input: open the file and decode it as
  // getdata would (its size is bounded by the input's).
  const auto path = fuzz::scratch_dir() / "f.fits";
  fuzz::write_file(path, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  auto img = images::FitsImage::open(path.string());
  if (img) (void)(*img)->decode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  run(std::span<const std::byte>(bytes, size));
  if (size < images::kFitsBlock) {
    std::string padded(reinterpret_cast<const char*>(data), size);
    padded.resize((size + 79) / 80 * 80, ' ');
    std::string end = "END";
    end.resize(80, ' ');
    padded += end;
    padded.resize((padded.size() + 2879) / 2880 * 2880, ' ');
    padded.resize(padded.size() + 2880, '\0');
    run(std::as_bytes(std::span(padded.data(), padded.size())));
  }
  for (std::size_t at = 0; at + 80 <= size && at < 80 * 36; at += 80) {
    (void)images::parse_card_value(
        std::string_view(reinterpret_cast<const char*>(data) + at + 10, 70));
  }
  return 0;
}

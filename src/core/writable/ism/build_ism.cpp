/*
 * Turns columns of cell values into the image of an IncrementalStMan data file: a header area,
 * fixed-size buckets of rows, then an index of where each bucket's rows start. Both the in-memory
 * and the streaming path reduce a column to a source that delivers the cells of a row range on
 * request, and one shared writer pulls those ranges bucket by bucket and passes the pieces to a
 * sink in file order. The in-memory path encodes its values up front, the streaming one only as
 * ranges are asked for. Undecoded values of another table travel as stored bytes, so their byte
 * order must already be the image's. Sources refer to data held elsewhere, which must live until
 * the writer returns.
 */
#include "core/writable/ism/build_ism.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/base/block_pipeline.hpp"
#include "core/ism/encode.hpp"
#include "core/ism/ism_file.hpp"
#include "core/ism/ism_format.hpp"
#include "core/ssm/encode.hpp"
#include "core/table/raw_fill.hpp"
#include "core/writable/build_group.hpp"

namespace tessaryl::table {

using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

namespace {

// The index holds bucket count + 1 row starts in a uint32 count.
constexpr std::uint64_t kMaxBuckets = std::numeric_limits<std::uint32_t>::max() - 1;

// What messages open with: the description's name, which a table read from
// disk may lack, else the operation.
std::string message_head(const tabledesc::TableDesc& desc) {
  return desc.name.empty() ? std::string("writing IncrementalStMan data") : desc.name;
}

// A column as messages name it: "{table}.{column}", or the column alone
// when the description has no name.
std::string column_label(const tabledesc::TableDesc& desc, const ColumnDesc& c) {
  return desc.name.empty() ? c.name : desc.name + "." + c.name;
}

// One column encoded ahead of the write. For a carried column only the width is set and the cells
// stay empty.
struct Column {
  std::uint32_t width = 0;
  std::vector<std::byte> cells;  // nrow cells of `width` bytes
};

// Encodes a whole value list into one contiguous little-endian buffer, so that row r starts at
// byte r * width. The first value that does not encode ends the work with an error naming the
// column.
Result<Column, TableCreateError> encode_column(std::uint64_t nrow, const tabledesc::TableDesc& desc,
                                               const ColumnDesc& c,
                                               const std::vector<RecordValue>& values) {
  if (ism::carried_column(c)) {
    if (!c.kind.is_scalar()) return Err(TableCreateError::not_scalar(c.name));
    return Err(TableCreateError::io(
        fmt::format("IncrementalStMan string column {} is not writable yet", c.name)));
  }
  // The row ranges asked for later are cut from this buffer without a further bounds check, so the
  // list must have exactly nrow values.
  if (values.size() != nrow)
    return Err(TableCreateError::row_count_mismatch(c.name, values.size(), nrow));
  Column col;
  col.width = ism::cell_width(c.data_type);
  col.cells.reserve(values.size() * col.width);
  for (const RecordValue& v : values) {
    auto cell = ssm::encode_scalar_cell(false, c.maxlen, c.data_type, v);
    if (!cell) {
      return Err(TableCreateError::io(
          fmt::format("encode {}: {}", column_label(desc, c), cell.error().message())));
    }
    // A cell of another size would shift every row after it, since rows are found by multiplying
    // with the width.
    if (cell->size() != col.width) {
      return Err(TableCreateError::io(fmt::format("encode {}: a cell of {} bytes, want {}",
                                                  column_label(desc, c), cell->size(), col.width)));
    }
    col.cells.insert(col.cells.end(), cell->begin(), cell->end());
  }
  return col;
}

}  // namespace

// With an empty carried list no position counts as carried, so each column is encoded from its
// value list.
Result<std::vector<std::byte>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const tabledesc::TableDesc& desc,
    std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> group) {
  return build_ism_data(nrow, desc, values, group, {});
}

// Works in two passes: the first validates and encodes each column of the group, the second makes
// the sources over the finished buffers. Input errors of a column therefore surface before any of
// the image is built.
Result<std::vector<std::byte>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const tabledesc::TableDesc& desc,
    std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> group,
    std::span<const CarriedIsmColumn* const> carried) {
  // Every column's cells, little-endian.
  std::vector<Column> cols;
  cols.reserve(group.size());
  for (const std::size_t pos : group) {
    // The carried list may be shorter than the description; a position beyond its end, like a null
    // entry, means the column is encoded from its values.
    if (const CarriedIsmColumn* from = pos < carried.size() ? carried[pos] : nullptr) {
      if (from->big_endian) {
        return Err(TableCreateError::io(fmt::format(
            "{}: the stored values of column {} are big-endian and are not decoded, so a "
            "little-endian table cannot take them",
            message_head(desc), pos < desc.columns.size() ? desc.columns[pos].name : std::string())));
      }
      // A placeholder with no cells keeps cols[k] in step with group[k], which the second pass
      // relies on.
      cols.push_back(Column{from->width, {}});
      continue;
    }
    TRY_ASSIGN(const GroupColumn gc, group_column(desc, values, pos));
    const ColumnDesc& c = *gc.desc;
    TRY_ASSIGN(Column col, encode_column(nrow, desc, c, *gc.values));
    cols.push_back(std::move(col));
  }
  std::vector<IsmColumnSource> sources;
  std::uint64_t total_width = 0;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    const Column& col = cols[k];
    total_width += col.width;
    if (const CarriedIsmColumn* from = group[k] < carried.size() ? carried[group[k]] : nullptr) {
      // The kept value is passed on as a view of the carried object's own bytes, not a copy, so
      // that object must outlive the write.
      sources.push_back({col.width, {}, from->cells,
                         from->last ? std::optional<std::span<const std::byte>>(*from->last)
                                    : std::nullopt});
      continue;
    }
    // The source refers to its element of cols, which is not resized after this point. For a width
    // of 4, rows 10 up to 13 are the 12 bytes from offset 40.
    sources.push_back({col.width,
                       [&col](std::uint64_t first, std::uint64_t end,
                              std::span<std::byte> out) -> Result<void, std::string> {
                         std::copy_n(
                             col.cells.begin() + static_cast<std::ptrdiff_t>(first * col.width),
                             (end - first) * col.width, out.begin());
                         return ok;
                       }});
  }

  std::vector<std::byte> image;
  // This only sizes the buffer ahead of time. When a row does not fit or there are too many
  // buckets, the reservation is skipped and write_ism_data reports the error. The index is not
  // counted, so appending it may still grow the buffer.
  if (ism::one_row_fits(ism::kWrittenBucketSize, cols.size(), total_width)) {
    const std::uint64_t rpb =
        ism::rows_per_bucket(ism::kWrittenBucketSize, cols.size(), total_width);
    const std::uint64_t nbuckets = nrow / rpb + (nrow % rpb != 0);
    if (nbuckets <= kMaxBuckets)
      image.reserve(ism::kHeaderArea + nbuckets * ism::kWrittenBucketSize);
  }
  TRY(write_ism_data(nrow, message_head(desc), sources,
                     [&](std::span<const std::byte> piece) -> Result<void, std::string> {
                       image.insert(image.end(), piece.begin(), piece.end());
                       return ok;
                     }));
  return image;
}

// Checks each column of the group and gives it one of three sources: carried bytes, flat cells
// copied in bulk, or values encoded one by one. No cells are fetched until write_ism_data asks for
// them, so their errors can come after pieces have already reached the sink.
Result<void, TableCreateError> write_ism_cells(std::uint64_t nrow, const tabledesc::TableDesc& desc,
                                               std::span<const std::size_t> group,
                                               std::span<const ColumnCells> cells,
                                               std::span<const CarriedIsmColumn* const> carried,
                                               const IsmImageSink& sink, bool big_endian) {
  std::vector<IsmColumnSource> sources;
  // Batches that give every row a fill, kept while the sources run.
  std::vector<CellBatches> held(group.size());
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::size_t pos = group[k];
    if (const CarriedIsmColumn* from = pos < carried.size() ? carried[pos] : nullptr) {
      // Carried bytes are never swapped, so they must already be in the order asked for, whichever
      // that is.
      if (from->big_endian != big_endian) {
        return Err(TableCreateError::io(fmt::format(
            "{}: the stored values of column {} are {}-endian and are not decoded, so a "
            "{}-endian table cannot take them",
            message_head(desc), pos < desc.columns.size() ? desc.columns[pos].name : std::string(),
            from->big_endian ? "big" : "little", big_endian ? "big" : "little")));
      }
      sources.push_back(
          {from->width,
           {},
           from->cells,
           from->last ? std::optional<std::span<const std::byte>>(*from->last) : std::nullopt});
      continue;
    }
    if (pos >= desc.columns.size() || pos >= cells.size()) {
      return Err(TableCreateError::io(fmt::format(
          "{}: data-manager column position {} is beyond the {} columns of the description",
          desc.name, pos, desc.columns.size())));
    }
    const ColumnDesc& c = desc.columns[pos];
    if (ism::carried_column(c)) {
      if (!c.kind.is_scalar()) return Err(TableCreateError::not_scalar(c.name));
      return Err(TableCreateError::io(
          fmt::format("IncrementalStMan string column {} is not writable yet", c.name)));
    }
    // A fill takes precedence over batches. The result is stored in held, sized once for the whole
    // group, because the source below keeps a reference to this element. The check that follows
    // applies to columns with flat cells too.
    held[k] = cells[pos].fill ? repeated(*cells[pos].fill) : cells[pos].batches;
    if (!held[k])
      return Err(TableCreateError::io(fmt::format("{}: no cells given", column_label(desc, c))));
    const std::uint32_t width = ism::cell_width(c.data_type);
    // Flat cells of numbers are their cells in the host's byte order.
    const auto element = raw_element(c.data_type);
    // The bulk copy needs elements exactly as wide as the stored cell and a little-endian host.
    // Bool columns, filled columns and whatever else misses a condition go through the
    // value-by-value source below.
    if (!cells[pos].fill && cells[pos].flat && c.data_type != DataType::Bool && element &&
        element->size == width && std::endian::native == std::endian::little) {
      sources.push_back({width,
                         [&c, width, big_endian, &flat = cells[pos].flat](
                             std::uint64_t first, std::uint64_t end,
                             std::span<std::byte> out) -> Result<void, std::string> {
                           // A bucket's range may exceed what one request may ask for, so it is
                           // fetched in steps of at most kMaxBatchRows. Each step lands relative
                           // to the start of the range: with first = 1000, at = 1500 and width 8,
                           // at byte 4000.
                           for (std::uint64_t at = first; at < end;) {
                             const std::uint64_t stop = std::min(end, at + kMaxBatchRows);
                             auto got = flat(at, stop);
                             if (!got) return Err(got.error().message());
                             // Checked before the copy, so a batch of the wrong length can neither
                             // overrun the output nor leave part of it unset.
                             if (got->size() != (stop - at) * width)
                               return Err(TableCreateError::row_count_mismatch(
                                              c.name, got->size() / width, stop - at)
                                              .message());
                             std::memcpy(out.data() + (at - first) * width, got->data(),
                                         got->size());
                             // Reordering is done in place on the copied bytes, leaving the
                             // provider's own cells as they were.
                             to_file_order({out.data() + (at - first) * width, got->size()},
                                           c.data_type, big_endian);
                             at = stop;
                           }
                           return ok;
                         }});
      continue;
    }
    sources.push_back(
        {width,
         [&desc, &c, width, big_endian, &batches = held[k]](
             std::uint64_t first, std::uint64_t end,
             std::span<std::byte> out) -> Result<void, std::string> {
           for (std::uint64_t at = first; at < end;) {
             const std::uint64_t stop = std::min(end, at + kMaxBatchRows);
             auto got = batches(at, stop);
             if (!got) return Err(got.error().message());
             if (got->size() != stop - at)
               return Err(
                   TableCreateError::row_count_mismatch(c.name, got->size(), stop - at).message());
             std::byte* to = out.data() + (at - first) * width;
             for (const RecordValue& v : *got) {
               auto cell = ssm::encode_scalar_cell(big_endian, c.maxlen, c.data_type, v);
               if (!cell)
                 return Err(
                     fmt::format("encode {}: {}", column_label(desc, c), cell.error().message()));
               // The copy below takes exactly width bytes, so a cell of any other size has to be
               // refused first.
               if (cell->size() != width)
                 return Err(fmt::format("encode {}: a cell of {} bytes, want {}",
                                        column_label(desc, c), cell->size(), width));
               std::memcpy(to, cell->data(), width);
               to += width;
             }
             at = stop;
           }
           return ok;
         }});
  }
  return write_ism_data(nrow, message_head(desc), sources, sink, big_endian);
}

// Writes header, buckets and index strictly in that order. The bucket count is fixed before the
// first piece goes out because the header, written first, contains it. A failing source or sink
// ends the write at once, leaving the sink with the pieces it already took.
Result<void, TableCreateError> write_ism_data(std::uint64_t nrow, std::string_view table,
                                              std::span<const IsmColumnSource> columns,
                                              const IsmImageSink& sink, bool big_endian) {
  // 1. Rows per bucket and the bucket count.
  std::uint64_t total_width = 0;
  for (const IsmColumnSource& c : columns) total_width += c.width;
  constexpr std::uint64_t kBucketSize = ism::kWrittenBucketSize;
  // The size in the message is 4 bytes, 12 more per column and the cells themselves: two columns
  // of widths 8 and 4 need 4 + 24 + 12 = 40 bytes.
  if (!ism::one_row_fits(kBucketSize, columns.size(), total_width)) {
    return Err(TableCreateError::io(fmt::format(
        "{}: one row of the {} IncrementalStMan columns needs {} bytes, more than a bucket of {} "
        "holds",
        table, columns.size(), 4 + 12 * columns.size() + total_width, kBucketSize)));
  }
  const std::uint64_t rows_per_bucket =
      ism::rows_per_bucket(kBucketSize, columns.size(), total_width);
  // Without rows, values kept for rows to come get a bucket.
  const bool keeps = nrow == 0 && std::any_of(columns.begin(), columns.end(),
                                               [](const IsmColumnSource& c) { return c.kept; });
  // Rounds up: 1000 rows at 300 a bucket give 3 full buckets and a fourth for the rest. Zero rows
  // with nothing kept give no bucket at all, and the image is then just the header area and the
  // index.
  const std::uint64_t nbuckets =
      keeps ? 1 : nrow / rows_per_bucket + (nrow % rows_per_bucket != 0);
  // Must come before the narrowing to 32 bits in the header and in the bucket numbers, which would
  // otherwise drop the high bits silently.
  if (nbuckets > kMaxBuckets) {
    return Err(TableCreateError::io(
        fmt::format("{}: {} rows need {} IncrementalStMan buckets, more than its header can count",
                    table, nrow, nbuckets)));
  }
  const auto failed = [](std::string text) { return Err(TableCreateError::io(std::move(text))); };

  // 2. Header, padded to the header area.
  ism::IsmHeader h;
  h.version = ism::kWrittenVersion;
  h.big_endian = big_endian;
  h.bucket_size = ism::kWrittenBucketSize;
  h.nr_buckets = static_cast<std::uint32_t>(nbuckets);
  std::vector<std::byte> head = ism::encode_ism_header(h);
  head.resize(ism::kHeaderArea);
  if (auto put = sink(head); !put) return failed(std::move(put).error());

  // 3. Buckets of rows_per_bucket rows, the last one shorter.
  std::vector<std::vector<std::byte>> cells(columns.size());
  // These buffers are reused from bucket to bucket, and parts holds views into them. One call of
  // make must therefore finish before the next begins.
  std::vector<std::vector<std::span<const std::byte>>> carried(columns.size());
  std::vector<ism::ColumnCells> parts(columns.size());
  ism::BucketScratch scratch;
  // Fills out with bucket b. It depends only on b and the sources, not on the bucket before it.
  const auto make = [&](std::uint64_t b, std::span<std::byte> out) -> Result<bool, std::string> {
    if (keeps) {
      // Row 0 of the bucket: the kept values, zeros for the other columns.
      for (std::size_t c = 0; c < columns.size(); ++c) {
        // A carried column without a kept value gets an empty one here, so the bucket still has
        // one entry for row 0 in each column.
        carried[c].assign(1, columns[c].kept.value_or(std::span<const std::byte>()));
        cells[c].assign(columns[c].width, std::byte{0});
        parts[c] = columns[c].carried ? ism::ColumnCells{{}, 0, carried[c]}
                                      : ism::ColumnCells{cells[c], columns[c].width, {}};
      }
      if (!ism::encode_ism_bucket_into(big_endian, out, 1, parts, scratch))
        return Err(fmt::format("{}: an IncrementalStMan bucket of 1 row does not fit", table));
      return true;
    }
    // With 1000 rows at 300 a bucket, bucket 3 starts at row 900 and takes the remaining 100. The
    // subtraction cannot wrap, since b stays below the bucket count.
    const std::uint64_t first = b * rows_per_bucket;
    const std::uint64_t n = std::min(nrow - first, rows_per_bucket);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].carried) {
        // The source appends, so values left from the previous bucket would make the count wrong.
        carried[c].clear();
        TRY(columns[c].carried(first, first + n, carried[c]));
        if (carried[c].size() != n)
          return Err(fmt::format("{}: {} carried values for {} rows", table, carried[c].size(), n));
        parts[c] = {{}, 0, carried[c]};
        continue;
      }
      const std::uint32_t w = columns[c].width;
      // Resized before the view in parts is taken, because growing the vector may move its
      // storage.
      cells[c].resize(n * w);
      TRY(columns[c].cells(first, first + n, cells[c]));
      parts[c] = {cells[c], w};
    }
    // The rows-per-bucket rule leaves room for a run per cell.
    if (!ism::encode_ism_bucket_into(big_endian, out, n, parts, scratch)) {
      return Err(fmt::format("{}: an IncrementalStMan bucket of {} rows does not fit", table, n));
    }
    return true;
  };
  {
    // Declared after the buffers make uses, the pipeline is destroyed before them, on the early
    // returns as well.
    BlockPipeline buckets(nbuckets, kBucketSize, make);
    for (std::uint64_t left = nbuckets; left > 0;) {
      auto got = buckets.next(left);
      if (!got) return failed(std::move(got).error());
      if (!*got) return failed(fmt::format("{}: bucket encoding stopped", table));
      if (auto put = sink(**got); !put) return failed(std::move(put).error());
      // One piece may hold several buckets, so the count drops by the piece's size: 65536 bytes
      // are two buckets of 32768.
      left -= (*got)->size() / kBucketSize;
    }
  }

  // 4. The index after the last bucket.
  std::vector<std::uint64_t> row_starts;
  std::vector<std::uint32_t> bucket_numbers;
  // There is one more row start than there are buckets; the final entry is the row count and
  // closes the last bucket. For 1000 rows at 300 a bucket the starts are 0, 300, 600, 900 and
  // 1000. A lone bucket of kept values gets 0 and 0, so it counts as holding no rows.
  row_starts.reserve(nbuckets + 1);
  bucket_numbers.reserve(nbuckets);
  for (std::uint64_t b = 0; b < nbuckets; ++b) {
    row_starts.push_back(std::min(nrow, b * rows_per_bucket));
    bucket_numbers.push_back(static_cast<std::uint32_t>(b));
  }
  row_starts.push_back(nrow);
  const auto index = ism::encode_ism_index(big_endian, row_starts, bucket_numbers);
  if (auto put = sink(index); !put) return failed(std::move(put).error());
  return ok;
}

}  // namespace tessaryl::table

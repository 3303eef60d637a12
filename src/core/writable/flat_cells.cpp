#include "core/writable/flat_cells.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/checked.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/convert.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/raw_fill.hpp"
#include "core/tsm/cells.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

using record::ArrayData;
using record::ArrayKind;
using record::RecordValue;

namespace {

// Elements [from, from + n) of `data` to `to` as flat bytes (Bool one byte
// a value); false for strings.
bool copy_elements(const ArrayData& data, std::uint64_t from, std::uint64_t n, std::byte* to) {
  if (from > data.size() || n > data.size() - from) return false;
  return std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          for (std::uint64_t i = 0; i < n; ++i)
            to[i] = std::byte{v[from + i] ? std::uint8_t{1} : std::uint8_t{0}};
          return true;
        } else {
          if (n != 0) std::memcpy(to, v.data() + from, n * sizeof(T));
          return true;
        }
      },
      data.items);
}

// The elements of spilled `slice`, whose cells hold `m` elements each, to
// `to` straight from their mapping; false when they are not of `kind` and
// `element` bytes each.
bool copy_spilled(const CellStore::RunSlice& slice, std::uint64_t m, ArrayKind kind,
                  std::uint64_t element, std::byte* to) {
  const SpilledElements& spill = *slice.spill;
  if (spill.kind() != kind || spill.elem_size() != element) return false;
  const auto from = checked_mul(slice.first, m * element);
  const auto n = checked_mul(slice.count, m * element);
  if (!from || !n || *from > spill.bytes() || *n > spill.bytes() - *from) return false;
  if (*n != 0) std::memcpy(to, spill.data() + *from, *n);
  return true;
}

// The stored rows that new rows [first, end) stand for, as stretches.
// REQUIRES: end <= kept.rows().
void stored_stretches(const KeptRows& kept, std::uint64_t first, std::uint64_t end,
                      std::vector<StoredStretch>& out) {
  out.clear();
  const std::vector<std::uint64_t>& starts = kept.starts;
  std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), first) -
                                           starts.begin() - 1);
  for (std::uint64_t row = first; row < end; ++k) {
    const std::uint64_t n = std::min(end, starts[k + 1]) - row;
    const std::uint64_t s = kept.ranges[k].first + (row - starts[k]);
    if (!out.empty() && out.back().start + out.back().n == s) {
      out.back().n += n;
    } else {
      out.push_back({s, n});
    }
    row += n;
  }
}

// The stored rows of `stretches` (`rows` in all, `cell_bytes` a cell) into
// `out` when the removals between them are few: the rows they span read in
// one walk into `span` and the kept ones taken from it, rather than each
// stretch located alone. False, with nothing taken, when they are not read
// so (one stretch, a span too long, or a removed row between them that
// cannot be read or differs): the caller reads the stretches alone.
bool stored_in_one_walk(const Table& old, std::size_t col, std::span<const StoredStretch> stretches,
                        std::uint64_t rows, std::uint64_t cell_bytes, std::vector<std::byte>& span,
                        std::byte* out, const std::vector<std::int64_t>* shape = nullptr) {
  const std::uint64_t from = stretches.front().start;
  const std::uint64_t to = stretches.back().start + stretches.back().n;
  if (stretches.size() < 2 || to - from > 2 * rows) return false;
  span.resize((to - from) * cell_bytes);
  const StoredStretch whole{from, to - from};
  auto filled = fill_raw(old, col, std::span(&whole, 1), span, shape);
  if (!filled || *filled != RawFill::Served) return false;
  for (const StoredStretch& st : stretches) {
    std::memcpy(out, span.data() + (st.start - from) * cell_bytes, st.n * cell_bytes);
    out += st.n * cell_bytes;
  }
  return true;
}

// The batches of one column (see flat_batches).
class FlatReader {
 public:
  explicit FlatReader(FlatSource s) : s_(std::move(s)) {
    const tabledesc::ColumnDesc& col = *s_.col;
    kind_ = *record::array_kind_for(col.data_type);
    element_ = raw_element(col.data_type)->size;
    if (col.kind.is_array()) {
      shape_.emplace(col.shape->rbegin(), col.shape->rend());
      cell_elements_ = checked_product(std::span<const std::int64_t>(*col.shape)).value_or(0);
    }
    cell_bytes_ = cell_elements_ * element_;
  }

  Result<std::span<const std::byte>, TableCreateError> operator()(std::uint64_t first,
                                                                  std::uint64_t end) {
    const auto bytes = checked_mul(end - first, cell_bytes_);
    if (end < first || !bytes) return Err(TableCreateError::io("rows out of order"));
    const std::uint64_t stored_end = std::max(first, std::min(end, s_.kept->rows()));
    if (stored_end == first && end > first) {
      if (auto whole = spilled_batch(first, end)) return *whole;
    }
    buf_.resize(*bytes);
    if (first < stored_end) TRY(stored(first, stored_end));
    if (stored_end < end) TRY(defaults(stored_end, end, first));
    TRY(buffered(first, end));
    return std::span<const std::byte>(buf_);
  }

 private:
  TableCreateError read_failure(std::string_view what) const {
    const std::string text = storage_error(s_.old->dir(), what);
    if (s_.read_error) *s_.read_error = WriteTableError::storage(text);
    return TableCreateError::io(text);
  }
  TableCreateError unfit(std::uint64_t row) const {
    return TableCreateError::io(fmt::format(
        "{}: the cell of row {} is not of the column's kind and shape", s_.col->name, row));
  }

  // Rows [first, end), none of them stored, as they lie in the mapping of
  // one spilled run that holds them all: the batch is read there, not
  // copied. None otherwise.
  std::optional<std::span<const std::byte>> spilled_batch(std::uint64_t first,
                                                          std::uint64_t end) const {
    if (s_.cells->empty()) return std::nullopt;
    std::optional<std::span<const std::byte>> out;
    const std::uint64_t m = shape_ ? cell_elements_ : 1;
    s_.cells->for_each_run(
        first, end - 1, s_.dirty_only,
        [&](const CellStore::RunSlice& slice) {
          const SpilledElements* spill = slice.spill;
          if (!spill || slice.row != first || slice.count != end - first ||
              slice.shape != shape_ || spill->kind() != kind_ || spill->elem_size() != element_)
            return false;
          const auto from = checked_mul(slice.first, m * element_);
          const std::uint64_t n = (end - first) * cell_bytes_;
          if (from && *from <= spill->bytes() && n <= spill->bytes() - *from)
            out = std::span<const std::byte>(spill->data() + *from, n);
          return false;
        },
        [](std::uint64_t, const RecordValue&, std::uint8_t) { return false; }, true);
    return out;
  }

  // Cell `v` at `to`; false when it is not of the column's kind and shape.
  bool put_cell(const RecordValue& v, std::byte* to) const {
    if (shape_) {
      const record::ArrayValue* a = v.array();
      return a && a->shape == *shape_ && a->data.kind() == kind_ &&
             a->data.size() == cell_elements_ && copy_elements(a->data, 0, cell_elements_, to);
    }
    if (v.storage().index() != static_cast<std::size_t>(kind_)) return false;
    return std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            *to = std::byte{x ? std::uint8_t{1} : std::uint8_t{0}};
            return true;
          } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, record::Complex> ||
                               std::is_same_v<T, record::DComplex>) {
            if (sizeof(T) != cell_bytes_) return false;
            std::memcpy(to, &x, sizeof(T));
            return true;
          } else {
            return false;
          }
        },
        v.storage());
  }

  // New rows [first, end), all standing for stored rows, read in one walk
  // when the removals between them are few (stored_in_one_walk).
  Result<void, TableCreateError> stored(std::uint64_t first, std::uint64_t end) {
    stored_stretches(*s_.kept, first, end, stretches_);
    const std::span<std::byte> out(buf_.data(), (end - first) * cell_bytes_);
    if (stored_in_one_walk(*s_.old, *s_.stored_col, stretches_, end - first, cell_bytes_, span_,
                           out.data()))
      return ok;
    auto filled = fill_raw(*s_.old, *s_.stored_col, stretches_, out);
    if (!filled) return Err(read_failure(filled.error().message()));
    if (*filled == RawFill::Served) return ok;
    // Cells the raw fill does not serve are read as values.
    std::uint64_t at = 0;
    for (const StoredStretch& st : stretches_) {
      auto got = s_.old->getcol(*s_.stored_col, st.start, st.n);
      if (!got) return Err(read_failure(got.error().message()));
      if (got->size() != st.n)
        return Err(read_failure(fmt::format("{} stored rows read of {}", got->size(), st.n)));
      for (const RecordValue& v : *got) {
        if (!put_cell(v, buf_.data() + at * cell_bytes_)) return Err(unfit(first + at));
        ++at;
      }
    }
    return ok;
  }

  // New rows [from, end) of the batch from `first`: the column's default.
  Result<void, TableCreateError> defaults(std::uint64_t from, std::uint64_t end,
                                          std::uint64_t first) {
    if (!dflt_) {
      auto d = default_cell_value(*s_.col);
      if (!d) return Err(TableCreateError::io(d.error().message()));
      std::vector<std::byte> cell(cell_bytes_);
      if (!put_cell(*d, cell.data())) return Err(unfit(from));
      dflt_ = std::move(cell);
      zero_default_ =
          std::all_of(dflt_->begin(), dflt_->end(), [](std::byte b) { return b == std::byte{0}; });
    }
    std::byte* at = buf_.data() + (from - first) * cell_bytes_;
    if (zero_default_) {
      std::memset(at, 0, (end - from) * cell_bytes_);
      return ok;
    }
    for (std::uint64_t r = from; r < end; ++r, at += cell_bytes_)
      std::memcpy(at, dflt_->data(), cell_bytes_);
    return ok;
  }

  // The buffered cells of rows [first, end) over what is there.
  Result<void, TableCreateError> buffered(std::uint64_t first, std::uint64_t end) {
    if (s_.cells->empty()) return ok;
    std::optional<std::uint64_t> bad;
    const auto put_slice = [&](const CellStore::RunSlice& slice) {
      const std::uint64_t m = shape_ ? cell_elements_ : 1;
      if (slice.shape != shape_ || slice.data.kind() != kind_ ||
          !copy_elements(slice.data, slice.first * m, slice.count * m,
                         buf_.data() + (slice.row - first) * cell_bytes_)) {
        bad = slice.row;
        return false;
      }
      return true;
    };
    s_.cells->for_each_run(
        first, end - 1, s_.dirty_only,
        [&](const CellStore::RunSlice& slice) {
          if (slice.spill == nullptr) return put_slice(slice);
          if (slice.shape == shape_ &&
              copy_spilled(slice, shape_ ? cell_elements_ : 1, kind_, element_,
                           buf_.data() + (slice.row - first) * cell_bytes_))
            return true;
          bad = slice.row;
          return false;
        },
        [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
          if (put_cell(v, buf_.data() + (row - first) * cell_bytes_)) return true;
          bad = row;
          return false;
        },
        true);
    if (bad) return Err(unfit(*bad));
    return ok;
  }

  FlatSource s_;
  ArrayKind kind_ = ArrayKind::Bool;
  std::uint64_t element_ = 1;
  std::optional<std::vector<std::uint32_t>> shape_;  // NumPy order; none for scalars
  std::uint64_t cell_elements_ = 1;
  std::uint64_t cell_bytes_ = 1;
  std::vector<StoredStretch> stretches_;
  std::vector<std::byte> buf_;
  std::vector<std::byte> span_;  // stored rows spanned, removed ones among them
  std::optional<std::vector<std::byte>> dflt_;
  bool zero_default_ = false;
};

// The most bytes of cells a shaped batch holds.
constexpr std::uint64_t kMaxShapedBatchBytes = std::uint64_t{128} << 20;

// The batches of one column without a fixed shape (see shaped_batches).
// A batch's shape is that of its first stored row, else of its first
// buffered cell, else of the column's default; every cell must have it.
class ShapedReader {
 public:
  explicit ShapedReader(FlatSource s) : s_(std::move(s)) {
    kind_ = *record::array_kind_for(s_.col->data_type);
    element_ = raw_element(s_.col->data_type)->size;
    // Bool cells of a StandardStMan, which the raw fill leaves to values,
    // are read from their records here.
    if (s_.stored_col && s_.col->data_type == record::DataType::Bool) {
      const auto guard = s_.old->read_guard();
      auto source = s_.old->column_source(*s_.stored_col);
      ssm_bits_ = source && std::holds_alternative<ColumnSource::Standard>(source->where);
    }
  }

  Result<std::optional<ShapedBatch>, TableCreateError> operator()(std::uint64_t first,
                                                                  std::uint64_t end) {
    if (end <= first) return std::optional<ShapedBatch>();
    const std::uint64_t stored_end = std::max(first, std::min(end, s_.kept->rows()));
    if (first < stored_end) {
      stored_stretches(*s_.kept, first, stored_end, stretches_);
      if (ssm_bits_) {
        if (!ssm_bits_shape(stretches_.front().start)) return std::optional<ShapedBatch>();
      } else {
        const auto shape = s_.old->raw_fill_shape(*s_.stored_col, stretches_.front().start);
        if (!shape) return std::optional<ShapedBatch>();
        shape_.assign(shape->rbegin(), shape->rend());
      }
    } else if (!first_buffered_shape(first, end)) {
      TRY(load_default());
      if (!dflt_shape_) return std::optional<ShapedBatch>();
      shape_ = *dflt_shape_;
    }
    const auto elements = checked_product(std::span<const std::uint32_t>(shape_));
    // A cell of no elements, or one beyond any batch, is left to the values.
    if (shape_.empty() || !elements || *elements == 0 || *elements > (std::uint64_t{1} << 28))
      return std::optional<ShapedBatch>();
    cell_elements_ = *elements;
    cell_bytes_ = cell_elements_ * element_;
    // Batches are sized by the first cell's shape; one of far larger cells
    // is left to the value batches rather than held flat at once.
    const auto bytes = checked_mul(end - first, cell_bytes_);
    if (!bytes || *bytes > kMaxShapedBatchBytes) return std::optional<ShapedBatch>();
    buf_.resize(*bytes);
    if (first < stored_end && !stored(stored_end - first)) return std::optional<ShapedBatch>();
    // New rows take the default when it has the batch's shape; else each
    // must be written here.
    std::uint64_t unset = 0;
    if (stored_end < end) {
      TRY(load_default());
      if (dflt_shape_ == shape_) {
        std::byte* at = buf_.data() + (stored_end - first) * cell_bytes_;
        for (std::uint64_t r = stored_end; r < end; ++r, at += cell_bytes_)
          std::memcpy(at, dflt_.data(), cell_bytes_);
      } else {
        unset = end - stored_end;
      }
    }
    if (!buffered(first, end, stored_end, unset) || unset != 0) return std::optional<ShapedBatch>();
    return std::optional<ShapedBatch>(ShapedBatch{buf_, shape_});
  }

 private:
  // The `rows` stored rows of stretches_ into the front of buf_, in the
  // batch's shape, read in one walk when the removals between them are few
  // (stored_in_one_walk). False when a read fails or a cell has another
  // shape or no array: the value batches read these rows and report what
  // fails.
  bool stored(std::uint64_t rows) {
    if (ssm_bits_) return stored_ssm_bits();
    const std::vector<std::int64_t> desc_shape(shape_.rbegin(), shape_.rend());
    if (stored_in_one_walk(*s_.old, *s_.stored_col, stretches_, rows, cell_bytes_, span_,
                           buf_.data(), &desc_shape))
      return true;
    const std::span<std::byte> out(buf_.data(), rows * cell_bytes_);
    auto filled = fill_raw(*s_.old, *s_.stored_col, stretches_, out, &desc_shape);
    return filled && *filled == RawFill::Served;
  }

  // The StandardStMan column the stored Bool cells lie in, with the read
  // side of the flush gate held (callers keep `guard` while they use it).
  struct SsmColumn {
    std::shared_lock<flushgate::Gate> guard;
    ColumnSource::Standard where;
    std::uint32_t column = 0;
  };
  std::optional<SsmColumn> ssm_column() const {
    auto guard = s_.old->read_guard();
    auto source = s_.old->column_source(*s_.stored_col);
    if (!source) return std::nullopt;
    const auto* s = std::get_if<ColumnSource::Standard>(&source->where);
    if (!s || s->index >= s->blob->column_index.size() ||
        s->index >= s->blob->column_offsets.size())
      return std::nullopt;
    return SsmColumn{std::move(guard), *s, static_cast<std::uint32_t>(s->index)};
  }

  // The shape of the Bool array stored in `row` into shape_; false when it
  // holds none or cannot be read (the value batches read it then).
  bool ssm_bits_shape(std::uint64_t row) {
    const std::optional<SsmColumn> c = ssm_column();
    if (!c) return false;
    const ssm::StandardStManFile& file = *c->where.file;
    const auto ref = file.cell_bytes(c->where.blob->column_index[c->column],
                                     c->where.blob->column_offsets[c->column], row, 8);
    if (!ref || ref->bytes.size() < 8 ||
        objstream::load<std::int64_t>(ref->bytes.data(), !file.big_endian()) == 0)
      return false;
    const auto region = file.array_cell_region(*c->where.blob, c->column,
                                               s_.old->desc().columns[*s_.stored_col], row);
    if (!region || region->shape.empty()) return false;
    shape_ = region->shape;
    return true;
  }

  // The stored Bool cells of stretches_, from the bits of their records, one
  // value a byte into the front of buf_; false when a row has no array,
  // another shape, or a record that cannot be read.
  bool stored_ssm_bits() {
    const std::optional<SsmColumn> c = ssm_column();
    if (!c) return false;
    const std::vector<std::uint32_t> dims(shape_.rbegin(), shape_.rend());
    const auto decode = [&](ssm::Bytes bits, std::uint64_t k) {
      auto* to = reinterpret_cast<std::uint8_t*>(buf_.data() + k * cell_bytes_);
      tsm::decode_bits_into(bits, 0, std::span(to, cell_elements_));
    };
    // When the removals among them are few, the records of the rows they
    // span are located at once (as stored() reads them).
    const std::uint64_t from = stretches_.front().start;
    const std::uint64_t to = stretches_.back().start + stretches_.back().n;
    std::uint64_t rows = 0;
    for (const StoredStretch& st : stretches_) rows += st.n;
    std::vector<ssm::Bytes> cells;
    if (stretches_.size() > 1 && to - from <= 2 * rows) {
      cells.resize(static_cast<std::size_t>(to - from));
      auto got = c->where.file->referenced_cells(*c->where.blob, c->column, record::DataType::Bool,
                                                 from, dims, cells);
      if (got && *got == cells.size()) {
        std::uint64_t k = 0;
        for (const StoredStretch& st : stretches_)
          for (std::uint64_t i = 0; i < st.n; ++i) decode(cells[st.start - from + i], k++);
        return true;
      }
    }
    cells.resize(static_cast<std::size_t>(kMaxBatchRows));
    std::uint64_t at = 0;
    for (const StoredStretch& st : stretches_) {
      for (std::uint64_t i = 0; i < st.n;) {
        const std::uint64_t want = std::min<std::uint64_t>(st.n - i, cells.size());
        auto got =
            c->where.file->referenced_cells(*c->where.blob, c->column, record::DataType::Bool,
                                            st.start + i, dims, std::span(cells).first(want));
        if (!got || *got == 0) return false;
        for (std::size_t k = 0; k < *got; ++k) decode(cells[k], at + k);
        at += *got;
        i += *got;
      }
    }
    return true;
  }

  // The shape of the first buffered cell of rows [first, end) into shape_;
  // false when none holds an array.
  bool first_buffered_shape(std::uint64_t first, std::uint64_t end) {
    bool found = false;
    s_.cells->for_each_run(
        first, end - 1, s_.dirty_only,
        [&](const CellStore::RunSlice& slice) {
          if (slice.shape) {
            shape_ = *slice.shape;
            found = true;
          }
          return false;
        },
        [&](std::uint64_t, const RecordValue& v, std::uint8_t) {
          if (const record::ArrayValue* a = v.array(); a && !a->shape.empty()) {
            shape_ = a->shape;
            found = true;
          }
          return false;
        },
        true);
    return found;
  }

  Result<void, TableCreateError> load_default() {
    if (dflt_loaded_) return ok;
    auto d = default_cell_value(*s_.col);
    if (!d) return Err(TableCreateError::io(d.error().message()));
    dflt_loaded_ = true;
    const record::ArrayValue* a = d->array();
    if (!a || a->shape.empty() || a->data.kind() != kind_) return ok;
    dflt_.resize(a->data.size() * element_);
    if (!copy_elements(a->data, 0, a->data.size(), dflt_.data())) return ok;
    dflt_shape_ = a->shape;
    return ok;
  }

  // The buffered cells of rows [first, end) over what is there, counting
  // off from `unset` those of rows from `stored_end` on; false when one is
  // not of the batch's kind and shape.
  bool buffered(std::uint64_t first, std::uint64_t end, std::uint64_t stored_end,
                std::uint64_t& unset) {
    if (s_.cells->empty()) return true;
    const bool counting = unset != 0;
    bool fits = true;
    const auto put_slice = [&](const CellStore::RunSlice& slice) {
      if (slice.shape != shape_ || slice.data.kind() != kind_ ||
          !copy_elements(slice.data, slice.first * cell_elements_, slice.count * cell_elements_,
                         buf_.data() + (slice.row - first) * cell_bytes_))
        return fits = false;
      const std::uint64_t from = std::max(slice.row, stored_end);
      if (counting && from < slice.row + slice.count) unset -= slice.row + slice.count - from;
      return true;
    };
    s_.cells->for_each_run(
        first, end - 1, s_.dirty_only,
        [&](const CellStore::RunSlice& slice) {
          if (slice.spill == nullptr) return put_slice(slice);
          if (slice.shape != shape_ ||
              !copy_spilled(slice, cell_elements_, kind_, element_,
                            buf_.data() + (slice.row - first) * cell_bytes_))
            return fits = false;
          const std::uint64_t from = std::max(slice.row, stored_end);
          if (counting && from < slice.row + slice.count) unset -= slice.row + slice.count - from;
          return true;
        },
        [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
          const record::ArrayValue* a = v.array();
          if (!a || a->shape != shape_ || a->data.kind() != kind_ ||
              a->data.size() != cell_elements_ ||
              !copy_elements(a->data, 0, cell_elements_, buf_.data() + (row - first) * cell_bytes_))
            return fits = false;
          if (counting && row >= stored_end) --unset;
          return true;
        },
        true);
    return fits;
  }

  FlatSource s_;
  ArrayKind kind_ = ArrayKind::Bool;
  std::uint64_t element_ = 1;
  std::vector<std::uint32_t> shape_;  // of the batch, row-major
  std::uint64_t cell_elements_ = 1;
  std::uint64_t cell_bytes_ = 1;
  std::vector<StoredStretch> stretches_;
  std::vector<std::byte> buf_;
  std::vector<std::byte> span_;  // stored rows spanned, removed ones among them
  bool ssm_bits_ = false;        // Bool cells stored in a StandardStMan
  bool dflt_loaded_ = false;
  std::optional<std::vector<std::uint32_t>> dflt_shape_;  // when the default holds an array
  std::vector<std::byte> dflt_;
};

}  // namespace

std::shared_ptr<const KeptRows> KeptRows::make(std::uint64_t stored_nrow,
                                               std::span<const std::uint64_t> removed,
                                               std::uint64_t nrow) {
  auto out = std::make_shared<KeptRows>();
  out->ranges = kept_ranges(stored_nrow, removed);
  // No more stored rows than the table keeps.
  std::uint64_t left = nrow;
  std::size_t k = 0;
  for (; k < out->ranges.size() && left != 0; ++k) {
    const std::uint64_t n = std::min(left, out->ranges[k].end - out->ranges[k].first);
    out->ranges[k].end = out->ranges[k].first + n;
    left -= n;
  }
  out->ranges.resize(k);
  out->starts.push_back(0);
  for (const RowRange& r : out->ranges) out->starts.push_back(out->starts.back() + r.end - r.first);
  return out;
}

std::shared_ptr<const KeptRows> KeptRows::none() {
  auto out = std::make_shared<KeptRows>();
  out->starts.push_back(0);
  return out;
}

bool flat_cells_supported(const tabledesc::ColumnDesc& col, const TableDat* stored,
                          std::optional<std::size_t> stored_col) {
  if (std::endian::native != std::endian::little || !raw_element(col.data_type) ||
      !record::array_kind_for(col.data_type))
    return false;
  if (col.kind.is_array()) {
    if (!fixed_cell_shape(col)) return false;
    const auto n = checked_product(std::span<const std::int64_t>(*col.shape));
    // A cell of no elements, or one beyond any batch, is left to the values.
    if (!n || *n == 0 || *n > (std::uint64_t{1} << 28)) return false;
  } else if (!col.kind.is_scalar()) {
    return false;
  }
  if (!stored_col) return true;
  if (!stored || *stored_col >= stored->desc.columns.size() ||
      !raw_column_supported(*stored, *stored_col))
    return false;
  const tabledesc::ColumnDesc& s = stored->desc.columns[*stored_col];
  if (s.data_type != col.data_type || s.kind.tag() != col.kind.tag()) return false;
  return !col.kind.is_array() || (fixed_cell_shape(s) && s.shape == col.shape);
}

bool shaped_cells_supported(const tabledesc::ColumnDesc& col, const TableDat* stored,
                            std::optional<std::size_t> stored_col) {
  if (std::endian::native != std::endian::little || !raw_element(col.data_type) ||
      !record::array_kind_for(col.data_type) || !col.kind.is_array() || fixed_cell_shape(col))
    return false;
  if (!stored_col) return true;
  if (!stored || *stored_col >= stored->desc.columns.size()) return false;
  const tabledesc::ColumnDesc& s = stored->desc.columns[*stored_col];
  return s.data_type == col.data_type && s.kind.is_array() && !fixed_cell_shape(s);
}

ShapedBatches shaped_batches(FlatSource source) {
  auto reader = std::make_shared<ShapedReader>(std::move(source));
  return [reader](std::uint64_t first, std::uint64_t end) { return (*reader)(first, end); };
}

FlatBatches flat_batches(FlatSource source) {
  auto reader = std::make_shared<FlatReader>(std::move(source));
  return [reader](std::uint64_t first, std::uint64_t end) { return (*reader)(first, end); };
}

}  // namespace tessaryl::table

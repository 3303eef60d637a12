// A record holding a value of every kind a record cell can carry: scalars,
// arrays of every element kind (several axes, no elements, no axes) and
// nested records, for round trips through the files that store records. Its
// description is in the form the object stream gives back: Table fields
// declare an empty description name.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/record/value.hpp"

namespace tessaryl::testing {

// Works down through the sub-descriptions. One held in a Shared is copied, changed and put back in
// a new Shared, so another holder of the old one does not see the change.
inline void set_stored_desc(record::RecordDesc& desc) {
  for (record::RecordDescField& f : desc.fields) {
    // Only a Table field without a name gets the empty one. A name already present stays.
    if (f.data_type == record::DataType::Table && !f.table_desc_name) f.table_desc_name.emplace();
    if (f.sub_desc) {
      record::RecordDesc sub = **f.sub_desc;
      set_stored_desc(sub);
      f.sub_desc = Shared<record::RecordDesc>(std::move(sub));
    }
  }
}

// A nested record carries a description of its own besides the sub-description in its parent's
// field, so the values are visited as well as r.desc. Otherwise the two would disagree.
inline void set_stored_desc(record::TableRecord& r) {
  set_stored_desc(r.desc);
  for (record::RecordValue& v : r.values) {
    if (record::TableRecord* nested = v.record()) set_stored_desc(*nested);
  }
}

inline record::TableRecord sample_record() {
  using record::ArrayData;
  using record::ArrayValue;
  using record::Complex;
  using record::DComplex;
  // Gives two levels of nesting, nested.deeper.flags, together with a nested record that has no
  // fields.
  record::TableRecord inner;
  inner.set("flags", ArrayValue{{3}, ArrayData(std::vector<bool>{true, false, true})});
  inner.set("label", std::string("inner"));
  record::TableRecord empty;
  record::TableRecord nested;
  nested.set("deeper", inner);
  nested.set("empty", empty);
  nested.set("n", std::int64_t{-3});

  record::TableRecord r;
  r.set("bool",
        ArrayValue{{3, 2}, ArrayData(std::vector<bool>{true, false, false, true, true, false})});
  // Many of the values sit at or near the limits of their type, so that a wrong width or sign
  // shows: 200 and 255 do not fit a signed byte, 65535 does not fit an int16, and 4000000000 does
  // not fit an int32.
  r.set("uchar", ArrayValue{{4}, ArrayData(std::vector<std::uint8_t>{0, 1, 200, 255})});
  r.set("short", ArrayValue{{2}, ArrayData(std::vector<std::int16_t>{-32768, 7})});
  r.set("ushort", ArrayValue{{2}, ArrayData(std::vector<std::uint16_t>{65535, 3})});
  // The shape has to account for the whole of the data: 2 x 3 axes for 6 elements.
  r.set("int", ArrayValue{{2, 3}, ArrayData(std::vector<std::int32_t>{1, -2, 3, -4, 5, -6})});
  r.set("uint", ArrayValue{{1}, ArrayData(std::vector<std::uint32_t>{4000000000u})});
  r.set("int64", ArrayValue{{2},
                            ArrayData(std::vector<std::int64_t>{
                                std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::min()})});
  r.set("float", ArrayValue{{2}, ArrayData(std::vector<float>{0.1f, 2.0f})});
  r.set("double", ArrayValue{{2, 2, 1}, ArrayData(std::vector<double>{1.0, 2.5, -0.0, 1e300})});
  r.set("complex", ArrayValue{{2}, ArrayData(std::vector<Complex>{{1, 2}, {-3, 0.5f}})});
  r.set("dcomplex", ArrayValue{{1, 2}, ArrayData(std::vector<DComplex>{{1.5, -1}, {0, 1e-300}})});
  r.set("string",
        ArrayValue{{2, 2}, ArrayData(std::vector<std::string>{"a", "", "c d", "\xc3\xa9"})});
  // Two different ways to be empty: {0} is one axis of length zero, while the next field has no
  // axes at all. Both hold no elements, and a round trip has to keep the shapes apart.
  r.set("no elements", ArrayValue{{0}, ArrayData(std::vector<double>{})});
  r.set("no axes", ArrayValue{{}, ArrayData(std::vector<std::int32_t>{})});
  r.set("b", true);
  r.set("u8", std::uint8_t{9});
  r.set("i16", std::int16_t{-9});
  r.set("u16", std::uint16_t{9});
  r.set("i32", std::int32_t{-9});
  r.set("u32", std::uint32_t{9});
  r.set("i64", std::int64_t{1} << 50);
  r.set("f32", 0.25f);
  r.set("f64", 1.0);
  r.set("c", Complex{1, -0.5f});
  r.set("dc", DComplex{2, 0.125});
  r.set("text", std::string("x\ny"));
  r.set("table", record::TableRef{"SUB"});
  r.set("nested", nested);
  // Done last, because it only reaches fields that are already set. A Table field added after this
  // would lack its empty name.
  set_stored_desc(r);
  return r;
}

}  // namespace tessaryl::testing

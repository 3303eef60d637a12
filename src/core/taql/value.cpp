/*
 * Converts stored cell values into the handful of kinds that expressions compute with, converts
 * results back, and defines how those kinds behave in tests, comparisons, messages and indexing.
 * Values come in through cell_value or array_element, which widen integers to Int and floats to
 * Float, and leave through to_record; the stored width is not kept, so a 16-bit cell comes back as
 * a 64-bit integer. compare and key_equals answer different questions: Int 1 and Float 1.0 are
 * equivalent to the first and different to the second. The functions read their arguments and
 * share no state, so they need no call order.
 */
#include "core/taql/value.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/base/debug_text.hpp"
#include "core/record/json.hpp"

namespace tessaryl::taql {
namespace {

using record::ArrayData;
using record::ArrayValue;
using record::RecordValue;

// Merges the call operators of several lambdas into one visitor for std::visit. Ordinary overload
// resolution picks the lambda, so a lambda naming the exact type wins over a generic `const auto&`
// one, which then serves as the catch-all.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A complex number has no kind of its own: it becomes a two-element Arr, so index 0 gives the real
// part and index 1 the imaginary part.
TqValue complex_value(double re, double im) { return TqValue(Arr{TqValue(re), TqValue(im)}); }

// An array element as cell_value converts the scalar cell it would be.
template <class X>
TqValue element_value(const X& x) {
  using E = std::decay_t<X>;
  // Must come before the integral branch, because bool is an integral type and would otherwise
  // turn into Int. The const_reference test covers libraries where reading a std::vector<bool>
  // element yields a proxy instead of a plain bool.
  if constexpr (std::is_same_v<E, bool> || std::is_same_v<E, std::vector<bool>::const_reference>) {
    return TqValue(static_cast<bool>(x));
  } else if constexpr (std::is_same_v<E, record::Complex> || std::is_same_v<E, record::DComplex>) {
    return complex_value(static_cast<double>(x.real()), static_cast<double>(x.imag()));
  } else if constexpr (std::is_floating_point_v<E>) {
    return TqValue(static_cast<double>(x));
  } else if constexpr (std::is_integral_v<E>) {
    return TqValue(static_cast<std::int64_t>(x));
  } else {
    return TqValue(std::string(x));
  }
}

std::string table_debug(const TaqlTable& t) {
  std::string out = "TaqlTable { colnames: [";
  for (std::size_t k = 0; k < t.colnames.size(); ++k) {
    if (k) out += ", ";
    out += debug::quote(t.colnames[k]);
  }
  out += fmt::format("], rows: {} }}", t.nrow());
  return out;
}

// The switch has no default, so compilers can warn when a new Kind is left out; the empty result
// after it is reached just for a value outside the enum.
std::string_view pattern_kind(Pattern::Kind k) {
  switch (k) {
    case Pattern::Kind::Regex:
      return "Regex";
    case Pattern::Kind::Pattern:
      return "Pattern";
    case Pattern::Kind::SqlPattern:
      return "SqlPattern";
  }
  return {};
}

}  // namespace

std::string debug(const Created& c) { return "Created(" + debug::quote(c.path) + ")"; }

// The generic lambda also takes texts and arrays without looking inside them, so an empty string
// and an empty Arr are both true.
bool TqValue::truthy() const {
  return std::visit(Overloaded{[](bool b) { return b; }, [](std::int64_t i) { return i != 0; },
                               [](double f) { return f != 0.0; }, [](const auto&) { return true; }},
                    v_);
}

// Scalars map one to one, while a Subtable or a Pattern has no stored form and becomes Int 0. An
// Arr becomes a one-dimensional array whose single element type is chosen from its converted
// elements.
RecordValue TqValue::to_record() const {
  return std::visit(Overloaded{[](bool b) { return RecordValue(b); },
                               [](std::int64_t i) { return RecordValue(i); },
                               [](double f) { return RecordValue(f); },
                               [](const std::string& s) { return RecordValue(s); },
                               [](const Subtable&) { return RecordValue(std::int64_t{0}); },
                               [](const Pattern&) { return RecordValue(std::int64_t{0}); },
                               [](const Arr& a) {
                                 // Elements are converted first, so the type choice below looks at
                                 // record kinds. A nested Arr is converted to an array here,
                                 // matches none of the four uniform kinds and sends the outer
                                 // array to the mixed branch.
                                 std::vector<RecordValue> elems;
                                 elems.reserve(a.size());
                                 for (const TqValue& e : a) elems.push_back(e.to_record());
                                 // True for an empty list whatever the kind asked for, so the
                                 // first test below decides that an empty Arr is stored as an
                                 // Int64 array of shape {0}.
                                 const auto all = [&](record::ValueKind k) {
                                   for (const RecordValue& e : elems)
                                     if (e.kind() != k) return false;
                                   return true;
                                 };
                                 ArrayValue out;
                                 out.shape = {static_cast<std::uint32_t>(elems.size())};
                                 if (all(record::ValueKind::Int64)) {
                                   std::vector<std::int64_t> v;
                                   for (const RecordValue& e : elems)
                                     v.push_back(*e.get_if<std::int64_t>());
                                   out.data = ArrayData(std::move(v));
                                 } else if (all(record::ValueKind::Double)) {
                                   std::vector<double> v;
                                   for (const RecordValue& e : elems)
                                     v.push_back(*e.get_if<double>());
                                   out.data = ArrayData(std::move(v));
                                 } else if (all(record::ValueKind::String)) {
                                   std::vector<std::string> v;
                                   for (const RecordValue& e : elems) v.push_back(*e.string());
                                   out.data = ArrayData(std::move(v));
                                 } else if (all(record::ValueKind::Bool)) {
                                   std::vector<bool> v;
                                   for (const RecordValue& e : elems)
                                     v.push_back(*e.get_if<bool>());
                                   out.data = ArrayData(std::move(v));
                                 } else {
                                   // Mixed elements are all stored as doubles: {true, 2, 2.5}
                                   // gives {1.0, 2.0, 2.5}. Texts and nested arrays have no
                                   // numeric reading here and become 0.0, which keeps the element
                                   // count equal to the shape set above. Integers beyond 2^53 may
                                   // be rounded.
                                   std::vector<double> v;
                                   for (const RecordValue& e : elems) {
                                     if (auto* b = e.get_if<bool>()) {
                                       v.push_back(*b ? 1.0 : 0.0);
                                     } else if (auto* i = e.get_if<std::int64_t>()) {
                                       v.push_back(static_cast<double>(*i));
                                     } else if (auto* d = e.get_if<double>()) {
                                       v.push_back(*d);
                                     } else {
                                       v.push_back(0.0);
                                     }
                                   }
                                   out.data = ArrayData(std::move(v));
                                 }
                                 return RecordValue(std::move(out));
                               }},
                    v_);
}

bool TqValue::key_equals(const TqValue& o) const {
  // Different kinds are never equal keys, so Int 1 and Float 1.0 stay apart. The check also
  // guarantees that each std::get below finds the alternative it asks for instead of throwing.
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      Overloaded{[&](bool b) { return b == std::get<bool>(o.v_); },
                 [&](std::int64_t i) { return i == std::get<std::int64_t>(o.v_); },
                 [&](double f) {
                   // Comparing bits lets a NaN key match another NaN with the same bits, which ==
                   // would refuse, and keeps 0.0 and -0.0 as separate keys.
                   return std::bit_cast<std::uint64_t>(f) ==
                          std::bit_cast<std::uint64_t>(std::get<double>(o.v_));
                 },
                 [&](const std::string& s) { return s == std::get<std::string>(o.v_); },
                 [&](const Arr& a) {
                   // Elements follow the same rules recursively, so an Arr that contains a
                   // Subtable is not even equal to itself.
                   const Arr& b = std::get<Arr>(o.v_);
                   if (a.size() != b.size()) return false;
                   for (std::size_t k = 0; k < a.size(); ++k)
                     if (!a[k].key_equals(b[k])) return false;
                   return true;
                 },
                 [&](const Subtable&) { return false; },
                 [&](const Pattern& p) {
                   const Pattern& q = std::get<Pattern>(o.v_);
                   return p.kind == q.kind && p.text == q.text;
                 }},
      v_);
}

// Folds the record types into the expression kinds. A nested record becomes its JSON text and a
// table reference becomes its path, so both behave as Str from here on. An array becomes a flat
// Arr in storage order; its shape is dropped, so a 2 by 3 array yields six elements, not two rows.
TqValue cell_value(const RecordValue& v) {
  return std::visit(
      Overloaded{[](bool b) { return TqValue(b); },
                 [](std::uint8_t x) { return TqValue(std::int64_t{x}); },
                 [](std::int16_t x) { return TqValue(std::int64_t{x}); },
                 [](std::uint16_t x) { return TqValue(std::int64_t{x}); },
                 [](std::int32_t x) { return TqValue(std::int64_t{x}); },
                 [](std::uint32_t x) { return TqValue(std::int64_t{x}); },
                 [](std::int64_t x) { return TqValue(x); },
                 [](float x) { return TqValue(static_cast<double>(x)); },
                 [](double x) { return TqValue(x); },
                 [](const record::Complex& c) {
                   return complex_value(static_cast<double>(c.real()),
                                        static_cast<double>(c.imag()));
                 },
                 [](const record::DComplex& c) { return complex_value(c.real(), c.imag()); },
                 [](const std::string& s) { return TqValue(s); },
                 [](const Box<record::TableRecord>& r) {
                   return TqValue(record::to_json_string_ctx(r.get()));
                 },
                 [](const record::TableRef& t) { return TqValue(t.path); },
                 [](const Box<ArrayValue>& a) {
                   // Straight from the typed elements.
                   Arr out;
                   // The visitor sees the concrete element vector, so elements go directly to
                   // TqValue without a RecordValue made for each one. Complex elements still
                   // become two-element Arrs nested in the result.
                   std::visit(
                       [&](const auto& v) {
                         out.reserve(v.size());
                         for (const auto& x : v) out.push_back(element_value(x));
                       },
                       a.get().data.items);
                   return TqValue(std::move(out));
                 }},
      v.storage());
}

std::string stringify(const TqValue& v) {
  return std::visit(Overloaded{[](bool b) { return std::string(b ? "true" : "false"); },
                               [](std::int64_t i) { return std::to_string(i); },
                               [](double f) {
                                 // Also catches -0.0, which compares equal to 0.0, so both zeros
                                 // print without a sign.
                                 if (f == 0.0) return std::string("0");
                                 return debug::positional_text(f);
                               },
                               [](const std::string& s) { return s; },
                               [](const Arr&) { return std::string("[array]"); },
                               [](const Subtable&) { return std::string("[query]"); },
                               [](const Pattern&) { return std::string("[regex]"); }},
                    v.storage());
}

namespace {

// Counts scalars at every depth: [[1, 2], 3] gives 3, and an empty Arr gives 0. A text counts as 1
// however long it is.
std::uint64_t leaf_count(const TqValue& v) {
  const Arr* a = v.get_if<Arr>();
  if (!a) return 1;
  std::uint64_t n = 0;
  for (const TqValue& e : *a) n += leaf_count(e);
  return n;
}

// Appends the debug form of `v` to `out`; stops, returning false, once `out`
// holds more than `limit` characters, so a message never renders a whole
// large cell.
bool append_debug(std::string& out, const TqValue& v, std::size_t limit) {
  if (const Arr* a = v.get_if<Arr>()) {
    out += "Arr([";
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k) out += ", ";
      // The size is tested before each element and again inside the recursive call, so a huge
      // array stops early. A single leaf is still rendered whole before its length is checked, so
      // `out` can pass the limit by that leaf.
      if (out.size() > limit || !append_debug(out, (*a)[k], limit)) return false;
    }
    out += "])";
    return true;
  }
  // Arrays have returned by now; the Arr lambda remains because std::visit needs a handler for
  // every alternative.
  out += std::visit(
      Overloaded{[](bool b) { return fmt::format("Bool({})", b); },
                 [](std::int64_t i) { return fmt::format("Int({})", i); },
                 [](double f) { return "Float(" + debug::float_text(f) + ")"; },
                 [](const std::string& s) { return "Str(" + debug::quote(s) + ")"; },
                 [](const Arr&) { return std::string(); },
                 [](const Subtable& s) { return "Subtable(" + table_debug(*s.table) + ")"; },
                 [](const Pattern& p) {
                   return fmt::format("Regex({}, {})", pattern_kind(p.kind), debug::quote(p.text));
                 }},
      v.storage());
  return out.size() <= limit;
}

}  // namespace

// Values show in messages, so a long one is cut with a marker and its
// element count.
std::string debug(const TqValue& v) {
  std::string out;
  // On false, `out` holds just a prefix of the value, so the element count for the marker has to
  // come from `v` itself.
  if (append_debug(out, v, debug::kMessageValueChars)) return out;
  return debug::clip_for_message(std::move(out), leaf_count(v));
}

// Integers beyond 2^53 may be rounded to a neighbouring double, which is why compare avoids this
// route when neither side is a Float.
std::optional<double> as_f(const TqValue& v) {
  if (auto* b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  if (auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (auto* f = v.get_if<double>()) return *f;
  return std::nullopt;
}

// Numbers compare by value and texts by content. Across kinds a Str sorts before anything else,
// and pairs with no rule of their own, such as a number and an Arr, are equivalent. Equivalent
// therefore does not mean equal: use key_equals for identity.
std::weak_ordering compare(const TqValue& a, const TqValue& b) {
  using K = TqValue::Kind;
  const K ka = a.kind(), kb = b.kind();
  const auto numeric = [](K k) { return k == K::Bool || k == K::Int || k == K::Float; };
  if (ka == K::Bool && kb == K::Bool) return *a.get_if<bool>() <=> *b.get_if<bool>();
  if (numeric(ka) && numeric(kb)) {
    // Without a Float the comparison stays in 64-bit integers. As doubles, 2^53 and 2^53 + 1 would
    // round to the same number and look equal.
    if (ka != K::Float && kb != K::Float) {
      const auto ia = ka == K::Int ? *a.get_if<std::int64_t>() : std::int64_t{*a.get_if<bool>()};
      const auto ib = kb == K::Int ? *b.get_if<std::int64_t>() : std::int64_t{*b.get_if<bool>()};
      return ia <=> ib;
    }
    const double x = *as_f(a), y = *as_f(b);
    // A NaN is equivalent to every number, itself included, so it is neither less nor greater in
    // any numeric comparison.
    if (std::isnan(x) || std::isnan(y)) return std::weak_ordering::equivalent;
    if (x < y) return std::weak_ordering::less;
    if (x > y) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
  if (ka == K::Str && kb == K::Str) {
    const int c = a.get_if<std::string>()->compare(*b.get_if<std::string>());
    return c < 0   ? std::weak_ordering::less
           : c > 0 ? std::weak_ordering::greater
                   : std::weak_ordering::equivalent;
  }
  if (ka == K::Str) return std::weak_ordering::less;
  if (kb == K::Str) return std::weak_ordering::greater;
  // Arrays rank by length alone, so [1, 2] and [9, 9] are equivalent; subtables below rank by row
  // count in the same way.
  if (ka == K::Arr && kb == K::Arr) return a.get_if<Arr>()->size() <=> b.get_if<Arr>()->size();
  if (ka == K::Subtable && kb == K::Subtable) {
    return a.get_if<Subtable>()->table->nrow() <=> b.get_if<Subtable>()->table->nrow();
  }
  return std::weak_ordering::equivalent;
}

// Reads one element without converting the whole array to an Arr. With 5 elements, -1 becomes 4
// and reads the last one, while -6 becomes -1 and is outside. Outside gives Int 0 even when the
// elements are texts.
TqValue array_element(const record::ArrayData& data, std::int64_t i) {
  const auto n = static_cast<std::int64_t>(data.size());
  const std::int64_t k = i < 0 ? i + n : i;
  if (k < 0 || k >= n) return TqValue(std::int64_t{0});
  return std::visit(
      [&](const auto& v) -> TqValue { return element_value(v[static_cast<std::size_t>(k)]); },
      data.items);
}

Result<std::int64_t, TaqlError> index_number(const TqValue& index) {
  std::int64_t i = 0;
  if (auto* n = index.get_if<std::int64_t>()) {
    i = *n;
  } else if (auto* f = index.get_if<double>()) {
    // Truncation toward zero, saturating (NaN reads as 0).
    const double t = std::trunc(*f);
    if (std::isnan(t)) {
      // These branches come before the cast because converting NaN or an out-of-range double to an
      // integer is undefined in C++. The bound is 2^63, one more than the largest int64, so values
      // below it fit; 2.9 gives 2 and -0.5 gives 0.
      i = 0;
    } else if (t >= 9.2233720368547758e18) {
      i = std::numeric_limits<std::int64_t>::max();
    } else if (t <= -9.2233720368547758e18) {
      i = std::numeric_limits<std::int64_t>::min();
    } else {
      i = static_cast<std::int64_t>(t);
    }
  } else {
    return Err(
        TaqlError::eval(fmt::format("array index must be an integer, found {}", debug(index))));
  }
  return i;
}

Result<TqValue, TaqlError> index_value(const TqValue& base, const TqValue& index) {
  // The index is checked before the base, so a bad index reports its own error whatever is being
  // indexed.
  TRY_ASSIGN(const std::int64_t i, index_number(index));
  if (auto* a = base.get_if<Arr>()) {
    const auto n = static_cast<std::int64_t>(a->size());
    // The sum cannot overflow, since n is added just to a negative i; the saturated minimum stays
    // negative and ends up outside.
    std::int64_t k = i < 0 ? i + n : i;
    if (k < 0 || k >= n) return TqValue(std::int64_t{0});
    return (*a)[static_cast<std::size_t>(k)];
  }
  if (auto* s = base.get_if<Subtable>()) {
    const TaqlTable& t = *s->table;
    if (t.columns.empty()) return Err(TaqlError::eval("subquery has no column"));
    // Unlike an Arr, a Subtable does not count from the end: -1 gives Int 0. Testing the sign
    // first keeps the unsigned cast from turning a negative index into a huge one.
    if (i < 0 || static_cast<std::uint64_t>(i) >= t.columns.front().size()) {
      return TqValue(std::int64_t{0});
    }
    return cell_value(t.columns.front()[static_cast<std::size_t>(i)]);
  }
  return Err(TaqlError::eval(fmt::format("cannot index {} with [{}]", debug(base), i)));
}

}  // namespace tessaryl::taql

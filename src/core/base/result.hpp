// Result<T, E>: a value or an error, shaped like C++23's std::expected.
// Errors of one layer convert into the next layer's error type implicitly
// through Err<E2> when the outer error type is constructible from E2.
// Not thread-safe beyond the usual value semantics.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaryl {

// Marks a value as an error, so that a Result is built from it by type and not by guessing: with T
// and E both std::string, a plain string becomes the value and an Err the error.
template <class E>
class Err {
 public:
  explicit Err(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Excluding Result itself keeps copies and moves on the ordinary constructors; otherwise a T
  // constructible from anything, such as std::any, could swallow the whole Result. Alternatives
  // are picked by index because T and E may be the same type.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  // Moves the inner error out and converts it with E(...), so an explicit constructor of E is
  // enough.
  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Err<E2>&& e) : v_(std::in_place_index<1>, E(std::move(e).error())) {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
  Result(const Err<E2>& e) : v_(std::in_place_index<1>, E(e.error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Check has_value() first. Where asserts are compiled out, std::get still throws
  // std::bad_variant_access on the wrong alternative.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Copies the held value and leaves the Result intact; the fallback argument is evaluated by the
  // caller even when it isn't used.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Success carries no data here, so a flag replaces the variant. The constructors keep error_
// filled exactly when ok_ is false.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Err<E2>&& e) : error_(E(std::move(e).error())), ok_(false) {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
  Result(const Err<E2>& e) : error_(E(e.error())), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  // Requires a failed Result: without asserts, dereferencing the empty optional is undefined
  // behaviour, not an exception.
  E& error() & { assert(!ok_); return *error_; }
  const E& error() const& { assert(!ok_); return *error_; }
  E&& error() && { assert(!ok_); return std::move(*error_); }

 private:
  std::optional<E> error_;
  bool ok_ = true;
};

// An empty success value for Result<void, E> returns.
struct Ok {
  // E is deduced from the function's return type, so one `ok` object serves every error type.
  template <class E>
  operator Result<void, E>() const { return Result<void, E>(); }
};
inline constexpr Ok ok{};

}  // namespace tessaryl

// The second macro level makes __LINE__ expand before ## pastes it; pasted directly, the name
// would end in the literal text __LINE__.
#define TESSARYL_CONCAT_INNER(a, b) a##b
#define TESSARYL_CONCAT(a, b) TESSARYL_CONCAT_INNER(a, b)

// Propagates the error of a Result expression; discards its value.
#define TRY(expr)                                                  \
  do {                                                             \
    auto&& tessaryl_try_r_ = (expr);                               \
    if (!tessaryl_try_r_.has_value())                              \
      return ::tessaryl::Err(std::move(tessaryl_try_r_).error());  \
  } while (0)

// Declares or assigns `lhs` from the value of a Result expression, or
// propagates its error.
#define TRY_ASSIGN(lhs, expr) \
  TRY_ASSIGN_IMPL(TESSARYL_CONCAT(tessaryl_try_, __LINE__), lhs, expr)
// Expands to several statements in the caller's scope, because a variable declared by `lhs` must
// outlive the macro. It therefore can't be the unbraced body of an if, and two uses on one source
// line would declare the same temporary twice.
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                 \
  if (!tmp.has_value())                              \
    return ::tessaryl::Err(std::move(tmp).error());  \
  lhs = std::move(tmp).value()

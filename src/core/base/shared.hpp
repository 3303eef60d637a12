// Shared<T>: an immutable T held behind a shared pointer. Copies share the
// value, so copying a structure that nests many of them costs no deep copy;
// it behaves as a value because the T can never be changed in place.
#pragma once

#include <memory>
#include <utility>

namespace tessaryl {

template <class T>
class Shared {
 public:
  Shared() : p_(std::make_shared<const T>()) {}
  Shared(T v) : p_(std::make_shared<const T>(std::move(v))) {}

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T& get() const { return *p_; }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.p_ == b.p_ || *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<const T> p_;
};

}  // namespace tessaryl

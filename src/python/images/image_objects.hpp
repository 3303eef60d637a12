// The state behind the Python `image` and `coordinates` objects. Each holds
// its value behind its own mutex, taken only briefly with the interpreter
// lock held: methods copy what they need (a shared snapshot of the image, a
// copy of the system) and work on the copy, so no method waits on a mutex
// while another holds it across a released interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/images/coordinates.hpp"
#include "core/images/image.hpp"

namespace tessaryl::python {

class PyCoordinates {
 public:
  explicit PyCoordinates(images::CoordinateSystem cs) : cs_(std::move(cs)) {}

  images::CoordinateSystem get() const {
    std::lock_guard lock(mu_);
    return cs_;
  }
  template <class F>
  auto edit(F&& f) {
    std::lock_guard lock(mu_);
    return f(cs_);
  }

 private:
  mutable std::mutex mu_;
  images::CoordinateSystem cs_;
};

class PyImage {
 public:
  PyImage(std::string name, std::shared_ptr<const images::Image> image)
      : name_(std::move(name)), shape_(image->shape()), image_(std::move(image)) {}

  const std::string& name() const { return name_; }
  const std::vector<std::uint64_t>& shape() const { return shape_; }
  std::shared_ptr<const images::Image> image() const {
    std::lock_guard lock(mu_);
    return image_;
  }
  void set_image(std::shared_ptr<const images::Image> image) {
    std::lock_guard lock(mu_);
    image_ = std::move(image);
  }
  // Serialises writes of this object's image; taken with the interpreter
  // lock released.
  std::mutex& write_mutex() const { return write_mu_; }

 private:
  const std::string name_;
  mutable std::mutex write_mu_;
  const std::vector<std::uint64_t> shape_;
  mutable std::mutex mu_;
  std::shared_ptr<const images::Image> image_;
};

void add_image_class(pybind11::module_& m);
void add_coordinates_class(pybind11::module_& m);

}  // namespace tessaryl::python

#pragma once
// A box through which the main thread hands a value to the engine thread without waiting for it:
// every read and every replacement of the whole value takes the box's own lock.

#include <mutex>
#include <utility>

namespace yarvel::app::scene {

template <typename T>
class LiveValue {
 public:
  explicit LiveValue(T value = {}) : value_(std::move(value)) {}

  T value() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void setValue(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  T value_;
};

}  // namespace yarvel::app::scene

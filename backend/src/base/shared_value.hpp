#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace tidewatch {

// An optional value that copies share, compared by value: what many records
// carry alike (their process's supervisor, their namespace) is held once, so
// a list of 100,000 records holds a pointer each, not a copy each. Reads as
// an optional does; a change goes through edit(), which first makes the
// value this one's own.
template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  // Implicit, as an optional's are, so that a value or an optional can be
  // handed wherever one is taken.
  // cppcheck-suppress noExplicitConstructor
  SharedValue(std::nullopt_t) {}
  // cppcheck-suppress noExplicitConstructor
  SharedValue(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  // cppcheck-suppress noExplicitConstructor
  SharedValue(const std::optional<T>& value) {
    if (value) value_ = std::make_shared<const T>(*value);
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  std::optional<T> optional() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

  // The value, to change; this one's own copy from then on. Has a value.
  T& edit() {
    auto own = std::make_shared<T>(*value_);
    T& value = *own;
    value_ = std::move(own);
    return value;
  }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    if (!a.value_ || !b.value_) return a.value_ == b.value_;
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

}  // namespace tidewatch

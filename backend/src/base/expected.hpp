#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace tidewatch {

// A value or the error that prevented it: the small part of C++23's
// std::expected that this code base uses, while it builds as C++20.
template <class T, class E>
class Expected {
 public:
  // Implicit on purpose, so that a function can simply return its value.
  // cppcheck-suppress noExplicitConstructor
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  static Expected failure(E error) { return Expected(std::in_place_index<1>, std::move(error)); }

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  const E& error() const {
    assert(!has_value());
    return std::get<1>(state_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  template <std::size_t I, class V>
  Expected(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}

  std::variant<T, E> state_;
};

}  // namespace tidewatch

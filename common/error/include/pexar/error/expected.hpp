// A value or an error: the small stand-in for std::expected that C++20 lacks.
//
// Expected<T, E> holds either a T (success) or an E (failure). It converts
// implicitly from a T, from Unexpected<G> (made by unexpected(e)) and, when the
// two types cannot be confused, from an E directly, so that a function returning
// Result<T> can simply `return value;` or `return error;`.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pexar {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "value and error types must differ");

 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}       // NOLINT: implicit by design
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_constructible_v<E, U &&>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}  // NOLINT
  // An error, or anything that converts to one, when it cannot be taken for a value.
  template <class G>
    requires(std::is_convertible_v<G &&, E> && !std::is_constructible_v<T, G &&> &&
             !std::is_same_v<std::decay_t<G>, Expected>)
  Expected(G&& e) : v_(std::in_place_index<1>, E(std::forward<G>(e))) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(has_value());
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & {
    assert(!has_value());
    return *std::get_if<1>(&v_);
  }
  const E& error() const& {
    assert(!has_value());
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : e_(E(std::move(u.error))) {}  // NOLINT
  template <class G>
    requires(std::is_convertible_v<G &&, E> && !std::is_same_v<std::decay_t<G>, Expected>)
  Expected(G&& e) : e_(E(std::forward<G>(e))) {}  // NOLINT

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & {
    assert(!has_value());
    return *e_;
  }
  const E& error() const& {
    assert(!has_value());
    return *e_;
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

}  // namespace pexar

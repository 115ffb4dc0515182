/*
 * Holds a function's outcome as either a value or an error. A failing function returns
 * `unexpected(e)`, whose wrapper type steers the constructors to the error side; a plain value
 * goes to the value side. Callers test the result before reading: `value()` requires success and
 * `error()` requires failure, which the asserts check.
 */
#pragma once
// A value or an error, shaped like std::expected so call sites read the same.
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <class E>
class Unexpected {
public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

private:
  E error_;
};

// Decays the argument type, so an lvalue is copied into the wrapper instead of being held by
// reference.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class [[nodiscard]] Result {
public:
  using value_type = T;
  using error_type = E;

  // Alternatives are chosen by index, not by type, so T and E may be the same type.
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The two exclusions keep copies of a Result and wrapped errors out of this constructor even
  // when T accepts nearly anything.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G may differ from E as long as E can be constructed from it.
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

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

  // Copies the held value; the caller evaluates the fallback expression even on success.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

private:
  std::variant<T, E> v_;
};

// With no value to store, success is the absence of an error, so `return {};` reports success.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : error_(std::in_place, std::move(u).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

private:
  // Optional so that error types without a default value fit.
  std::optional<E> error_;
};

}  // namespace base

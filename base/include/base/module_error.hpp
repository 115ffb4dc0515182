#pragma once
// The shape every module error shares: one kind out of a variant, looked at through
// `get<Kind>()`, and a debug text built from the kind's name and fields. A module writes only
// its kinds and their display and cause texts:
//
//   struct AdbErrorKinds {
//     struct Failed { std::string text; };
//     struct Io { boost::system::error_code error; };
//     using Variant = std::variant<Failed, Io>;
//   };
//   class AdbError : public base::ModuleErrorBase<AdbErrorKinds> {
//   public:
//     using ModuleErrorBase::ModuleErrorBase;
//     std::string display() const;
//     std::vector<std::string> causes() const;
//   };
//
// The kinds sit in a struct of their own because a class cannot name its own nested types in
// its base list; deriving from that struct keeps them reachable as `AdbError::Failed`.
#include "base/error.hpp"

#include <boost/pfr/core.hpp>
#include <boost/pfr/tuple_size.hpp>

#include <fmt/format.h>

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace base {

namespace detail {

template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// The unqualified name of a type: "Io" for adb_client::AdbErrorKinds::Io.
std::string kind_name(const std::type_info& type);

// One field as the debug text shows it: error codes and errors by their own texts.
template <class T>
std::string debug_field(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires { value.category(); value.message(); }) {
    return value.message();
  } else if constexpr (requires { { value.debug() } -> std::convertible_to<std::string>; }) {
    return value.debug();
  } else if constexpr (ModuleError<T>) {
    return value.display();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", value);
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

}  // namespace detail

template <class Kinds>
class ModuleErrorBase : public Kinds {
public:
  using Variant = typename Kinds::Variant;

  ModuleErrorBase(Variant v) : v_(std::move(v)) {}
  // From one kind directly, so that a kind converts wherever the error is expected.
  template <class K>
    requires detail::IsAlternative<std::remove_cvref_t<K>, Variant>::value
  ModuleErrorBase(K&& kind) : v_(std::forward<K>(kind)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }

  // The kind's name, then its fields in parentheses when it has any: "Closed",
  // "TooLarge(16777217, 16777216)", "Video(Protocol(bad size))".
  std::string debug() const {
    return std::visit(
        [](const auto& kind) {
          using K = std::remove_cvref_t<decltype(kind)>;
          std::string text = detail::kind_name(typeid(K));
          if constexpr (boost::pfr::tuple_size_v<K> > 0) {
            std::vector<std::string> fields;
            boost::pfr::for_each_field(kind, [&](const auto& field) { fields.push_back(detail::debug_field(field)); });
            text += fmt::format("({})", fmt::join(fields, ", "));
          }
          return text;
        },
        v_);
  }

private:
  Variant v_;
};

}  // namespace base

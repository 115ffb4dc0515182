#include "base/module_error.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace base::detail {

std::string kind_name(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  const std::string_view name = status == 0 ? demangled.get() : type.name();
  // Kinds are plain structs, never templates, so the last "::" ends the qualification.
  const auto colons = name.rfind("::");
  return std::string(colons == std::string_view::npos ? name : name.substr(colons + 2));
}

}  // namespace base::detail

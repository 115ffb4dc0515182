#pragma once
#include <string_view>

namespace update {

// Whether dotted version `a` is newer than `b`: parts compared as numbers from the left, a
// missing part or one that is not a plain unsigned 64-bit number (an optional leading "+"
// allowed) counting as 0.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace update

#pragma once
#include "proto/messages.hpp"

#include <optional>

namespace proto {

// The generated serializer writes a float of -0.0, which the peers expect left out like
// 0.0. Returns `envelope` itself, or a copy in `scratch` with such floats set to 0.0.
const Envelope& writable_form(const Envelope& envelope, std::optional<Envelope>& scratch);

}  // namespace proto

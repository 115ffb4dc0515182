#pragma once
#include "proto/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace proto {

// The generated serializer writes a float of -0.0, which the peers expect left out like
// 0.0. Returns `envelope` itself, or a copy in `scratch` with such floats set to 0.0.
const Envelope& writable_form(const Envelope& envelope, std::optional<Envelope>& scratch);

// Writes `source`, whose sizes ByteSizeLong has just cached, into the `size` bytes at `target`.
void write_body(const Envelope& source, std::uint8_t* target, std::size_t size);

}  // namespace proto

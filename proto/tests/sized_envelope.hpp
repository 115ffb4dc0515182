#pragma once
// Envelopes of an exact encoded size, for the frame limits.
#include "proto/frame.hpp"

#include <cstddef>
#include <string>

namespace test_support {

// A FileChunk envelope whose encoding is exactly `size` bytes (size >= 5).
inline proto::Envelope envelope_of_size(std::size_t size) {
  proto::Envelope e;
  std::string data(size, 'x');
  for (std::size_t d = size; d-- > 0;) {
    data.resize(d);
    e.mutable_file_chunk()->set_data(data);
    if (e.ByteSizeLong() == size) return e;
  }
  return e;
}

}  // namespace test_support

/*
 * Supplies a file's bytes piece by piece, either from disk or from a generator that gives the same
 * bytes for the same seed and read sizes.
 */
#include "source.hpp"

#include <algorithm>
#include <cstring>

namespace companion_client {

FileSource::FileSource(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (file_ == nullptr) throw Failure{kUsage, "cannot open " + path.string()};
}

FileSource::~FileSource() { std::fclose(file_); }

std::size_t FileSource::read(char* into, std::size_t max) {
  const auto n = std::fread(into, 1, max, file_);
  // A count of 0 alone would look like the end of the file.
  if (n == 0 && std::ferror(file_)) throw Failure{kUsage, "read error"};
  return n;
}

std::size_t PatternSource::read(char* into, std::size_t max) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
  for (std::size_t i = 0; i < n; i += 8) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // The last copy is cut to fit: n = 20 copies 8, 8 and 4 bytes.
    std::memcpy(into + i, &state_, std::min<std::size_t>(8, n - i));
  }
  left_ -= n;
  return n;
}

}  // namespace companion_client

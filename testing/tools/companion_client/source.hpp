/*
 * Lets a sender pull bytes without knowing their origin: each read fills at most max bytes and
 * returns the count, with 0 as the end.
 */
#pragma once
// A file's bytes, from disk or made up for load.
#include "common.hpp"

#include <cstdio>

namespace companion_client {

class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t read(char* into, std::size_t max) = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(const fs::path& path);
  ~FileSource() override;
  std::size_t read(char* into, std::size_t max) override;

 private:
  std::FILE* file_;
};

class PatternSource : public Source {
 public:
  // A zero state would stay zero under the xor shifts, so the low bit is forced on; seeds 4 and 5
  // therefore give the same bytes.
  PatternSource(std::uint64_t size, std::uint64_t seed) : left_(size), state_(seed | 1) {}
  std::size_t read(char* into, std::size_t max) override;

 private:
  std::uint64_t left_;
  std::uint64_t state_;
};

}  // namespace companion_client

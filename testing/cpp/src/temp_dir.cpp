/*
 * Gives a test a fresh directory that is deleted with the object, on /dev/shm when asked for and
 * present, and lists a directory's entry names.
 */
#include "test_support/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix, Place place) {
  const fs::path parent = place == Place::tmpfs && fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                                                : fs::temp_directory_path();
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds the
  // real path.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ignored);
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare lists directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support

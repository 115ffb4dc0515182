#pragma once
// A directory of the test's own: made fresh and private (mkdtemp), removed with all it holds
// when the object goes.
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class TempDir {
public:
  // Where the directory is made: the system's temporary directory, or tmpfs (/dev/shm) where the
  // machine has it, for tests that write many bytes.
  enum class Place { temp, tmpfs };

  // The directory's name starts with `prefix`; throws when it cannot be made.
  explicit TempDir(const std::string& prefix = "tq", Place place = Place::temp);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// The names of the entries in `dir`, sorted; none when it does not exist.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

}  // namespace test_support

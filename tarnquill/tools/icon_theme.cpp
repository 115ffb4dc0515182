// Writes the drawn application icon as the PNG files of an icon theme under the folder given,
// for `cmake --install` to put under share/icons.
#include "daemon/tray/icon_files.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ICONS_FOLDER\n", argv[0]);
    return 2;
  }
  if (const auto failed = tarnquill::icon::write_theme(argv[1]); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  return 0;
}

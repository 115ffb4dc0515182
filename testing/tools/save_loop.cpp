// Saves numbered versions of the settings until it is killed. Version n has n devices,
// video.max_fps = n and the marker given on the command line as ui.language, so a reader
// can tell whether the file it finds is one whole save.
#include "config/config.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const std::string marker = argc > 1 ? argv[1] : "loop";
  for (std::uint32_t n = 1;; n = n % 200 + 1) {
    config::Config c;
    c.video.max_fps = n;
    c.ui.language = marker;
    for (std::uint32_t i = 0; i < n; ++i) c.remember_device("device-" + std::to_string(i), "phone " + marker);
    if (auto r = c.save(); !r) {
      std::fprintf(stderr, "save failed: %s\n", r.error().display().c_str());
      return 1;
    }
  }
}

#include "mirror/error.hpp"

#include <fmt/format.h>

namespace mirror {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string Error::display() const {
  return std::visit(
      Overload{
          [](const Gst& e) { return "GStreamer: " + e.message; },
          [](const MissingElement& e) {
            return fmt::format(
                "GStreamer element `{}` not found; install gstreamer1.0-plugins-base, "
                "gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad and gstreamer1.0-libav "
                "(Debian package names)",
                e.name);
          },
          [](const Pipeline& e) { return "video pipeline: " + e.text; },
          [](const Video& e) { return e.error.display(); },
          [](const DBus& e) { return "D-Bus: " + e.message; },
      },
      v_);
}

std::vector<std::string> Error::causes() const {
  if (auto* e = get<Video>()) return e->error.causes();
  return {};
}

std::string Error::debug() const {
  return std::visit(Overload{
                        [](const Gst& e) { return fmt::format("Gst({})", e.message); },
                        [](const MissingElement& e) { return fmt::format("MissingElement({})", e.name); },
                        [](const Pipeline& e) { return fmt::format("Pipeline({})", e.text); },
                        [](const Video& e) { return fmt::format("Video({})", e.error.debug()); },
                        [](const DBus& e) { return fmt::format("DBus({})", e.message); },
                    },
                    v_);
}

}  // namespace mirror

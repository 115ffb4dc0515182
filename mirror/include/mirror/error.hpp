#pragma once
// The error of the screen mirror, the options that open a mirror window, and the callback
// through which a window reports a failure.
#include "base/module_error.hpp"
#include "base/result.hpp"
#include "streams/video.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirror {

struct ErrorKinds {
  // GStreamer failed to initialise or to parse a launch string; carries GLib's message.
  struct Gst {
    std::string message;
  };
  struct MissingElement {
    std::string name;
  };
  struct Pipeline {
    std::string text;
  };
  struct Video {
    streams::video::Error error;
  };
  struct DBus {
    std::string message;
  };
  // A loopback device that a running webcam bridge of another phone holds.
  struct DeviceBusy {
    std::string device;
    std::string owner;
  };
  using Variant = std::variant<Gst, MissingElement, Pipeline, Video, DBus, DeviceBusy>;
};

class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;
  static Error pipeline(std::string text) { return Error(Pipeline{std::move(text)}); }

  std::string display() const;
  std::vector<std::string> causes() const;
};

template <class T>
using Result = base::Result<T, Error>;

// The packages holding the checked GStreamer elements on the distribution that an os-release
// text describes (by its ID, then ID_LIKE), followed by whose names they are; Arch's names
// for any other distribution.
std::string element_packages(std::string_view os_release);

// The same for the os-release file at `path`; a missing file gives Arch's names.
std::string element_packages_at(const std::filesystem::path& path);

struct MirrorOptions {
  std::string title;
  std::uint32_t max_size = 0;
  std::uint32_t bit_rate = 0;
  std::uint32_t max_fps = 0;
  std::uint16_t video_port = 0;

  streams::video::VideoRequest request() const { return {max_size, bit_rate, max_fps}; }
};

// Called on the GTK main thread only, once per failure.
using OnMirrorError = std::shared_ptr<std::function<void(Error)>>;

}  // namespace mirror

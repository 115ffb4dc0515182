#pragma once
// The phone's camera as a camera of the computer: the camera socket's H.264 decoded, cropped,
// turned, mirrored and scaled into raw frames for a v4l2loopback device.
#include "base/task.hpp"
#include "mirror/error.hpp"
#include "mirror/launch.hpp"
#include "mirror/gst.hpp"
#include "streams/video.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirror::webcam {

inline constexpr const char* kSysfsRoot = "/sys/class/video4linux";
// The card label our set-up gives the loopback device.
inline constexpr const char* kDeviceName = "TarnQuill Camera";
inline constexpr std::uint32_t kBitRate = 8'000'000;

// Everything in front of the sink; the sink follows after " ! ".
inline constexpr const char* kCameraHead =
    "appsrc name=src is-live=true do-timestamp=true format=time ! h264parse ! decodebin ! videoconvert ! "
    "aspectratiocrop name=crop ! videoflip name=turn ! videoflip name=mirror ! videoscale add-borders=true ! "
    "videorate ! capsfilter name=mode ! videoconvert ! video/x-raw,format=YUY2";
inline constexpr const char* kLoopbackSink = "v4l2sink name=sink sync=false";

struct WebcamOptions {
  std::string device;
  streams::video::VideoRequest request;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool front = true;
  bool mic = false;
  bool mirror = false;
  bool wide = true;
  std::uint32_t rotation = 0;  // quarter turns clockwise; the two low bits count
  // The phone's display name: named to the user when a second phone asks for this device.
  std::string owner;
};

// The 20 bytes written to the camera socket after connecting.
struct CameraRequest {
  bool front = true;
  streams::video::VideoRequest request;
  bool wide = true;

  std::array<std::uint8_t, 20> encode() const;
};

enum class Facing { Front, Back };

// One entry of the video4linux class directory.
struct VideoDevice {
  std::string name;
  bool is_virtual = false;
  std::string path;
};

// A property value set by its text form (gst_util_set_object_arg): enums by nick, fractions,
// caps.
struct ElementSetting {
  std::string element;
  std::string property;
  std::string value;
  bool operator==(const ElementSetting&) const = default;
};

// The settings of the camera pipeline's named elements for these options.
std::vector<ElementSetting> element_settings(const WebcamOptions& options);
// Applies each setting; an element or property the pipeline lacks is skipped.
void apply_settings(GstElement* pipeline, std::span<const ElementSetting> settings);

using Parsed = mirror::AppPipeline;

// The pipeline of a launch string and its application source "src".
mirror::Result<Parsed> parse_pipeline(std::string_view launch);

// The entries of the class directory at `root`, sorted by path component by component (so
// /dev/video10 comes before /dev/video2); empty when it cannot be read.
std::vector<VideoDevice> scan_devices(const std::filesystem::path& root = kSysfsRoot);
// The devices a bridge may write to, best first: those named kDeviceName, then other virtual ones.
std::vector<std::string> loopback_candidates(std::span<const VideoDevice> devices);
// The first candidate no running bridge of this process holds; when every one is held, the
// first one (so that starting on it names its holder); nothing without a candidate.
std::optional<std::string> find_loopback_device(const std::filesystem::path& root = kSysfsRoot);

// The owner of the running bridge that holds `device`, if one does.
std::optional<std::string> holder_of(const std::string& device);
// The "webcam" notification's text when a device is held by the phone `owner`.
std::string busy_text(const std::string& owner);

// The virtual microphone beside the camera, as set up by the microphone bridge. Releasing it
// stops its pipeline and unloads its sound-server modules.
class MicBridge {
public:
  virtual ~MicBridge() = default;
  // The microphone pipeline's application source.
  virtual GstElement* source() const = 0;
};

using MicTask = std::function<boost::asio::awaitable<void>(mirror::gst::Ptr<GstElement> source, std::uint16_t port)>;

// What webcam::start builds on besides the options; tests put an appsink in place of the
// loopback device's sink.
struct Hooks {
  std::string sink = kLoopbackSink;
  // Sets up the virtual microphone when the options ask for it; nothing when it failed (it
  // logs why). Without it the camera runs alone.
  std::function<std::unique_ptr<MicBridge>()> mic_setup;
  // The microphone's stream task, spawned by the camera task.
  MicTask mic_task;
  // appsrc's queue bound; 0: 200 ms of the requested bit rate.
  std::uint64_t max_queued_bytes = 0;
};

// The task's inputs: the camera source, the microphone's (when set up) and the sockets.
struct CameraTaskArgs {
  mirror::gst::Ptr<GstElement> camera_source;
  mirror::gst::Ptr<GstElement> mic_source;
  MicTask mic_task;
  streams::video::VideoRequest request;
  std::uint16_t camera_port = 0;
  std::uint16_t mic_port = 0;
  bool front = true;
  bool wide = true;
  std::uint64_t max_queued_bytes = 0;
};

struct BusErrors;

// Streams the camera into its source until the first failure, which it logs at WARN
// "webcam: {}" and returns; an error posted on the camera pipeline's bus ends it as well.
boost::asio::awaitable<mirror::Result<void>> camera_task(CameraTaskArgs args, std::shared_ptr<BusErrors> errors);

// A running bridge. Releasing it stops it.
class Webcam {
public:
  Webcam(Webcam&&) noexcept;
  Webcam& operator=(Webcam&&) noexcept;
  ~Webcam();

  bool is_finished() const;
  // Aborts the camera task, stops the pipeline, releases the microphone and the device.
  void stop();
  const std::string& device() const;
  // For tests and measurements: the camera pipeline and its source.
  GstElement* pipeline() const;
  GstElement* source() const;

  struct State;

private:
  friend mirror::Result<Webcam> start(boost::asio::any_io_executor, std::uint16_t, std::uint16_t,
                                      const WebcamOptions&, Hooks);
  explicit Webcam(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the bridge on the options' device; refuses a device another bridge holds.
mirror::Result<Webcam> start(boost::asio::any_io_executor runtime, std::uint16_t camera_port, std::uint16_t mic_port,
                             const WebcamOptions& options, Hooks hooks = {});

}  // namespace mirror::webcam

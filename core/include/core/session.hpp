#pragma once
// One prepared phone: the server runs and answers, the control connection is open, the media
// sockets are forwarded to local ports and the phone has joined the clipboard hub.
#include "adb_client/client.hpp"
#include "base/module_error.hpp"
#include "core/artifacts.hpp"
#include "core/bootstrap.hpp"
#include "core/clipboard.hpp"
#include "core/control.hpp"
#include "base/task.hpp"
#include "core/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core::session {

namespace asio = boost::asio;

inline constexpr std::string_view VIDEO_SOCKET = "localabstract:tarnquill-video";
inline constexpr std::string_view AUDIO_SOCKET = "localabstract:tarnquill-audio";
inline constexpr std::string_view CAMERA_SOCKET = "localabstract:tarnquill-camera";
inline constexpr std::string_view MIC_SOCKET = "localabstract:tarnquill-mic";

struct ErrorKinds {
  using Variant = std::variant<core::transport::Error, core::bootstrap::Error, core::control::Error, adb_client::AdbError>;
};

// Shows the wrapped error unchanged and adds no level to its causes.
class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  std::string display() const;
  std::vector<std::string> causes() const;
  // Names the step the wrapped error came from: "Transport(NotOnline(ABC))".
  std::string debug() const;
};

struct Starter;

class Session {
public:
  // Every forward made is removed again when the start fails or is cancelled half-way.
  static asio::awaitable<base::Result<Session, Error>> start(const adb_client::AdbClient& adb, std::string_view serial,
                                                             const core::Artifacts& artifacts,
                                                             const core::clipboard::ClipboardHub& hub);

  // The reason the session ended: "control connection closed", "server on the phone exited",
  // or the control error's text.
  asio::awaitable<std::string> wait_end();

  // Stops the tasks and removes the five forwards, giving the adb server 5 s to answer;
  // failures are only logged.
  static asio::awaitable<void> close(Session session);

  const std::string& serial() const { return serial_; }
  const std::string& model() const { return model_; }
  const core::control::Sender& outgoing() const { return outgoing_; }
  std::uint16_t control_port() const { return control_port_; }
  std::uint16_t video_port() const { return video_port_; }
  std::uint16_t audio_port() const { return audio_port_; }
  std::uint16_t camera_port() const { return camera_port_; }
  std::uint16_t mic_port() const { return mic_port_; }
  bool has_server_task() const { return server_task_.valid(); }

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

private:
  friend struct Starter;
  Session() = default;

  std::string serial_;
  std::string model_;
  adb_client::AdbClient adb_;
  core::control::Sender outgoing_;
  core::control::ControlTasks control_tasks_;
  base::Task<void> server_task_;
  std::uint16_t video_port_ = 0;
  std::uint16_t audio_port_ = 0;
  std::uint16_t camera_port_ = 0;
  std::uint16_t mic_port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace core::session

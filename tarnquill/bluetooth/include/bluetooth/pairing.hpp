#pragma once
// One Bluetooth pairing attempt: the computer's adapter made pairable and discoverable, and a
// BlueZ agent that lets only the device the user confirmed pair. Every system-bus call is
// asynchronous, so a slow bluetoothd never stalls the GTK thread. GTK thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnquill::bluetooth {

inline constexpr const char* agent_path = "/space/orvel/TarnQuill/agent";

// How an attempt ended.
struct PairingResult {
  enum class Kind {
    StartFailed,  // the adapter or the agent could not be set up; `text` is the error
    Failed,       // cancelled, timed out; `text` is the reason
    Paired,       // `text` is the paired device's name
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// A pairing question held until the user answers it.
struct Question {
  std::string device;                 // the asking device's name
  std::optional<std::string> number;  // the six digits of a numeric comparison
};

// What the attempt tells its owner, on the GTK thread. After `done` nothing more is told.
struct Events {
  std::function<void(const std::string& name)> opened;  // pairable under the computer's name
  std::function<void(const std::string& code)> code;    // a code to enter (or compare) on the phone
  std::function<void(const Question&)> question;
  std::function<void()> question_closed;  // answered by the user or withdrawn by BlueZ
  std::function<void(const PairingResult&)> done;  // exactly once
};

struct Options {
  std::chrono::milliseconds limit = std::chrono::seconds(180);
  std::chrono::milliseconds call_timeout = std::chrono::seconds(25);
};

class Attempt;

class PairingSession {
public:
  // Starts at once; whether the start worked arrives through `events`.
  static std::unique_ptr<PairingSession> start(Events events, Options options = {});
  // Ends the attempt as cancelled when it is still open.
  ~PairingSession();
  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;

  // Ends the attempt with "отменено"; `done` runs before this returns.
  void cancel();
  // The user's answer to the question held now; nothing when none is held.
  void accept();
  void reject();

private:
  explicit PairingSession(std::shared_ptr<Attempt> attempt) : attempt_(std::move(attempt)) {}
  std::shared_ptr<Attempt> attempt_;
};

// For the way out of the process: every open attempt ends as cancelled, and what it still owes
// BlueZ (the agent unregistered, the adapter put back) is on the bus before this returns.
void end_open_attempts();

// Six decimal digits, zeros kept: how codes are shown and compared.
std::string six_digits(std::uint32_t value);

}  // namespace tarnquill::bluetooth

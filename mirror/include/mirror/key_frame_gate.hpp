#pragma once
// Bounds the access units waiting in front of the decoder. Dropping an undecoded access
// unit breaks every later one that refers to it, so once the queue is full the gate drops
// everything up to the next key frame that finds room, which refers to nothing before it.
#include <cstdint>

namespace mirror::window {

// About a second of a 60 frames/s stream: the units that arrive while the decoder starts up
// stay below it, so a stream never starts by waiting for its second key frame.
inline constexpr std::uint64_t kMaxQueuedAccessUnits = 60;

class KeyFrameGate {
public:
  explicit KeyFrameGate(std::uint64_t max_queued = kMaxQueuedAccessUnits) : max_queued_(max_queued) {}

  // Whether the next access unit goes to the decoder, with `queued` units waiting for it.
  bool admit(bool key_frame, std::uint64_t queued) {
    if (queued >= max_queued_) {
      dropping_ = true;
      return false;
    }
    if (key_frame) dropping_ = false;
    return !dropping_;
  }

private:
  std::uint64_t max_queued_;
  bool dropping_ = false;
};

}  // namespace mirror::window

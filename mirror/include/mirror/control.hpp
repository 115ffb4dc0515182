#pragma once
// The sending side of a session's outgoing control queue, as the mirror sees it.
#include "tarnquill.pb.h"

#include <functional>

namespace mirror {

// Puts one message on the queue without waiting; safe from any thread. A message sent after
// the session's writer has gone is dropped.
using ControlSender = std::function<void(tarnquill::v1::Envelope)>;

}  // namespace mirror

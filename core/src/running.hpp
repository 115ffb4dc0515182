#pragma once
#include "core/task.hpp"

namespace tarnquill_core::detail {

using tarnquill_core::running;

}  // namespace tarnquill_core::detail

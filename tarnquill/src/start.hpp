#pragma once
#include "base/error.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <span>
#include <string>

namespace tarnquill::main {

enum class Exit { Success, Usage };

// The main routine: logging, start-up migrations, language, adb client, then one command.
// It runs on the process's main thread; commands block on the runtime for their async work
// and may run a GUI main loop on this thread.
base::Result<Exit, base::Error> async_main(base::Runtime& runtime, std::span<const std::string> args);

}  // namespace tarnquill::main

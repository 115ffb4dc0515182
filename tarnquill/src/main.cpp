#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kVersion = "0.1.0.110";

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("tarnquill %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  const base::Error error("this build only answers --version");
  std::fputs(base::format_report(error).c_str(), stderr);
  return 1;
}

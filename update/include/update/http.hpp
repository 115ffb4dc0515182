#pragma once
// The HTTPS client of the check and the download. Only https is spoken, with the peer's
// certificate and host name verified: the manifest's SHA-256 is the package's only check, so
// the manifest must come from the site itself. Redirects are not followed.
#include "base/result.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace update {

struct HttpAgent {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The whole request, the body included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
  // Certificates to trust instead of the system's; empty for the system's.
  std::string ca_file;
  // Once set, a transfer under way ends within about a second with kStopped: a process on its
  // way out does not wait for a download.
  std::shared_ptr<const std::atomic<bool>> stop;
};

inline constexpr std::string_view kStopped = "stopped";

HttpAgent http_agent();

// Takes each piece of a 2xx body as it arrives; an error text stops the transfer.
using BodySink = std::function<std::optional<std::string>(std::string_view)>;

struct Response {
  long status = 0;
  // Why the sink stopped the body, when it did.
  std::optional<std::string> body_error;
};

// A GET; the error is the client's text of a transport failure. HTTP error statuses are
// responses, and their bodies never reach the sink; past 64 KiB of one the request ends there.
base::Result<Response, std::string> get(const HttpAgent& agent, const std::string& url, const BodySink& sink);

// The response when its status is 2xx, else "{prefix}: {client's error}" or "{prefix}: HTTP {status}".
base::Result<Response, std::string> request_error(base::Result<Response, std::string> result, std::string_view prefix);

}  // namespace update

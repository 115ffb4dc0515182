/*
 * Performs one HTTPS GET and streams a 2xx body to the caller's sink. get() configures a curl
 * handle and shares a Transfer with on_body, which runs inside curl_easy_perform; afterwards get()
 * reads the Transfer to learn why the transfer ended. request_error() is a separate step that
 * turns other statuses into errors, so a caller of get() alone must look at the status itself.
 */
#include "update/http.hpp"

#include "base/version.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace update {

namespace {

// An error page is not the document asked for: this much of it is read and dropped, then the
// request ends with its status, so an endless one cannot keep us busy until the time limit.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;
  std::optional<std::string> body_error;
  std::size_t error_body = 0;
  bool error_body_cut = false;
};

// Returning anything but n makes curl end the transfer with a write error. The reason is therefore
// stored in the Transfer first, where get() finds it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // 0 means not asked yet; the response code is known by the time body data arrives.
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status < 200 || t->status > 299) {
    // error_body stays within the limit, so this cannot wrap. With 60000 bytes dropped, 5536
    // remain, and a chunk of 16384 ends the request.
    if (n > kErrorBodyLimit - t->error_body) {
      t->error_body_cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->error_body += n;
    return n;
  }
  if (auto error = (*t->sink)(std::string_view(data, n))) {
    t->body_error = std::move(*error);
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A nonzero return aborts the transfer, which get() reports as kStopped.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(data)->load() ? 1 : 0;
}

}  // namespace

HttpAgent http_agent() { return {}; }

base::Result<Response, std::string> get(const HttpAgent& agent, const std::string& url, const BodySink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::unexpected(std::string("curl_easy_init failed"));
  CURL* c = curl.get();
  Transfer transfer{c, &sink, 0, std::nullopt, 0, false};
  char error[CURL_ERROR_SIZE] = {};
  const std::string agent_name = fmt::format("TarnQuill/{}", base::app_version);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed: a 301 stays a status outside 2xx and becomes "HTTP 301" in
  // request_error().
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!agent.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, agent.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(agent.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(agent.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent_name.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (agent.stop) {
    // Curl leaves progress calls off by default; without this the stop flag would not be polled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, agent.stop.get());
  }
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_ABORTED_BY_CALLBACK) return base::unexpected(std::string(kStopped));
  // Both cases below also end with a curl write error, so they must be handled before the general
  // check of code.
  if (transfer.body_error) return Response{transfer.status, std::move(transfer.body_error)};
  if (transfer.error_body_cut) return Response{transfer.status, std::nullopt};
  if (code != CURLE_OK) return base::unexpected(std::string(error[0] ? error : curl_easy_strerror(code)));
  // An empty body never reaches on_body, which leaves status at 0 until it is read here.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.status);
  return Response{transfer.status, std::nullopt};
}

base::Result<Response, std::string> request_error(base::Result<Response, std::string> result, std::string_view prefix) {
  if (!result) return base::unexpected(fmt::format("{}: {}", prefix, result.error()));
  if (result->status < 200 || result->status > 299) {
    return base::unexpected(fmt::format("{}: HTTP {}", prefix, result->status));
  }
  return result;
}

}  // namespace update

// libFuzzer target: the first frame on a link connection, after the TLS handshake and before
// the phone is known. It is read with the small first-frame limit; a pairing request passes
// only with the open window's code, a Hello only with a paired phone's token.
#include "base/log.hpp"
#include "phone_link/identity.hpp"
#include "proto/frame.hpp"
#include "shared.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>

// The sanitizers' own (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

namespace asio = boost::asio;
using namespace phone_link;

constexpr std::string_view kCode = "123456";
constexpr std::string_view kPhone = "phone-1";
constexpr std::string_view kToken = "token-of-phone-1";

void require(bool holds) {
  if (!holds) std::abort();
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void judge(detail::Shared& shared, const proto::Envelope& envelope) {
  if (envelope.msg_case() == proto::Envelope::kPairRequest) {
    const auto& request = envelope.pair_request();
    const auto result = detail::handle_pair_request(shared, request, "127.0.0.1");
    const bool right = trimmed(request.code()) == kCode && !request.device_id().empty() &&
                       request.device_id().size() <= 64;
    require(result.ok() == right);
    if (!result.ok()) {
      require(result.secret().empty());
      require(shared.paired.size() == 1 && shared.paired.at(std::string(kPhone)).name == "Phone");
      return;
    }
    // The window closes and the phone is stored under the digest of the token it was given.
    require(!shared.pairing.has_value());
    require(shared.paired.at(request.device_id()).secret_sha256 == sha256_hex(result.secret()));
  } else if (envelope.msg_case() == proto::Envelope::kHello) {
    const auto& hello = envelope.hello();
    const auto phone = detail::authenticate(shared, hello);
    require(phone.has_value() == (hello.device_id() == kPhone && hello.auth_secret() == kToken));
  }
}

// Stays within a socket's buffer, so the whole input can be written before reading.
constexpr std::size_t kStreamBytes = 64 * 1024;

// -malloc_limit_mb counts whole MiB; before authentication nothing may take more than the
// first frame's limit, whatever length the frame announces.
std::atomic<bool> reading{false};
std::size_t first_frame_limit = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (reading.load(std::memory_order_relaxed) && size > first_frame_limit) std::abort();
}

void on_free(const volatile void*) {}

// Not a lambda inside the extern "C" entry point: GCC gives such a coroutine lambda the name of
// its own clones.
asio::awaitable<void> read_first(asio::local::stream_protocol::socket& ours, detail::Shared& shared) {
  reading = true;
  auto frame = co_await proto::read_frame(ours, shared.limits.first_frame_limit);
  reading = false;
  if (frame && frame->has_value()) judge(shared, **frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::log::init(*base::log::Filter::parse("error"), false);
  first_frame_limit = LinkLimits{}.first_frame_limit;
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  detail::Shared shared;
  shared.executor = io.get_executor();
  shared.id = "pc-1";
  shared.pc_name = "PC";
  shared.paired.emplace(kPhone, LinkPhone{std::string(kPhone), "Phone", sha256_hex(kToken), std::nullopt});
  shared.pairing = detail::PendingPairing{std::string(kCode), std::chrono::steady_clock::now() + std::chrono::hours(1)};

  asio::local::stream_protocol::socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  asio::write(peer, asio::buffer(data, std::min(size, kStreamBytes)));
  peer.close();
  asio::co_spawn(io, read_first(ours, shared), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}

#pragma once
// The computer's side of the audio and microphone sockets: a 4-byte request, then signed
// 16-bit little-endian samples handed on as soon as they arrive.
#include "base/module_error.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace streams::audio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bytes read at most per chunk, besides a byte carried from the read before.
inline constexpr std::size_t kChunkBytes = 3840;

struct ErrorKinds {
  struct Io {
    boost::system::error_code error;
  };
  struct Closed {};
  using Variant = std::variant<Io, Closed>;
};

class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  std::string display() const;
  std::vector<std::string> causes() const;
};

template <class T>
using Result = base::Result<T, Error>;

struct AudioStream {
  tcp::socket socket;
  // The odd byte of the previous read: the low half of the next sample.
  std::optional<std::uint8_t> carry;
};

// Connects to 127.0.0.1:port with the sending delay off and writes the 4 zero bytes.
asio::awaitable<Result<AudioStream>> connect(std::uint16_t port);

// The next samples; empty only when the carried byte and the read made a single byte.
asio::awaitable<Result<std::vector<std::int16_t>>> read_chunk(AudioStream& stream);

// The whole samples of `bytes`; an odd last byte becomes the new carry.
std::vector<std::int16_t> split_samples(std::span<const std::uint8_t> bytes, std::optional<std::uint8_t>& carry);

}  // namespace streams::audio

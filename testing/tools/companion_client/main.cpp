// Stands in for the phone's companion app on the link: pairs, authenticates, sends and receives
// files and the phone's messages, misbehaves on purpose, and drives many phones at once.
// It frames the generated Envelope itself, so it shares no code with the server it tests.
//
//   companion_client MODE [ARGS] --port PORT --fp SHA256HEX [options]
//
// Every event is one line on standard output: an event word, then key=value pairs; a value with a
// space, quote, backslash, "=" or control character is written as a JSON string.
// Exit status: 0 done, 1 refused or failed by the computer, 2 usage, 3 connection/TLS/time limit,
// 4 certificate fingerprint mismatch.
#include "common.hpp"
#include "link.hpp"
#include "load.hpp"
#include "modes.hpp"
#include "options.hpp"
#include "output.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <iostream>

namespace {

const char* kUsageText = R"(usage: companion_client MODE [ARGS] --port PORT [--host 127.0.0.1] --fp SHA256HEX [options]
modes:
  pair --code CODE [--id ID] [--name NAME] [--serial S] [--state FILE]
  hello [--download-dir DIR] [--for SECONDS]
  send-file PATH [--file-name NAME]   (NAME: what FileStart says instead of the file's own name)
  notify --key K [--package P] [--app A] [--title T] [--text X] [--icon PNG] [--action T]... [--reply-action T]...
         [--open-action T]... [--posted-ms MS] [--category C]  |  notify --snapshot [--key K ...] [--records N]  |  notify --remove K
         notify --repeat N [--every-ms MS] [--during-file BYTES] --key K ...   (keys K-0 ... K-(N-1))
  clipboard TEXT [--sensitive]
  status [--notification-access] [--post-notifications] [--battery-unrestricted] [--sms]
  malformed --kind bad-length|huge|garbage|truncated [--length N] [--hello]
  silent [--tls]
  reset [--hello]
  stalled
  load --phones N [--state-dir DIR] [--code CODE]... [--files K] [--size BYTES] [--clipboards K] [--notifications K]
       [--threads T] [--retries K] [--events]   (--retries: how often each phone may connect again
       after the computer closed a connection before Hello was answered; --events: a phone-clipboard line with the
       phone's index for each text received;
       phone I's file F holds the xorshift64 pattern seeded with 2 * ((I + 1) * 1000003 + F) + 1)
authentication: --state FILE (written by pair), or --id ID --token HEX; --name and --serial go in Hello
common: --timeout SECONDS (default 10) --for SECONDS (stay connected; 0 = until closed) --quiet (no per-chunk lines)
        --source ADDR (connect from this local address, e.g. 127.0.0.2 to play another host)
)";

}  // namespace

using namespace companion_client;

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  try {
    const Options o = parse(argc, argv);
    need_port(o);
    auto ctx = make_tls_context();
    if (o.mode == "load") return mode_load(o, *ctx);
    asio::io_context io;
    std::function<awaitable<int>()> body;
    if (o.mode == "pair") {
      body = [&] { return mode_pair(o, *ctx); };
    } else if (o.mode == "hello" || o.mode == "send-file" || o.mode == "notify" || o.mode == "clipboard" ||
               o.mode == "status") {
      body = [&] { return mode_session(o, *ctx); };
    } else if (o.mode == "malformed") {
      body = [&] { return mode_malformed(o, *ctx); };
    } else if (o.mode == "silent") {
      body = [&] { return mode_silent(o, *ctx); };
    } else if (o.mode == "reset") {
      body = [&] { return mode_reset(o, *ctx); };
    } else if (o.mode == "stalled") {
      body = [&] { return mode_stalled(o, *ctx); };
    } else {
      throw Failure{kUsage, "unknown mode " + o.mode};
    }
    return run_main(io, body);
  } catch (const Failure& f) {
    if (f.code == kUsage) {
      std::cerr << "companion_client: " << f.text << '\n' << kUsageText;
    } else {
      Line("failed")("text", f.text).print();
    }
    return f.code;
  }
}

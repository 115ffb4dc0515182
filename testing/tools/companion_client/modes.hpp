#pragma once
// The one-phone modes: each runs to its end and gives the exit status.
#include "common.hpp"
#include "link.hpp"
#include "options.hpp"
#include "state.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>

namespace companion_client {

void need_port(const Options& o);
void need_fp(const State& s);
void need_auth(const State& s);

// Runs one coroutine to its end and returns its exit status; a Failure becomes a "failed" line.
int run_main(asio::io_context& io, std::function<awaitable<int>()> body);

awaitable<int> mode_pair(const Options& o, ssl::context& ctx);
// hello, send-file, notify, clipboard, status: authenticate, do the mode's part, then stay.
awaitable<int> mode_session(const Options& o, ssl::context& ctx);
awaitable<int> mode_malformed(const Options& o, ssl::context& ctx);
awaitable<int> mode_silent(const Options& o, ssl::context& ctx);
awaitable<int> mode_reset(const Options& o, ssl::context& ctx);
awaitable<int> mode_stalled(const Options& o, ssl::context& ctx);

}  // namespace companion_client

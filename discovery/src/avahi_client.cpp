/*
 * Holds a connection to avahi-daemon on Avahi's threaded poll and can swap the client for a new
 * one. open builds the poll, the client and an unarmed timer; run then starts the poll's thread
 * and lets state changes through to owner_. reconnect arms the timer, whose callback replaces the
 * client on that thread. close stops the thread before freeing anything.
 */
#include "discovery/avahi_client.hpp"

#include <avahi-common/error.h>
#include <sys/time.h>

namespace discovery::avahi {

std::string error_text(int code) {
  if (code == AVAHI_ERR_NO_DAEMON) return "avahi-daemon is not running";
  return avahi_strerror(code);
}

int ReconnectingClient::open() {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) return AVAHI_ERR_NO_MEMORY;
  int error = 0;
  // With AVAHI_CLIENT_NO_FAIL a missing daemon is no error here: the client comes back in the
  // CONNECTING state, which is why the state is read below.
  client_ = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, on_client, this, &error);
  if (!client_) return error;
  const AvahiClientState state = avahi_client_get_state(client_);
  if (state == AVAHI_CLIENT_CONNECTING) return AVAHI_ERR_NO_DAEMON;
  if (state == AVAHI_CLIENT_FAILURE) return avahi_client_errno(client_);
  reconnect_ = api()->timeout_new(api(), nullptr, on_reconnect, this);
  if (!reconnect_) return AVAHI_ERR_NO_MEMORY;
  return AVAHI_OK;
}

bool ReconnectingClient::run() {
  // Set before the thread starts, so no state change raised on it is held back; those raised
  // during open are.
  started_ = true;
  if (avahi_threaded_poll_start(poll_) < 0) return false;
  running_ = true;
  return true;
}

void ReconnectingClient::stop() {
  if (!running_) return;
  avahi_threaded_poll_stop(poll_);
  running_ = false;
}

void ReconnectingClient::close() {
  stop();
  // Timer and client are registered with the poll, so they go before it.
  if (reconnect_) api()->timeout_free(reconnect_);
  reconnect_ = nullptr;
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  if (poll_) avahi_threaded_poll_free(poll_);
  poll_ = nullptr;
}

void ReconnectingClient::reconnect() {
  // An all-zero time is long past, so the timer fires on the loop's next turn.
  timeval now{};
  api()->timeout_update(reconnect_, &now);
}

void ReconnectingClient::lock() { avahi_threaded_poll_lock(poll_); }

void ReconnectingClient::unlock() { avahi_threaded_poll_unlock(poll_); }

void ReconnectingClient::on_client(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* self = static_cast<ReconnectingClient*>(userdata);
  // Also while avahi_client_new has not returned it yet.
  self->client_ = client;
  if (self->started_) self->owner_.on_state(state);
}

void ReconnectingClient::on_reconnect(AvahiTimeout* timeout, void* userdata) {
  auto* self = static_cast<ReconnectingClient*>(userdata);
  self->api()->timeout_update(timeout, nullptr);
  avahi_client_free(self->client_);
  int error = 0;
  self->client_ = avahi_client_new(self->api(), AVAHI_CLIENT_NO_FAIL, on_client, self, &error);
  if (!self->client_) self->owner_.on_lost(error);
}

}  // namespace discovery::avahi

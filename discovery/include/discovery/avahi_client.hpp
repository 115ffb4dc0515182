#pragma once
// Avahi's client on a threaded poll of its own, for the searches and the link's announcement.
// Every callback runs on the poll's thread with its lock held; every call from another thread
// takes that lock. Avahi's client ends for good when avahi-daemon goes away (also with
// NO_FAIL): on the owner's word a new one, made from a zero timeout since a client cannot be
// freed inside its own callback, waits for the daemon.
#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <string>

namespace discovery::avahi {

// Avahi's text for its error code. "Daemon not running" reads as if our daemon were meant.
std::string error_text(int code);

class ReconnectingClient {
public:
  // Told on the poll thread.
  class Owner {
  public:
    // The client changed state after `run`; before it, whoever opened it reads the state.
    virtual void on_state(AvahiClientState state) = 0;
    // No new client could be made after `reconnect`: there is none from now on.
    virtual void on_lost(int error) = 0;

  protected:
    ~Owner() = default;
  };

  explicit ReconnectingClient(Owner& owner) : owner_(owner) {}
  ReconnectingClient(const ReconnectingClient&) = delete;
  ReconnectingClient& operator=(const ReconnectingClient&) = delete;
  ~ReconnectingClient() { close(); }

  // Makes the poll and the client: 0, or Avahi's error code. With NO_FAIL a missing daemon
  // shows as CONNECTING: refused here at start (AVAHI_ERR_NO_DAEMON), waited for by the
  // clients made after the daemon went away.
  int open();
  // Starts the poll thread; false when it cannot.
  bool run();
  // Blocks until the poll thread has ended; afterwards no callback runs.
  void stop();
  // Stops, then frees the client, with whatever was made on it, and the poll.
  void close();
  // From a callback, once the client failed: a new client replaces it.
  void reconnect();

  void lock();
  void unlock();
  // None once a new client could not be made.
  AvahiClient* client() const { return client_; }
  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }

private:
  static void on_client(AvahiClient* client, AvahiClientState state, void* userdata);
  static void on_reconnect(AvahiTimeout* timeout, void* userdata);

  Owner& owner_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiTimeout* reconnect_ = nullptr;
  bool started_ = false;
  bool running_ = false;
};

}  // namespace discovery::avahi

#pragma once
// The link's mDNS announcement: service "_tarnquill._tcp" under the computer's link id, on a
// host name of its own whose addresses are published per interface.
#include "base/result.hpp"
#include "phone_link/error.hpp"
#include "phone_link/identity.hpp"

#include <cstdint>
#include <memory>

namespace phone_link {

// A running announcement; releasing it withdraws the service.
class Announcement {
public:
  virtual ~Announcement() = default;
};

base::Result<std::unique_ptr<Announcement>, LinkError> advertise(const LinkIdentity& identity, std::uint16_t port);

}  // namespace phone_link

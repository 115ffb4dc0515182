// Stand-in while this build has no mDNS announcement.
#include "phone_link/advertise.hpp"

namespace phone_link {

base::Result<std::unique_ptr<Announcement>, LinkError> advertise(const LinkIdentity&, std::uint16_t) {
  return base::unexpected(LinkError(LinkError::Mdns{"not built"}));
}

}  // namespace phone_link

/*
 * Puts link errors into words: display() picks the wording by the variant's alternative, and
 * causes() has nothing to add, since the text already includes the cause.
 */
#include "phone_link/error.hpp"
#include "base/overload.hpp"

namespace phone_link {

std::string LinkError::display() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return e.error.message(); },
                        [](const Tls& e) { return "TLS: " + e.cause; },
                        [](const Certificate& e) { return "certificate: " + e.cause; },
                        [](const Mdns& e) { return "mDNS: " + e.cause; },
                    },
                    variant());
}

std::vector<std::string> LinkError::causes() const { return {}; }

}  // namespace phone_link

#pragma once
// The error of the whole phone link: an I/O failure, a TLS set-up failure, a key or
// certificate that could not be made, or an mDNS failure.
#include "base/module_error.hpp"

#include <boost/system/error_code.hpp>

#include <string>
#include <variant>
#include <vector>

namespace phone_link {

struct LinkErrorKinds {
  struct Io {
    boost::system::error_code error;
  };
  struct Tls {
    std::string cause;
  };
  struct Certificate {
    std::string cause;
  };
  struct Mdns {
    std::string cause;
  };
  using Variant = std::variant<Io, Tls, Certificate, Mdns>;
};

class LinkError : public base::ModuleErrorBase<LinkErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  // The I/O error's own text, or "TLS: ", "certificate: ", "mDNS: " and the cause.
  std::string display() const;
  std::vector<std::string> causes() const;
};

}  // namespace phone_link

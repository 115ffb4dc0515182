/*
 * Turns a load or save error into two layers of text: display() names the step and the path,
 * causes() gives the reason beneath it.
 */
#include "config/error.hpp"
#include "base/overload.hpp"

namespace config {

std::string Error::display() const {
  // There is no catch-all case, so a new kind of error does not compile until it has its text
  // here.
  return std::visit(base::Overload{
                        [](const Read& e) { return "reading " + e.path.string(); },
                        [](const Parse& e) { return "parsing " + e.path.string(); },
                        [](const Io& e) { return e.error.message(); },
                        [](const Write& e) { return "writing " + e.path.string(); },
                        [](const Lock& e) { return "locking " + e.path.string(); },
                    },
                    variant());
}

// Io lists no cause because display() already is its system message.
std::vector<std::string> Error::causes() const {
  return std::visit(base::Overload{
                        [](const Read& e) { return std::vector<std::string>{e.cause}; },
                        [](const Parse& e) { return std::vector<std::string>{e.cause.display()}; },
                        [](const Io&) { return std::vector<std::string>{}; },
                        [](const Write& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const Lock& e) { return std::vector<std::string>{e.error.message()}; },
                    },
                    variant());
}

}  // namespace config

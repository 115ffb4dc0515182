#include "config/error.hpp"

namespace config {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string Error::display() const {
  return std::visit(Overload{
                        [](const Read& e) { return "reading " + e.path.string(); },
                        [](const Parse& e) { return "parsing " + e.path.string(); },
                        [](const Io& e) { return e.error.message(); },
                        [](const Write& e) { return "writing " + e.path.string(); },
                    },
                    v_);
}

std::vector<std::string> Error::causes() const {
  return std::visit(Overload{
                        [](const Read& e) { return std::vector<std::string>{e.cause}; },
                        [](const Parse& e) { return std::vector<std::string>{e.cause.display()}; },
                        [](const Io&) { return std::vector<std::string>{}; },
                        [](const Write& e) { return std::vector<std::string>{e.error.message()}; },
                    },
                    v_);
}

}  // namespace config

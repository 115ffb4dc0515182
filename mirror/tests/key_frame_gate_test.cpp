#include "mirror/key_frame_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One access unit offered to the gate: its kind, how many wait in front of the decoder, and
// whether it should pass.
struct Offer {
  bool key_frame;
  std::uint64_t queued;
  bool admitted;
};

struct GateCase {
  const char* name;
  std::vector<Offer> offers;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

constexpr bool K = true;
constexpr bool P = false;

class Gate : public testing::TestWithParam<GateCase> {};

TEST_P(Gate, AdmitsOrDrops) {
  mirror::window::KeyFrameGate gate(4);
  const auto& offers = GetParam().offers;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    EXPECT_EQ(gate.admit(offers[i].key_frame, offers[i].queued), offers[i].admitted) << "offer " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Gate,
    testing::Values(
        GateCase{"below_the_bound_everything_passes", {{K, 0, true}, {P, 1, true}, {P, 3, true}, {P, 2, true}}},
        // The P-frames after a dropped one refer to it, however much room there is again.
        GateCase{"full_drops_until_the_next_key_frame",
                 {{K, 0, true}, {P, 3, true}, {P, 4, false}, {P, 0, false}, {P, 0, false}, {K, 0, true}, {P, 1, true}}},
        GateCase{"a_key_frame_finding_no_room_is_dropped_too",
                 {{P, 4, false}, {K, 4, false}, {P, 1, false}, {K, 3, true}, {P, 4, false}}},
        // Every unit of an all-intra stream stands alone: only those finding no room go.
        GateCase{"all_intra_drops_only_while_full", {{K, 4, false}, {K, 3, true}, {K, 5, false}, {K, 0, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

/*
 * Exercises base::ModuleErrorBase with two small error classes, one of which can hold the other. A
 * kinds struct lists the alternatives in its Variant; the class built on it converts from a kind,
 * hands it back through get() and describes it through debug(). The table checks the debug text,
 * and the last test checks access to the held kind.
 */
#include "base/module_error.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

namespace {

// Shown by its display text only, as a kind's field.
struct Inner {
  // With display() and no debug(), this type makes debug text fall back to the display text,
  // giving Shown(inner text).
  std::string display() const { return "inner text"; }
  std::vector<std::string> causes() const { return {}; }
};

struct NestedKinds {
  struct Closed {};
  struct Protocol {
    std::string message;
  };
  using Variant = std::variant<Closed, Protocol>;
};

class Nested : public base::ModuleErrorBase<NestedKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;
};

struct OuterKinds {
  struct Closed {};
  struct Io {
    boost::system::error_code error;
  };
  struct TooLarge {
    std::uint64_t length;
    std::uint64_t limit;
  };
  // Holds an error that has debug text of its own, so the kinds nest in the output:
  // Wrapped(Protocol(bad size)).
  struct Wrapped {
    Nested error;
  };
  struct Shown {
    Inner error;
  };
  using Variant = std::variant<Closed, Io, TooLarge, Wrapped, Shown>;
};

class Outer : public base::ModuleErrorBase<OuterKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;
};

// A kind converts to its error wherever the error is expected.
Outer closed() { return Outer::Closed{}; }

struct DebugCase {
  const char* name;
  Outer error;
  const char* debug;
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class DebugText : public testing::TestWithParam<DebugCase> {};

// Fields follow the kind's name in declaration order, so TooLarge{17, 16} reads TooLarge(17, 16);
// a kind without fields has no parentheses.
TEST_P(DebugText, NamesTheKindAndItsFields) { EXPECT_EQ(GetParam().error.debug(), GetParam().debug); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, DebugText,
    testing::Values(
        DebugCase{"NoFields", closed(), "Closed"},
        DebugCase{"ErrorCode",
                  Outer::Io{boost::system::errc::make_error_code(boost::system::errc::connection_refused)},
                  "Io(Connection refused)"},
        DebugCase{"TwoNumbers", Outer::TooLarge{17, 16}, "TooLarge(17, 16)"},
        DebugCase{"NestedDebug", Outer::Wrapped{Nested::Protocol{"bad size"}}, "Wrapped(Protocol(bad size))"},
        DebugCase{"DisplayOnly", Outer::Shown{Inner{}}, "Shown(inner text)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModuleErrorBase, GetsOnlyTheHeldKind) {
  const Outer from_variant(Outer::Variant(Outer::TooLarge{5, 4}));
  ASSERT_NE(from_variant.get<Outer::TooLarge>(), nullptr);
  EXPECT_EQ(from_variant.get<Outer::TooLarge>()->length, 5u);
  // Asking for a kind that is not held gives null, so callers can test the pointer in place of
  // catching an exception.
  EXPECT_EQ(from_variant.get<Outer::Closed>(), nullptr);
  // Positions count from zero in the order of OuterKinds::Variant, so moving TooLarge in that list
  // changes this number.
  EXPECT_EQ(from_variant.variant().index(), 2u);
}

}  // namespace

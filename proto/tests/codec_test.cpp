/*
 * Pins down the byte format of encode, decode and decode_taking_storage with tables of hex
 * strings. One table maps envelopes to exact bytes and back, one lists accepted inputs with their
 * re-encoded form, and one lists rejected inputs with the full fault text. The storage test runs
 * its own table plus the decode and fault tables, and holds decode_taking_storage to what decode
 * returns. Further tests cover the nesting limit and a round trip of the message kinds, filled
 * through reflection.
 */
#include "hex.hpp"
#include "proto/messages.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace proto;
using google::protobuf::util::MessageDifferencer;
using test_support::from_hex;
using test_support::to_hex;

struct EncodeCase {
  const char* name;
  // Called inside the test body, so no Envelope is built while the table itself is initialised.
  std::function<Envelope()> make;
  const char* hex;
};

// googletest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Field by field, a field at its default the same as one left out (so -0.0 matches an
// absent float), NaN equal to NaN.
bool same(const Envelope& a, const Envelope& b) {
  // The differencer keeps only a pointer to the comparator, so the comparator is declared first
  // and outlives it. Without the NaN setting, ScrollNanWritten would never compare equal to
  // itself.
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  MessageDifferencer differencer;
  differencer.set_message_field_comparison(MessageDifferencer::EQUIVALENT);
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

// Calling a mutable_ accessor in `fill` is enough to select the member: mutable_ping() alone
// encodes as 12 00, while an untouched Envelope encodes as no bytes at all.
Envelope with(std::function<void(Envelope&)> fill) {
  Envelope e;
  fill(e);
  return e;
}

// A key is the field number shifted left by 3, plus the wire type. 12 is 2 << 3 | 2, the
// length-delimited field 2; B2 01 is the varint 178, which is 22 << 3 | 2. In PingNonce300, AC 02
// is 44 + (2 << 7) = 300.
const EncodeCase kEncodeCases[] = {
    {"NoMember", [] { return Envelope(); }, ""},
    {"RotateScreen", [] { return with([](Envelope& e) { e.mutable_rotate_screen(); }); }, "B2 01 00"},
    {"PingNonceZero", [] { return with([](Envelope& e) { e.mutable_ping(); }); }, "12 00"},
    {"PingNonce300", [] { return with([](Envelope& e) { e.mutable_ping()->set_nonce(300); }); }, "12 03 08 AC 02"},
    {"FindPhoneRing", [] { return with([](Envelope& e) { e.mutable_find_phone()->set_ring(true); }); },
     "BA 01 02 08 01"},
    {"FindPhoneStop", [] { return with([](Envelope& e) { e.mutable_find_phone()->set_ring(false); }); }, "BA 01 00"},
    {"NegativeInt32IsTenBytes",
     [] { return with([](Envelope& e) { e.mutable_notification_action()->set_action_index(-1); }); },
     "6A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
    {"TouchNegativeZeroLeftOut",
     [] {
       // Only pressure remains: 2D is 5 << 3 | 5, a 32-bit value in field 5, and 00 00 80 3F is
       // 1.0 with its low byte first. The five bytes give the length 05.
       return with([](Envelope& e) {
         e.mutable_touch()->set_x(-0.0f);
         e.mutable_touch()->set_pressure(1.0f);
       });
     },
     "32 05 2D 00 00 80 3F"},
    {"TouchZeroLeftOut",
     [] {
       return with([](Envelope& e) {
         e.mutable_touch()->set_x(0.5f);
         e.mutable_touch()->set_y(-0.0f);
       });
     },
     "32 05 1D 00 00 00 3F"},
    {"ScrollNegativeZeroLeftOut", [] { return with([](Envelope& e) { e.mutable_scroll()->set_h(-0.0f); }); },
     "3A 00"},
    {"ScrollNanWritten",
     [] {
       // NaN differs from the default, so it is written, here as 7FC00000 with its low byte first.
       return with([](Envelope& e) { e.mutable_scroll()->set_v(std::numeric_limits<float>::quiet_NaN()); });
     },
     "3A 05 25 00 00 C0 7F"},
    {"AllDefaultsKeyStillWritten", [] { return with([](Envelope& e) { e.mutable_key(); }); }, "42 00"},
    {"ClipboardUpdate",
     [] {
       return with([](Envelope& e) {
         auto* c = e.mutable_clipboard_update();
         c->set_text("hi");
         c->set_content_hash(1);
         c->set_is_sensitive(true);
       });
     },
     "2A 08 0A 02 68 69 10 01 18 01"},
    {"NotificationWithDefaultAction",
     [] {
       // The second action has no field set but still appears as 3A 00, because an element of a
       // repeated field counts even when empty. The contents take 3 + 7 + 2 + 2 = 14 bytes, hence
       // 0E.
       return with([](Envelope& e) {
         auto* n = e.mutable_notification();
         n->set_key("k");
         auto* a = n->add_actions();
         a->set_title("A");
         a->set_accepts_reply(true);
         n->add_actions();
         n->set_posted_at_ms(1);
       });
     },
     "52 0E 0A 01 6B 3A 05 0A 01 41 10 01 3A 00 40 01"},
    {"Hello",
     [] {
       // auth_secret is a bytes field, so FF may stand there although it is not valid UTF-8. The
       // four fields take 2 + 9 + 2 + 3 = 16 bytes, hence the length 10.
       return with([](Envelope& e) {
         auto* h = e.mutable_hello();
         h->set_protocol_version(1);
         h->set_component_version("1.2.3.4");
         h->set_role(1);
         h->set_auth_secret("\xFF");
       });
     },
     "0A 10 08 01 12 07 31 2E 32 2E 33 2E 34 18 01 32 01 FF"},
    {"PairResultDefaults", [] { return with([](Envelope& e) { e.mutable_pair_result(); }); }, "82 01 00"},
    {"TwoByteKey", [] { return with([](Envelope& e) { e.mutable_file_end()->set_id(7); }); }, "9A 01 02 08 07"},
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesTheExactBytesAndReadsThemBack) {
  const Envelope envelope = GetParam().make();
  // The leading byte stands for data already in the buffer: encode must append behind it and leave
  // it alone.
  Bytes out{0xAA};
  encode(envelope, out);
  const Bytes expected = from_hex(GetParam().hex);
  EXPECT_EQ(to_hex({out.data() + 1, out.size() - 1}), to_hex(expected)) << "appends behind what is there";
  EXPECT_EQ(out.front(), 0xAA);
  EXPECT_EQ(encoded_len(envelope), expected.size());

  // Reads the table's bytes rather than the encoder's output, so an error made alike in both
  // directions cannot hide.
  auto back = decode(expected);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(same(*back, envelope)) << back->DebugString();
}

// The case name becomes part of the test name, so it must be unique within the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Encode, testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
  const char* name;
  const char* hex;
  std::function<Envelope()> expected;
  // What encoding the result gives; the skipped and merged forms are written anew.
  const char* reencoded;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Varints are cut to the field's width: 85 80 80 80 10 is 5 + (16 << 28) = 4294967301, whose low
// 32 bits are 5. LongKey and LongLength pad a key and a length to six bytes, one more than the
// generated parser takes. The unknown groups open with 7B, which is 15 << 3 | 3, and close with
// 7C, the same number with wire type 4.
const DecodeCase kDecodeCases[] = {
    {"Empty", "", [] { return Envelope(); }, ""},
    {"LaterMemberReplaces", "12 02 08 05 1A 02 08 06",
     [] { return with([](Envelope& e) { e.mutable_pong()->set_nonce(6); }); }, "1A 02 08 06"},
    {"SameMemberMerges",
     "52 0C 0A 01 61 22 02 74 31 3A 03 0A 01 78 52 09 22 02 74 32 3A 03 0A 01 79",
     [] {
       // Two occurrences of the same oneof member merge: the later title replaces the first, the
       // key survives because the second occurrence has none, and the actions are appended in
       // order.
       return with([](Envelope& e) {
         auto* n = e.mutable_notification();
         n->set_key("a");
         n->set_title("t2");
         n->add_actions()->set_title("x");
         n->add_actions()->set_title("y");
       });
     },
     "52 11 0A 01 61 22 02 74 32 3A 03 0A 01 78 3A 03 0A 01 79"},
    {"UnknownMemberSkipped", "C2 01 00", [] { return Envelope(); }, ""},
    {"UnknownFieldInsideSkipped", "0A 05 98 06 01 08 02",
     [] { return with([](Envelope& e) { e.mutable_hello()->set_protocol_version(2); }); }, "0A 02 08 02"},
    {"UnknownGroupSkipped", "0A 06 7B 08 01 7C 08 03",
     [] { return with([](Envelope& e) { e.mutable_hello()->set_protocol_version(3); }); }, "0A 02 08 03"},
    {"Uint32KeepsLow32Bits", "0A 06 08 85 80 80 80 10",
     [] { return with([](Envelope& e) { e.mutable_hello()->set_protocol_version(5); }); }, "0A 02 08 05"},
    {"Int32FromTenBytes", "0A 0B 18 FF FF FF FF FF FF FF FF FF 01",
     [] { return with([](Envelope& e) { e.mutable_hello()->set_role(-1); }); },
     "0A 0B 18 FF FF FF FF FF FF FF FF FF 01"},
    {"BoolAnyNonZero", "BA 01 02 08 02", [] { return with([](Envelope& e) { e.mutable_find_phone()->set_ring(true); }); },
     "BA 01 02 08 01"},
    {"BytesNeedNotBeText", "0A 03 32 01 FF",
     [] { return with([](Envelope& e) { e.mutable_hello()->set_auth_secret("\xFF"); }); }, "0A 03 32 01 FF"},
    {"UnknownGroupAtTheTop", "C3 01 08 01 C4 01", [] { return Envelope(); }, ""},
    {"UnknownFieldDeepInside", "62 09 0A 07 3A 05 0A 01 78 48 05",
     [] {
       // Dropping the two bytes 48 05 from the innermost message shortens the enclosing ones too,
       // so the lengths 05, 07 and 09 become 03, 05 and 07.
       return with([](Envelope& e) {
         e.mutable_notification_snapshot()->add_notifications()->add_actions()->set_title("x");
       });
     },
     "62 07 0A 05 3A 03 0A 01 78"},
    {"LongKey", "12 07 88 80 80 80 80 00 07",
     [] { return with([](Envelope& e) { e.mutable_ping()->set_nonce(7); }); }, "12 02 08 07"},
    {"LongLength", "12 82 80 80 80 80 00 08 07",
     [] { return with([](Envelope& e) { e.mutable_ping()->set_nonce(7); }); }, "12 02 08 07"},
    {"TenByteVarint", "12 0B 08 80 80 80 80 80 80 80 80 80 01",
     [] { return with([](Envelope& e) { e.mutable_ping()->set_nonce(1ULL << 63); }); },
     "12 0B 08 80 80 80 80 80 80 80 80 80 01"},
    {"NegativeZeroReadButNotWritten", "32 05 1D 00 00 00 80",
     [] { return with([](Envelope& e) { e.mutable_touch()->set_x(-0.0f); }); }, "32 00"},
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsTheEnvelope) {
  auto got = decode(from_hex(GetParam().hex));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(same(*got, GetParam().expected())) << got->DebugString();
  Bytes out;
  encode(*got, out);
  // Both sides pass through to_hex, so spacing in the table does not matter.
  EXPECT_EQ(to_hex(out), to_hex(from_hex(GetParam().reencoded)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Decode, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  const char* hex;
  // The complete display text: the fields from the innermost outward, each as message and field
  // name, then the description. A oneof member appears under the oneof's name, hence Envelope.msg.
  const char* text;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Lengths bound what a nested message may read. In FieldCrossesMessageEnd the Ping holds only 08
// 80, so its varint is cut off although 01 follows in the body. KeyAbove32Bits is 16 << 28 =
// 4294967296, one more than the largest 32-bit value. In MismatchedEndGroup, 7B opens field 15 but
// 74 is 14 << 3 | 4, which closes field 14.
const FaultCase kFaultCases[] = {
    {"KnownFieldOtherWireType", "0A 03 0A 01 05",
     "Hello.protocol_version: Envelope.msg: length-delimited value where a varint one belongs"},
    {"InvalidUtf8", "0A 03 3A 01 FF", "Hello.serial: Envelope.msg: string is not valid UTF-8"},
    {"MemberNotLengthDelimited", "08 01", "Envelope.msg: varint value where a length-delimited one belongs"},
    {"KeyCutOff", "80", "varint is cut off"},
    {"MemberLengthCutOff", "12", "Envelope.msg: varint is cut off"},
    {"LengthPastEnd", "12 05 08 01", "Envelope.msg: length 5 runs past the end (2 left)"},
    {"FieldCrossesMessageEnd", "12 02 08 80 01", "Ping.nonce: Envelope.msg: varint is cut off"},
    {"TenthVarintByteAboveOne", "12 0B 08 80 80 80 80 80 80 80 80 80 02",
     "Ping.nonce: Envelope.msg: varint does not fit in 64 bits"},
    {"KeyAbove32Bits", "80 80 80 80 10 00", "key 4294967296 does not fit in 32 bits"},
    {"WireType6", "0E", "invalid wire type 6"},
    {"WireType7", "0A 01 0F", "Envelope.msg: invalid wire type 7"},
    {"FieldNumberZero", "02 00", "field number 0"},
    {"StrayEndGroup", "0A 01 7C", "Envelope.msg: end-group key outside a group"},
    {"MismatchedEndGroup", "0A 02 7B 74", "Envelope.msg: end-group key of field 14 inside the group of field 15"},
    {"GroupNotClosed", "0A 01 7B", "Envelope.msg: group of field 15 is not closed"},
    {"FloatCutOff", "32 03 1D 00 00", "Touch.x: Envelope.msg: 4-byte value is cut off (2 left)"},
    {"UnknownFixed64CutOff", "F1 01 00", "8-byte value is cut off (1 left)"},
    {"DeepPath", "62 07 0A 05 3A 03 0A 01 FF",
     "NotificationActionInfo.title: Notification.actions: NotificationSnapshot.notifications: Envelope.msg: "
     "string is not valid UTF-8"},
    {"FaultAfterValidMember", "12 00 0E", "invalid wire type 6"},
};

class Fault : public testing::TestWithParam<FaultCase> {};

TEST_P(Fault, DeliversNothingAndNamesTheFields) {
  auto got = decode(from_hex(GetParam().hex));
  ASSERT_FALSE(got) << got->DebugString();
  EXPECT_EQ(got.error().display(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fault, testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeError, PathRunsFromTheInnermostField) {
  auto got = decode(from_hex("0A 03 3A 01 FF"));
  ASSERT_FALSE(got);
  // Steps are added as the fault travels outward, so the innermost field comes first.
  const std::vector<DecodeError::Step> path{{"Hello", "serial"}, {"Envelope", "msg"}};
  EXPECT_EQ(got.error().path(), path);
  EXPECT_EQ(got.error().description(), "string is not valid UTF-8");
}

// A Hello holding `groups` unknown groups, one inside the other.
Bytes hello_with_nested_groups(int groups) {
  Bytes inner;
  // The groups share field number 15, so any end key matches the group it closes and only the
  // depth can cause a fault.
  for (int i = 0; i < groups; ++i) inner.push_back(0x7B);
  for (int i = 0; i < groups; ++i) inner.push_back(0x7C);
  Bytes body{0x0A};
  // Writes the length as a varint, low seven bits first, with the high bit set while more follow.
  // For 99 groups the length is 198, written as C6 01.
  for (std::size_t n = inner.size(); ; n >>= 7) {
    if (n < 0x80) {
      body.push_back(static_cast<std::uint8_t>(n));
      break;
    }
    body.push_back(static_cast<std::uint8_t>((n & 0x7F) | 0x80));
  }
  body.insert(body.end(), inner.begin(), inner.end());
  return body;
}

TEST(NestingBudget, AllowsAHundredLevelsBelowTheEnvelope) {
  // The Hello itself uses one of the 100 levels and leaves 99 for groups. The 99th group still
  // finds one level left; a 100th finds none and is refused.
  auto got = decode(hello_with_nested_groups(99));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->has_hello());

  auto deeper = decode(hello_with_nested_groups(100));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().display(), "Envelope.msg: nested deeper than 100 levels");
}

// Sets every field of `m` to a value other than its default, recursing into messages.
void fill_every_field(google::protobuf::Message& m, int seed) {
  namespace pb = google::protobuf;
  const auto* reflection = m.GetReflection();
  const auto* descriptor = m.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* f = descriptor->field(i);
    // Starts at 1 for the first field under seed 0, so the numbers derived from it are never zero
    // and are not left out as defaults.
    const int v = seed + i + 1;
    if (f->is_repeated()) {
      // Two elements with different seeds, so that a lost, doubled or swapped element shows. With
      // v = 3 they get the seeds 30 and 31.
      for (int k = 0; k < 2; ++k) fill_every_field(*reflection->AddMessage(&m, f), v * 10 + k);
      continue;
    }
    switch (f->cpp_type()) {
      // The numeric values sit where width and sign matter: above the signed 32-bit range here,
      // with the top bit set for 64 bits, and negative for the signed types, which take ten bytes
      // as varints. Multiples of 0.25 are exact in a float.
      case pb::FieldDescriptor::CPPTYPE_UINT32: reflection->SetUInt32(&m, f, 4'000'000'000u + v); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(&m, f, -v); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: reflection->SetUInt64(&m, f, (1ULL << 63) + v); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(&m, f, -v); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: reflection->SetFloat(&m, f, 0.25f * v); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&m, f, true); break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        // The explicit size 2 keeps the zero byte, which would otherwise end the literal. Text
        // gets a two-byte character, so UTF-8 beyond ASCII is covered as well.
        reflection->SetString(&m, f, f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\x00\xFF", 2)
                                                                                   : "Ж" + std::to_string(v));
        break;
      // Singular message fields and other types without a case end up here. FAIL marks the test
      // failed but returns from this call only, so the caller goes on.
      default: FAIL() << "no test value for " << f->full_name();
    }
  }
}

TEST(EveryKind, RoundTripsWithEveryFieldSet) {
  const auto* oneof = Envelope::descriptor()->FindOneofByName("msg");
  // A change in the number of members stops the test here until the count is updated.
  ASSERT_EQ(oneof->field_count(), 23);
  for (int i = 0; i < oneof->field_count(); ++i) {
    SCOPED_TRACE(oneof->field(i)->name());
    Envelope envelope;
    // Asking for the mutable member through reflection also selects it in the oneof, even before a
    // field is filled.
    auto* member = envelope.GetReflection()->MutableMessage(&envelope, oneof->field(i));
    fill_every_field(*member, i);
    Bytes out;
    encode(envelope, out);
    EXPECT_EQ(out.size(), encoded_len(envelope));
    auto back = decode(out);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(same(*back, envelope));
    // Compared on its own, since an empty member and an unset one can count as the same field by
    // field.
    EXPECT_EQ(back->msg_case(), oneof->field(i)->number());
  }
}


// In kStorageCases the storage is taken for a lone FileChunk with an optional id followed by one
// data field. Padded lengths are accepted, such as 88 80 00 for 8, but a padded member key, 92 81
// 80 00 instead of 92 01, is not.
struct StorageCase {
  const char* name;
  const char* hex;
  // Whether the FileChunk's data takes the body's storage over.
  bool taken;
};

void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

// FileChunk bodies in the layout the generated code writes, whose data takes the storage
// over, and in others, which go the general way.
const StorageCase kStorageCases[] = {
    {"PlainChunk", "92 01 06 08 07 12 02 AB CD", true},
    {"PlainChunkWithoutId", "92 01 04 12 02 AB CD", true},
    {"PlainChunkLargestId", "92 01 0F 08 FF FF FF FF FF FF FF FF FF 01 12 02 AB CD", true},
    {"PlainChunkLongLengths", "92 01 88 80 00 08 07 12 82 80 00 AB CD", true},
    {"DataBeforeId", "92 01 06 12 02 AB CD 08 07", false},
    {"DataTwice", "92 01 07 12 01 AA 12 02 AB CD", false},
    {"UnknownFieldInChunk", "92 01 08 08 07 18 01 12 02 AB CD", false},
    {"AnotherMemberAfter", "92 01 06 08 07 12 02 AB CD 12 00", false},
    {"ChunkMemberTwice", "92 01 02 08 07 92 01 04 12 02 AB CD", false},
    {"PingAfterAShortChunk", "92 01 02 08 07 12 02 08 05", false},
    {"WithoutData", "92 01 02 08 07", false},
    {"LongMemberKey", "92 81 80 00 06 08 07 12 02 AB CD", false},
    {"DataCutShort", "92 01 06 08 07 12 01 AB CD", false},
    {"DataRunsPastTheEnd", "92 01 06 08 07 12 03 AB CD", false},
    {"IdCutOff", "92 01 02 08 80", false},
};

class TakingStorage : public testing::TestWithParam<StorageCase> {};

// Every body reads as decode reads it, down to the faults' texts; only a plain FileChunk's
// data takes the body's storage, and any other body is left as it was.
TEST_P(TakingStorage, ReadsTheBodyAsDecodeDoes) {
  const Bytes bytes = from_hex(GetParam().hex);
  const std::string original(bytes.begin(), bytes.end());
  std::string body = original;
  // Storage of its own, not the string's inline buffer, so that where the data lies shows.
  body.reserve(1024);
  // Read after reserve, which may move the text to another buffer.
  const char* storage = body.data();
  auto expected = decode(bytes);
  auto got = decode_taking_storage(body);
  // The message is only built on a mismatch, when exactly one side failed, so it takes the error
  // from that side.
  ASSERT_EQ(bool(got), bool(expected)) << (expected ? got.error().display() : expected.error().display());
  if (!expected) {
    EXPECT_EQ(got.error().display(), expected.error().display());
    EXPECT_EQ(body, original);
    return;
  }
  EXPECT_EQ(got->msg_case(), expected->msg_case());
  EXPECT_TRUE(same(*got, *expected)) << got->DebugString();
  // The encoded bytes also show differences that `same` passes over, such as 12 00 for an empty
  // Ping against nothing for no member.
  Bytes got_bytes, expected_bytes;
  encode(*got, got_bytes);
  encode(*expected, expected_bytes);
  EXPECT_EQ(to_hex(got_bytes), to_hex(expected_bytes));
  if (GetParam().taken) {
    EXPECT_TRUE(body.empty());
    // The data must begin at the very start of the old buffer, although in PlainChunk it arrived
    // behind seven bytes of keys, id and lengths.
    EXPECT_EQ(got->file_chunk().data().data(), storage);
  } else {
    EXPECT_EQ(body, original);
  }
}

std::vector<StorageCase> storage_cases() {
  std::vector<StorageCase> cases(std::begin(kStorageCases), std::end(kStorageCases));
  // No input in these two tables holds a FileChunk, so none may take the storage. The three tables
  // feed one suite, so a case name must not occur in more than one of them.
  for (const auto& c : kDecodeCases) cases.push_back({c.name, c.hex, false});
  for (const auto& c : kFaultCases) cases.push_back({c.name, c.hex, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, TakingStorage, testing::ValuesIn(storage_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The Pololu frames of the Maestro commands: target clamps and encoding, frame assembly and its
// refusal of values outside one byte, the multiple-target frame, and the reply values.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/PololuFrames.h"

namespace protocol {
namespace {

// us is the requested pulse and quarter_us the clamped pulse times four. low and high are its two
// 7-bit halves: 1500 us gives 6000 = 46 * 128 + 112, so high is 0x2E and low 0x70.
struct TargetRow {
  int32_t us;
  int32_t quarter_us;
  int32_t low;
  int32_t high;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// TargetRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const TargetRow& row, std::ostream* os) { *os << row.us << " us"; }

class TargetEncoding : public ::testing::TestWithParam<TargetRow> {};

TEST_P(TargetEncoding, ClampsAndSplits) {
  const TargetRow& row = GetParam();
  EXPECT_EQ(target_quarter_us(row.us, 100, 2400), row.quarter_us);
  const DataBytes bytes = encode_target(row.us, 100, 2400);
  EXPECT_EQ(bytes.low, row.low);
  EXPECT_EQ(bytes.high, row.high);
}

// The INT32_MAX and INT32_MIN rows require the clamp to come before the multiplication by four,
// which would overflow otherwise.
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetEncoding,
    ::testing::Values(TargetRow{1500, 6000, 0x70, 0x2E}, TargetRow{0, 400, 0x10, 0x03},
                      TargetRow{3000, 9600, 0x00, 0x4B}, TargetRow{1800, 7200, 0x20, 0x38},
                      TargetRow{901, 3604, 0x14, 0x1C}, TargetRow{100, 400, 0x10, 0x03},
                      TargetRow{2400, 9600, 0x00, 0x4B}, TargetRow{INT32_MAX, 9600, 0x00, 0x4B},
                      TargetRow{INT32_MIN, 400, 0x10, 0x03}));

// A servo channel's own range first, then the pulse limits.
TEST(TargetEncoding, OwnRangeThenPulseLimits) {
  struct Row {
    const char* name;
    int32_t us;
    int16_t min_us;
    int16_t max_us;
    // Takes effect if its minimum is above 0 and its maximum is not below the minimum; otherwise
    // the pulse limits alone apply.
    ChannelRange own;
    int32_t quarter_us;
  };
  // The order of the two clamps shows where the ranges disagree. 3000 is first cut to 2600 by the
  // own range and then to 2400 by the limits, giving 9600. 10 is raised to 200, then to 500,
  // giving 2000. With pulse limits of 2000 to 1000 the lower bound wins, so 1500 becomes 2000.
  const std::vector<Row> rows = {
      {"inside the own range", 1100, 100, 2400, {1000, 1200}, 4400},
      {"above the own range", 1500, 100, 2400, {1000, 1200}, 4800},
      {"below the own range", 500, 100, 2400, {1000, 1200}, 4000},
      {"a one-point range", 1500, 100, 2400, {1300, 1300}, 5200},
      {"no own range", 3000, 100, 2400, {0, 0}, 9600},
      {"a zero minimum bounds nothing", 50, 100, 2400, {0, 1200}, 400},
      {"a negative minimum bounds nothing", 1500, 100, 2400, {-5, 1200}, 6000},
      {"a reversed own range bounds nothing", 1500, 100, 2400, {1200, 1000}, 6000},
      {"the limits still bound an own range past them", 3000, 100, 2400, {1000, 2600}, 9600},
      {"the limits still bound an own range below them", 10, 500, 2400, {200, 1200}, 2000},
      {"a reversed pulse range ends at its lower bound", 1500, 2000, 1000, {}, 8000},
      {"the largest target into the own range", INT32_MAX, 100, 2400, {1000, 1200}, 4800},
      {"the smallest target into the own range", INT32_MIN, 100, 2400, {1000, 1200}, 4000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(target_quarter_us(row.us, row.min_us, row.max_us, row.own), row.quarter_us)
        << row.name;
    const DataBytes bytes = encode_target(row.us, row.min_us, row.max_us, row.own);
    // The expected bytes are derived from the row's own value, so the split is checked for each
    // clamp result.
    EXPECT_EQ(bytes.low, row.quarter_us & 0x7F) << row.name;
    EXPECT_EQ(bytes.high, (row.quarter_us / 128) & 0x7F) << row.name;
  }
}

// Speeds are split into 7-bit halves as they are: 140 = 1 * 128 + 12. Two halves hold 14 bits, so
// 16383 fills both and 16384 wraps to 0 without an error.
TEST(SpeedEncoding, NoScalingNoClamp) {
  EXPECT_EQ(encode_speed(140).low, 0x0C);
  EXPECT_EQ(encode_speed(140).high, 0x01);
  EXPECT_EQ(encode_speed(16383).low, 0x7F);
  EXPECT_EQ(encode_speed(16383).high, 0x7F);
  EXPECT_EQ(encode_speed(16384).low, 0);
  EXPECT_EQ(encode_speed(16384).high, 0);
  // Negative values keep 7-bit bytes: never anything outside 0..127 on the wire.
  EXPECT_EQ(encode_speed(-1).low, 0x7F);
  // -1 / 128 truncates to 0. An arithmetic shift would leave 0x7F here.
  EXPECT_EQ(encode_speed(-1).high, 0);
  EXPECT_EQ(encode_speed(INT32_MIN).low, 0);
}

// 0 adds nothing and 1 a carriage return. The other values tried, even a negative one, give CR LF.
TEST(Terminator, Selector) {
  EXPECT_EQ(terminator_bytes(0), "");
  EXPECT_EQ(terminator_bytes(1), "\r");
  EXPECT_EQ(terminator_bytes(2), "\r\n");
  EXPECT_EQ(terminator_bytes(-1), "\r\n");
}

TEST(BuildFrame, RefusesValuesOutsideOneByte) {
  EXPECT_EQ(build_frame({0xAA, 12, 4}, 1), std::string("\xAA\x0C\x04\r"));
  // The explicit length keeps the final NUL, at which a plain literal would end.
  EXPECT_EQ(build_frame({0xAA, 255, 0}, 0), std::string("\xAA\xFF\x00", 3));
  EXPECT_FALSE(build_frame({0xAA, 256, 4}, 0).has_value());
  EXPECT_FALSE(build_frame({0xAA, -1, 4}, 0).has_value());
}

TEST(CommandFrame, ByLength) {
  struct Row {
    const char* name;
    std::optional<std::string> frame;
    std::optional<std::string> expected;
  };
  // The arguments are command, channel, device, two data bytes, length and terminator, while the
  // frame puts the device before the command. The length counts the bytes ahead of the terminator:
  // 3 stops after the command, 4 adds the channel and 6 both data bytes.
  const std::vector<Row> rows = {
      {"no operands", command_frame(0x2E, 9, 12, 1, 2, 3, 0), "AA 0C 2E"},
      {"the channel", command_frame(0x10, 3, 12, 1, 2, 4, 0), "AA 0C 10 03"},
      {"channel and data", command_frame(0x04, 3, 12, 0x70, 0x2E, 6, 0), "AA 0C 04 03 70 2E"},
      {"carriage return", command_frame(0x24, 0, 12, 0, 0, 3, 1), "AA 0C 24 0D"},
      {"CR LF", command_frame(0x27, 2, 12, 0, 0, 4, 2), "AA 0C 27 02 0D 0A"},
      {"the highest device", command_frame(0x22, 0, 255, 0, 0, 3, 0), "AA FF 22"},
      {"no frame of 5 bytes", command_frame(0x04, 3, 12, 1, 2, 5, 0), std::nullopt},
      {"no frame of 0 bytes", command_frame(0x04, 3, 12, 1, 2, 0, 0), std::nullopt},
      {"no frame of -1 bytes", command_frame(0x04, 3, 12, 1, 2, -1, 0), std::nullopt},
      {"a device beyond one byte", command_frame(0x04, 3, 256, 1, 2, 6, 0), std::nullopt},
      {"a negative channel", command_frame(0x04, -1, 12, 1, 2, 4, 0), std::nullopt},
      {"a command beyond one byte", command_frame(300, 3, 12, 1, 2, 3, 0), std::nullopt},
      {"a data byte beyond one byte", command_frame(0x28, 3, 12, 1, 256, 6, 0), std::nullopt},
      // What a shorter frame does not carry is not checked.
      {"an unused channel", command_frame(0x2E, 999, 12, 0, 0, 3, 0), "AA 0C 2E"},
      {"unused data", command_frame(0x10, 3, 12, -1, 999, 4, 0), "AA 0C 10 03"},
  };
  for (const Row& row : rows) {
    // An ASSERT, because the comparison below dereferences both optionals.
    ASSERT_EQ(row.frame.has_value(), row.expected.has_value()) << row.name;
    if (row.frame) {
      EXPECT_EQ(hex_bytes(*row.frame), *row.expected) << row.name;
    }
  }
}

TEST(MultipleTargetsFrame, HeadThenEachChannelsTarget) {
  // Records the calls, so that their order and arguments can be checked as well as the bytes.
  std::vector<std::pair<int16_t, int>> asked;
  const auto target_of = [&asked](int16_t port, int index) {
    asked.emplace_back(port, index);
    return encode_target(1000 + 100 * index, 100, 2400);
  };
  // Count 3 and first channel 4 follow the command in the frame. The first target is 1000 + 100 *
  // 1 = 1100 us, or 4400 = 34 * 128 + 48, sent as 30 22.
  const std::optional<std::string> frame = multiple_targets_frame(0x1F, 12, 3, 4, target_of, 2);
  ASSERT_TRUE(frame);
  EXPECT_EQ(hex_bytes(*frame), "AA 0C 1F 03 04 30 22 40 25 50 28 0D 0A");
  // Channels count up from the first one while the index starts at 1. This check has to precede
  // the next frame, which adds further entries to the list.
  EXPECT_EQ(asked, (std::vector<std::pair<int16_t, int>>{{4, 1}, {5, 2}, {6, 3}}));

  const std::optional<std::string> largest =
      multiple_targets_frame(0x1F, 12, kMaxMultiTargets, 0, target_of, 2);
  ASSERT_TRUE(largest);
  // The largest count with the two-byte terminator must fill the size limit exactly, so changing
  // one constant means changing the other.
  EXPECT_EQ(largest->size(), static_cast<std::size_t>(kMaxFrameSize));
}

TEST(MultipleTargetsFrame, RefusesWhatDoesNotFit) {
  // Counts callback calls, because a refused frame must be refused before a target is computed.
  int asked = 0;
  const auto target_of = [&asked](int16_t, int) {
    ++asked;
    return DataBytes{0x70, 0x2E};
  };
  struct Row {
    const char* name;
    int64_t device;
    int16_t count;
    int16_t first_channel;
  };
  const std::vector<Row> rows = {
      {"no targets", 12, 0, 0},
      {"a negative count", 12, -1, 0},
      {"one target too many", 12, kMaxMultiTargets + 1, 0},
      {"a device beyond one byte", 256, 2, 0},
      {"a negative first channel", 12, 2, -1},
      {"a first channel beyond one byte", 12, 2, 256},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(
        multiple_targets_frame(0x1F, row.device, row.count, row.first_channel, target_of, 0))
        << row.name;
  }
  // A frame that cannot be built asks for no target.
  EXPECT_EQ(asked, 0);

  // Data bytes outside one byte are never truncated onto the wire.
  const auto too_large = [](int16_t, int) { return DataBytes{0x70, 256}; };
  // 256 would become 0 if cut to one byte, so the whole frame is refused instead.
  EXPECT_FALSE(multiple_targets_frame(0x1F, 12, 1, 0, too_large, 0));
}

// Reply bytes combine in base 256, unlike the 7-bit halves of a command: 0x17 * 256 + 0x70 = 5888
// + 112 = 6000. A negative byte gives -1, and a result too large for 32 bits stops at INT32_MAX.
TEST(CalcActualValue, Values) {
  EXPECT_EQ(calc_actual_value(-1, 0), -1);
  EXPECT_EQ(calc_actual_value(0, -1), -1);
  EXPECT_EQ(calc_actual_value(5, 0), 5);
  EXPECT_EQ(calc_actual_value(0x70, 0x17), 6000);
  EXPECT_EQ(calc_actual_value(0, INT32_MAX), INT32_MAX);
}

// Two upper-case digits per byte with single spaces between them and none at the end. The frame
// tests above compare against this form.
TEST(HexBytes, Format) {
  EXPECT_EQ(hex_bytes(std::string("\xAA\x0C\x00", 3)), "AA 0C 00");
  EXPECT_EQ(hex_bytes(""), "");
}

}  // namespace
}  // namespace protocol

// The pure frame encoding and settings parsing, without Qt.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "maestro/LineSettings.h"
#include "maestro/MaestroFrames.h"

namespace tessivo {
namespace {

// Checks the pure functions that turn command values into wire bytes and reply bytes back into
// values, plus the settings parser. Targets and settings run as tables, one case per row; the
// other checks call their function directly with fixed values. No state is shared, so the cases
// can run in any order.
struct TargetRow {
  int32_t us;
  int32_t quarter_us;
  int32_t low;
  int32_t high;
};

void PrintTo(const TargetRow& row, std::ostream* os) { *os << row.us << " us"; }

class TargetEncoding : public ::testing::TestWithParam<TargetRow> {};

TEST_P(TargetEncoding, ClampsAndSplits) {
  const TargetRow& row = GetParam();
  // The limits are microseconds, applied before the result becomes quarter-microseconds: 3000 is
  // held to 2400 and gives 9600.
  EXPECT_EQ(target_quarter_us(row.us, 100, 2400), row.quarter_us);
  const DataBytes bytes = encode_target(row.us, 100, 2400);
  EXPECT_EQ(bytes.low, row.low);
  EXPECT_EQ(bytes.high, row.high);
}

// The bytes carry seven bits each, low first: 901 us is 3604 quarters, 28 * 128 + 20, so high 0x1C
// and low 0x14. The INT32 extremes would overflow if multiplied by 4 before clamping.
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetEncoding,
    ::testing::Values(TargetRow{1500, 6000, 0x70, 0x2E}, TargetRow{0, 400, 0x10, 0x03},
                      TargetRow{3000, 9600, 0x00, 0x4B}, TargetRow{1800, 7200, 0x20, 0x38},
                      TargetRow{901, 3604, 0x14, 0x1C}, TargetRow{100, 400, 0x10, 0x03},
                      TargetRow{2400, 9600, 0x00, 0x4B}, TargetRow{INT32_MAX, 9600, 0x00, 0x4B},
                      TargetRow{INT32_MIN, 400, 0x10, 0x03}));

TEST(SpeedEncoding, NoScalingNoClamp) {
  EXPECT_EQ(encode_speed(140).low, 0x0C);
  EXPECT_EQ(encode_speed(140).high, 0x01);
  EXPECT_EQ(encode_speed(16383).low, 0x7F);
  EXPECT_EQ(encode_speed(16383).high, 0x7F);
  // 16384 needs a fifteenth bit, which two 7-bit bytes cannot hold, so both come out 0.
  EXPECT_EQ(encode_speed(16384).low, 0);
  EXPECT_EQ(encode_speed(16384).high, 0);
  // Negative values keep 7-bit bytes: never anything outside 0..127 on the wire.
  EXPECT_EQ(encode_speed(-1).low, 0x7F);
  // The high byte matches division toward zero, -1 / 128 = 0; an arithmetic right shift would give
  // 0x7F here.
  EXPECT_EQ(encode_speed(-1).high, 0);
  EXPECT_EQ(encode_speed(INT32_MIN).low, 0);
}

TEST(Terminator, Selector) {
  EXPECT_EQ(terminator_bytes(0), "");
  EXPECT_EQ(terminator_bytes(1), "\r");
  EXPECT_EQ(terminator_bytes(2), "\r\n");
  EXPECT_EQ(terminator_bytes(-1), "\r\n");
}

TEST(BuildFrame, RefusesValuesOutsideOneByte) {
  EXPECT_EQ(build_frame({0xAA, 12, 4}, 1), std::string("\xAA\x0C\x04\r"));
  // The explicit length keeps the trailing zero byte, where a plain C string would end after two
  // bytes.
  EXPECT_EQ(build_frame({0xAA, 255, 0}, 0), std::string("\xAA\xFF\x00", 3));
  // Out-of-range values yield no frame at all; cut to a byte, 256 would pass as 0 and -1 as 255.
  EXPECT_FALSE(build_frame({0xAA, 256, 4}, 0).has_value());
  EXPECT_FALSE(build_frame({0xAA, -1, 4}, 0).has_value());
}

TEST(CalcActualValue, Values) {
  EXPECT_EQ(calc_actual_value(-1, 0), -1);
  EXPECT_EQ(calc_actual_value(5, 0), 5);
  // Replies use full 8-bit bytes, unlike targets: 0x17 * 256 + 0x70 = 6000.
  EXPECT_EQ(calc_actual_value(0x70, 0x17), 6000);
  // The result stops at INT32_MAX, since the high part times 256 does not fit.
  EXPECT_EQ(calc_actual_value(0, INT32_MAX), INT32_MAX);
}

TEST(HexBytes, Format) { EXPECT_EQ(hex_bytes(std::string("\xAA\x0C\x00", 3)), "AA 0C 00"); }

struct SettingsRow {
  const char* text;
  bool ok;
  int32_t baud;
};

void PrintTo(const SettingsRow& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class SettingsParsing : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(SettingsParsing, Parses) {
  const auto settings = parse_settings_text(GetParam().text);
  ASSERT_EQ(settings.has_value(), GetParam().ok) << GetParam().text;
  if (settings) {
    EXPECT_EQ(settings->baud, GetParam().baud);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsParsing,
    ::testing::Values(SettingsRow{"57600,N,8,1", true, 57600},
                      SettingsRow{"9600,N,8,1", true, 9600}, SettingsRow{"9600,e,7,2", true, 9600},
                      SettingsRow{"0,N,8,1", false, 0}, SettingsRow{"-9600,N,8,1", false, 0},
                      SettingsRow{"9600,X,8,1", false, 0}, SettingsRow{"9600,N,9,1", false, 0},
                      SettingsRow{"9600,N,8,3", false, 0}, SettingsRow{"9600,N,8", false, 0},
                      SettingsRow{"", false, 0}));

}  // namespace
}  // namespace tessivo

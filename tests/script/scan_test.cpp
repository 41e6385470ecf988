// The scan primitives' 1-based contract, the clamps and the label lookup.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "script/ScriptCompiler.h"
#include "script/ScriptScan.h"

namespace tessivo {
namespace {

using Primitive = void (*)(ScriptEngineState&, const std::string&, int16_t);

// One call of a scan primitive. Both start and expected count characters from 1, and an expected
// value of -1 means that no position was found.
struct ScanRow {
  const char* name;
  Primitive primitive;
  std::string text;
  int16_t start;
  int16_t expected;
};

class ScanTable : public ::testing::TestWithParam<ScanRow> {};

TEST_P(ScanTable, AnswersInScanPosition) {
  const ScanRow& row = GetParam();
  auto engine = std::make_unique<ScriptEngineState>();
  // No row expects 999, so a primitive that returned without writing scan_position would fail its
  // row instead of passing on a leftover value.
  engine->scan_position = 999;
  row.primitive(*engine, row.text, row.start);
  EXPECT_EQ(engine->scan_position, row.expected);
}

// In "   M1;" the spaces fill positions 1 to 3, so the scan from 1 answers 4. Running off the end
// gives -1, not length + 1: the digits of "D100" from 2 reach the end. A start below 1 or past the
// last character also gives -1. The byte \xe9 must count as alpha, which a comparison with 65 on a
// signed char would get wrong, since the value is negative there. The seminoalpha rows pass over
// an 8 but stop on a 9, and a last character other than a semicolon is itself the answer, as in "
// 1".
const ScanRow kScanRows[] = {
    {"spaces_skips_to_letter", compiler_skipspaces, "   M1;", 1, 4},
    {"spaces_stops_at_start", compiler_skipspaces, "M1;", 1, 1},
    {"spaces_only_is_not_found", compiler_skipspaces, "    ", 1, -1},
    {"spaces_last_char_nonspace", compiler_skipspaces, "   x", 1, 4},
    {"spaces_start_below_one", compiler_skipspaces, "M1;", 0, -1},
    {"spaces_negative_start", compiler_skipspaces, "M1;", -1, -1},
    {"spaces_start_past_end", compiler_skipspaces, "M1;", 4, -1},
    {"spaces_empty_text", compiler_skipspaces, "", 1, -1},
    {"spaces_from_middle", compiler_skipspaces, "G  loop;", 2, 4},
    {"col_skips_colons", compiler_skipcol, "::x;", 1, 3},
    {"col_only_colon", compiler_skipcol, ":", 1, -1},
    {"col_non_colon", compiler_skipcol, "x", 1, 1},
    {"nosemicol_finds_semicolon", compiler_skipnosemicol, "G loop1;", 3, 8},
    {"nosemicol_at_semicolon", compiler_skipnosemicol, ";", 1, 1},
    {"nosemicol_missing", compiler_skipnosemicol, "G loop1", 3, -1},
    {"nonum_finds_digit", compiler_skipnonum, "Delay 100;", 1, 7},
    {"nonum_none", compiler_skipnonum, "abc;", 1, -1},
    {"nonum_digit_last", compiler_skipnonum, "ab7", 1, 3},
    {"num_stops_after_digits", compiler_skipnum, "100;", 1, 4},
    {"num_runs_to_end", compiler_skipnum, "D100", 2, -1},
    {"num_non_digit_start", compiler_skipnum, "x1", 1, 1},
    {"noalpha_skips_to_letter", compiler_skipnoalpha, "1 :EQ", 1, 4},
    {"noalpha_code_65_is_alpha", compiler_skipnoalpha, " A", 1, 2},
    {"noalpha_code_64_is_not", compiler_skipnoalpha, " @;", 1, -1},
    {"noalpha_high_byte_is_alpha", compiler_skipnoalpha, " \xe9", 1, 2},
    {"alpha_skips_word", compiler_skipalpha, "GOTO x;", 1, 5},
    {"alpha_stops_at_digit", compiler_skipalpha, "Gloop1;", 1, 6},
    {"alpha_runs_to_end", compiler_skipalpha, "HALT", 1, -1},
    {"alpha_backquote_and_braces_are_alpha", compiler_skipalpha, "`{|}~;", 1, 6},
    {"seminoalpha_stops_on_letter", compiler_skipseminoalpha, "  ;M1", 1, 4},
    {"seminoalpha_stops_on_nine", compiler_skipseminoalpha, " 8 9;", 1, 4},
    {"seminoalpha_stops_on_colon", compiler_skipseminoalpha, "  :x;", 1, 3},
    {"seminoalpha_semicolon_last", compiler_skipseminoalpha, "  ;", 1, -1},
    {"seminoalpha_last_char_other", compiler_skipseminoalpha, "  1", 1, 3},
    {"seminoalpha_start_below_one", compiler_skipseminoalpha, "M", 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Primitives, ScanTable, ::testing::ValuesIn(kScanRows),
                         [](const ::testing::TestParamInfo<ScanRow>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them unique within the suite, so a new row's name
                           // must keep to that.
                           return std::string(info.param.name);
                         });

TEST(ScanPrimitives, LeaveTheirTextAndStartAlone) {
  auto engine = std::make_unique<ScriptEngineState>();
  const std::string text = "  M1 2;";
  const int16_t start = 1;
  compiler_skipspaces(*engine, text, start);
  EXPECT_EQ(engine->scan_position, 3);
  EXPECT_EQ(text, "  M1 2;");
}

// The answer has to fit in an int16_t. The x stands at 40001, above 32767, and must be reported as
// not found rather than wrapped to a negative position.
TEST(ScanPrimitives, PositionsBeyond16BitsAreNotFound) {
  auto engine = std::make_unique<ScriptEngineState>();
  const std::string text = std::string(40000, ' ') + "x";
  compiler_skipspaces(*engine, text, 1);
  EXPECT_EQ(engine->scan_position, -1);
  compiler_skipspaces(*engine, "  " + text, 1);
  EXPECT_EQ(engine->scan_position, -1);
  // A long text is no obstacle in itself: the scan stops at the space in position 3, well within
  // range.
  compiler_skipalpha(*engine, "ab " + text, 1);
  EXPECT_EQ(engine->scan_position, 3);
}

// One input with the result expected from each of the three clamps, whose upper limits are 32767,
// 255 and 127.
struct ClampRow {
  const char* name;
  int32_t input;
  int32_t intonly;
  int32_t bytonly;
  int16_t intonly127;
};

class ClampTable : public ::testing::TestWithParam<ClampRow> {};

TEST_P(ClampTable, ClampsAtTheirLimits) {
  const ClampRow& row = GetParam();
  EXPECT_EQ(compiler_intonly(row.input), row.intonly);
  EXPECT_EQ(compiler_bytonly(row.input), row.bytonly);
  EXPECT_EQ(compiler_intonly127(row.input), row.intonly127);
}

// The rows sit on both sides of each limit. For example, 256 passes the first clamp unchanged,
// becomes 255 in the second and 127 in the third.
const ClampRow kClampRows[] = {
    {"zero", 0, 0, 0, 0},
    {"small", 100, 100, 100, 100},
    {"at_127", 127, 127, 127, 127},
    {"at_128", 128, 128, 128, 127},
    {"at_255", 255, 255, 255, 127},
    {"at_256", 256, 256, 255, 127},
    {"at_32767", 32767, 32767, 255, 127},
    {"at_32768", 32768, 32767, 255, 127},
    {"int32_max", 2147483647, 32767, 255, 127},
};

INSTANTIATE_TEST_SUITE_P(Clamps, ClampTable, ::testing::ValuesIn(kClampRows),
                         [](const ::testing::TestParamInfo<ClampRow>& info) {
                           return std::string(info.param.name);
                         });

// A run above 2147483647 stays at that value instead of wrapping. The 26-digit run would overflow
// even 64 bits, so the cap has to hold while digits are being added. Leading zeros are harmless,
// and reading ends at the first non-digit, so "12x3" gives 12.
TEST(DigitRunValue, SaturatesRunsTooLongFor32Bits) {
  EXPECT_EQ(digit_run_value("0"), 0);
  EXPECT_EQ(digit_run_value("2147483647"), 2147483647);
  EXPECT_EQ(digit_run_value("2147483648"), 2147483647);
  EXPECT_EQ(digit_run_value("99999999999999999999999999"), 2147483647);
  EXPECT_EQ(digit_run_value("00012"), 12);
  EXPECT_EQ(digit_run_value("12x3"), 12);
}

TEST(FindLabel, MissingEmptyCaseAndFirstMatch) {
  auto engine = std::make_unique<ScriptEngineState>();
  EXPECT_EQ(compiler_find_labl(*engine, "loop"), kMissingLabel);  // empty table
  engine->label_count = 3;
  // Entries start at index 1, and the lookup returns the number stored beside the matching name.
  engine->label_table[1] = {"Loop", 4};
  engine->label_table[2] = {"other", 7};
  engine->label_table[3] = {"LOOP", 9};
  // Case is ignored, so entries 1 and 3 both match "loop"; the lower index wins and the answer is
  // 4, not 9.
  EXPECT_EQ(compiler_find_labl(*engine, "loop"), 4);
  EXPECT_EQ(compiler_find_labl(*engine, "OTHER"), 7);
  // The name must match in full: a trailing space is not trimmed away.
  EXPECT_EQ(compiler_find_labl(*engine, "loop "), kMissingLabel);
  EXPECT_EQ(compiler_find_labl(*engine, ""), kMissingLabel);
  // Entries beyond label_count are not part of the table.
  engine->label_table[4] = {"stale", 2};
  EXPECT_EQ(compiler_find_labl(*engine, "stale"), kMissingLabel);
}

}  // namespace
}  // namespace tessivo

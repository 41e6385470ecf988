// The listing cursor: what it writes reads exactly as the same parts appended to a string,
// whatever the text held before and however far past its capacity the writing goes.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "script/ScriptStatements.h"

namespace tessivo {
namespace {

struct CursorRow {
  const char* name;
  std::string before;      // what the text holds when the cursor starts
  bool overwrite;          // the cursor writes from 0 instead of after [before]
  std::size_t reserved;    // capacity asked for beforehand
  std::vector<std::string> parts;
  int repeat;              // how many times the parts are written
};

class CursorTable : public ::testing::TestWithParam<CursorRow> {};

TEST_P(CursorTable, ReadsAsTheAppendedParts) {
  const CursorRow& row = GetParam();
  std::string text = row.before;
  text.reserve(row.reserved);
  std::string expected = row.overwrite ? std::string() : row.before;
  ListingCursor cursor = row.overwrite ? ListingCursor(text, 0) : ListingCursor(text);
  for (int k = 0; k < row.repeat; ++k) {
    for (const std::string& part : row.parts) {
      cursor.room_for(part.size());
      cursor.put(part);
      expected += part;
    }
    cursor.room_for(1);
    cursor.put('|');
    expected += '|';
  }
  cursor.finish();
  EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    ListingCursor, CursorTable,
    ::testing::Values(
        CursorRow{"after_text", "12. <M1 2;> ", false, 0, {"Move ", "1", " Servos/Motors"}, 1},
        CursorRow{"over_a_longer_listing", std::string(5000, 'x'), true, 0, {"ab", "\r\n"}, 3},
        CursorRow{"over_a_shorter_listing", "old", true, 0, {std::string(300, 'n')}, 40},
        CursorRow{"nothing_written", "kept", false, 0, {}, 0},
        CursorRow{"far_past_the_capacity", "", false, 16, {std::string(1000, 'a'), "b"}, 300},
        CursorRow{"within_the_reserved_room", "", true, 1 << 16, {"line", "\r\n"}, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListingCursor, NumbersReadAsTheirDecimalForm) {
  const std::vector<int64_t> values = {0,     7,     9,     10,     99,   100,
                                       999,   1000,  2000,  9999,   10000, 32767,
                                       -1,    -42,   std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min()};
  for (const int64_t value : values) {
    std::string text = "n=";
    ListingCursor cursor(text);
    cursor.room_for(ListingCursor::kNumberRoom);
    cursor.put_number(value);
    cursor.finish();
    EXPECT_EQ(text, "n=" + std::to_string(value));
  }
}

}  // namespace
}  // namespace tessivo

// The serial line's settings parsing, without Qt.
#include <gtest/gtest.h>

#include <string>

#include "maestro/LineSettings.h"

namespace tessivo {
namespace {

// Feeds line-settings texts to parse_settings_text, checking which ones it accepts and what baud
// it reads. Each row runs as its own case, and its baud counts only when a value is expected and
// comes back.
struct SettingsRow {
  const char* text;
  bool ok;
  int32_t baud;
};

void PrintTo(const SettingsRow& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class SettingsParsing : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(SettingsParsing, Parses) {
  const auto settings = parse_settings_text(GetParam().text);
  // A mismatch ends the case here, so a wrongly accepted text is reported once and its placeholder
  // baud of 0 is not compared.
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

// The channel settings string: length and modulo-255 checksum tests, and what an update
// changes.
#include <gtest/gtest.h>

#include "base/ChannelSettings.h"

namespace tessivo {
namespace {

// The checksum is computed over the data before it is appended, so it never counts itself. Whole
// triples therefore end up as 3n + 1 bytes.
std::string with_checksum(std::string data) {
  data.push_back(static_cast<char>(settings_checksum(data)));
  return data;
}

// Channel 2, for example, becomes 13, 102, 2. Port and type vary with the channel, so a shifted
// byte shows up in the checks, and even 26 triples stay at port 126, within a signed char.
std::string triples(int count) {
  std::string data;
  for (int k = 1; k <= count; ++k) {
    data.push_back(static_cast<char>(13));      // device
    data.push_back(static_cast<char>(k + 100));  // port
    data.push_back(static_cast<char>(k % 3));    // type
  }
  return data;
}

class ChannelSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { run_creation_step(state); }
  ControlState& state = control_state();
  ControlProperties props{state};
};

// The first row is one triple, 12, 0, 0, whose sum 12 is the last byte; the explicit length keeps
// its zero bytes. 79 bytes hold 26 triples, but the update stops at 24 channels. A single zero
// byte is a valid checksum over no data, hence 0 updates.
TEST_F(ChannelSettingsTest, AcceptedStringsUpdateTheirChannels) {
  const struct {
    const char* name;
    std::string text;
    int updated;
  } rows[] = {
      {"four bytes", std::string("\x0C\x00\x00\x0C", 4), 1},
      {"seven bytes", with_checksum(triples(2)), 2},
      {"seventy-three bytes", with_checksum(triples(24)), 24},
      {"beyond 24 triples", with_checksum(triples(26)), 24},
      {"one byte of code 0", std::string(1, '\0'), 0},
  };
  for (const auto& row : rows) {
    ControlProperties p(state);
    p.fields.Channel_Type[2] = 7;
    maestro_update_port_settings(p, row.text);
    EXPECT_EQ(p.fields.NumberOfPortsUpdated, row.updated) << row.name;
    // The four-byte row does not come from triples(), so its values are checked after the loop
    // instead.
    for (int n = 1; n <= row.updated && row.updated > 1; ++n) {
      EXPECT_EQ(p.fields.Channel_Dev[n - 1], 13) << row.name;
      EXPECT_EQ(p.fields.Channel_Port[n - 1], n + 100) << row.name;
      EXPECT_EQ(p.fields.Channel_Type[n - 1], n % 3) << row.name;
    }
    if (row.updated < 3) {
      EXPECT_EQ(p.fields.Channel_Type[2], 7) << row.name;
    }
  }
  ControlProperties p(state);
  maestro_update_port_settings(p, std::string("\x0C\x00\x00\x0C", 4));
  EXPECT_EQ(p.fields.Channel_Dev[0], 12);
  EXPECT_EQ(p.fields.Channel_Port[0], 0);
  EXPECT_EQ(p.fields.Channel_Type[0], 0);
}

// The five bytes carry a correct sum, 12 + 1 + 0 + 12 = 25, so the length alone rejects them. In
// the last row 255 + 1 is 0 modulo 256 but 1 modulo 255. A rejection still sets the update count
// from 5 to 0.
TEST_F(ChannelSettingsTest, RejectedStringsChangeNothing) {
  std::string bad_sum = with_checksum(triples(2));
  bad_sum.back() = static_cast<char>(bad_sum.back() + 1);
  const struct {
    const char* name;
    std::string text;
  } rows[] = {{"empty", ""},
              {"five bytes", std::string("\x0C\x01\x00\x0C\x19", 5)},
              {"bad checksum", bad_sum},
              {"mod 256 instead of 255", std::string("\xFF\x01\x00\x00", 4)}};
  for (const auto& row : rows) {
    ControlProperties p(state);
    p.fields.NumberOfPortsUpdated = 5;
    const PropertyFields before = p.fields;
    maestro_update_port_settings(p, row.text);
    EXPECT_EQ(p.fields.NumberOfPortsUpdated, 0) << row.name;
    EXPECT_EQ(p.fields.Channel_Port, before.Channel_Port) << row.name;
    EXPECT_EQ(p.fields.Channel_Dev, before.Channel_Dev) << row.name;
  }
}

TEST_F(ChannelSettingsTest, SumThatIsAMultipleOf255NeedsChecksumZero) {
  const std::string data("\xFF\x00\x00", 3);
  EXPECT_EQ(settings_checksum(data), 0);
  maestro_update_port_settings(props, data + std::string(1, '\0'));
  EXPECT_EQ(props.fields.NumberOfPortsUpdated, 1);
  EXPECT_EQ(props.fields.Channel_Dev[0], 255);
  // 255 is also 0 modulo 255, yet the byte must equal the computed checksum exactly, so it is
  // refused.
  maestro_update_port_settings(props, data + "\xFF");
  EXPECT_EQ(props.fields.NumberOfPortsUpdated, 0);
}

TEST_F(ChannelSettingsTest, UpdateAndRestoreNeverReachTheLiveTable) {
  std::vector<std::string> changes;
  props.on_changed = [&](const std::string& key) { changes.push_back(key); };
  props.set_Channel_Type(5, 1);
  EXPECT_EQ(state.channel_table[4].Type, 1);
  std::string data = triples(5);
  // Channel 5's type sits behind four whole triples, a device and a port, at index 14. The 2
  // differs from the live 1 set above, so a leak into the table would show.
  data[4 * 3 + 2] = 2;
  maestro_update_port_settings(props, with_checksum(data));
  EXPECT_EQ(props.fields.Channel_Type[4], 2);
  EXPECT_EQ(state.channel_table[4].Type, 1);
  // The setter reports its one key; the settings update changes five channels without calling
  // on_changed.
  EXPECT_EQ(changes, std::vector<std::string>{"Channel5_Type"});
}

}  // namespace
}  // namespace tessivo

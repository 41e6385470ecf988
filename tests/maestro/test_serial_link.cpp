// The serial link over a fake port: settings text, the open sequence, status texts, sends
// and reads, and the device template.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maestro/MaestroFixture.h"

namespace tessivo::testing {
namespace {

struct SettingsRow {
  int32_t baud;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the row's own namespace;
// a failing case is then shown by its text instead of raw bytes.
void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.text; }

class SerialLinkSettings : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(SerialLinkSettings, TextFromComBaud) {
  FakeMaestro m;
  m.properties.fields.Com_Baud = GetParam().baud;
  EXPECT_EQ(m.link.settings_text(), GetParam().text);
}

// The 0 row shows that the baud is written as it stands, with no default put in its place.
INSTANTIATE_TEST_SUITE_P(Bauds, SerialLinkSettings,
                         ::testing::Values(SettingsRow{57600, "57600,N,8,1"},
                                           SettingsRow{9600, "9600,N,8,1"},
                                           SettingsRow{0, "0,N,8,1"}));

TEST(SerialLinkOpen, AppliesEverySettingThenOpensAndReportsThePort) {
  FakeMaestro m;
  std::vector<std::string> changed;
  // Keys are kept as they come, so the comparison with a one-element list fails on a repeated
  // notice as well as on one for another field.
  m.properties.on_changed = [&](const std::string& key) { changed.push_back(key); };
  m.link.Open_Com_Port();
  EXPECT_TRUE(m.state.port_open);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
  EXPECT_EQ(m.fake.settings_applied(), std::vector<std::string>{"57600,N,8,1"});
  EXPECT_EQ(m.fake.device(), "/dev/ttyACM2");
  EXPECT_EQ(m.fake.transmit_buffer(), 4096);
  EXPECT_TRUE(m.fake.handshaking_off());
  EXPECT_EQ(m.fake.written(), "");  // nothing is sent on open
  EXPECT_EQ(changed, std::vector<std::string>{"Com_Connected"});
}

TEST(SerialLinkOpen, FailedOpenAfterGoodOpenGivesNotConnected) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  ASSERT_TRUE(m.state.port_open);
  m.fake.set_open_result(false);
  m.properties.fields.Com_Port = 7;
  m.link.Open_Com_Port();
  EXPECT_FALSE(m.state.port_open);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Not Connected");
  EXPECT_EQ(m.fake.close_calls(), 1);  // the open port was closed first
}

TEST(SerialLinkOpen, RefusedBaudIsSkippedAndTheOpenGoesOn) {
  FakeMaestro m;
  // The two checks together tell a skipped setting from an abandoned open: nothing was applied,
  // yet the port is open.
  m.properties.fields.Com_Baud = -5;
  m.link.Open_Com_Port();
  EXPECT_TRUE(m.state.port_open);
  EXPECT_TRUE(m.fake.settings_applied().empty());
}

TEST(SerialLinkClose, KeepsStatusAndFlagUntilTheNextSendFails) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  m.link.Close_Com_Port();
  // The flag is still true after the close, so the send below is really tried, fails on the closed
  // device and only then clears it.
  EXPECT_TRUE(m.state.port_open);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
  m.link.MscommOutput(bytes({0xAA, 0x0C, 0x24}));
  EXPECT_EQ(m.fake.written(), "");
  EXPECT_FALSE(m.state.port_open);
  m.link.Close_Com_Port();  // closing a closed port is harmless
}

TEST(SerialLinkSend, SkippedWhilePortNotOpen) {
  FakeMaestro m;
  m.link.MscommOutput("x");
  EXPECT_EQ(m.fake.writes(), 0);
}

TEST(SerialLinkSend, FailingSendClearsPortOpenAndLaterSendsAreSkipped) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  m.fake.inject_error();
  m.link.MscommOutput("a");
  EXPECT_FALSE(m.state.port_open);
  m.link.MscommOutput("b");
  EXPECT_EQ(m.fake.written(), "");
  // Reopening sets the flag again. Only "c" is written: "a" was lost with the error, "b" was
  // skipped, and neither is kept for a later try.
  m.link.Open_Com_Port();
  m.link.MscommOutput("c");
  EXPECT_EQ(m.fake.written(), "c");
}

TEST(SerialLinkRead, ReturnsEverythingAtOnceAndEmptyOnError) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  EXPECT_EQ(m.link.MSComm1Input(0), "");
  m.fake.feed(bytes({0x00, 0x80, 0xFF}));
  EXPECT_EQ(m.link.MSComm1Input(0), bytes({0x00, 0x80, 0xFF}));
  EXPECT_EQ(m.link.MSComm1Input(0), "");
  m.fake.feed("zz");
  // Two bytes are waiting, so an empty result here can only come from the error. A caller gets the
  // same empty string from an idle line and from a failed read.
  m.fake.inject_error();
  EXPECT_EQ(m.link.MSComm1Input(0), "");
}

TEST(SerialLinkSend, EveryByteValueReachesThePortUnchanged) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  std::string all;
  // Covers the bytes a text path would damage: 0x00, which ends a C string, and 0x80 to 0xFF,
  // which are negative where char is signed.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  m.link.MscommOutput(all);
  EXPECT_EQ(m.fake.written(), all);
}

struct DeviceRow {
  const char* name;
  const char* device_template;
  const char* override_path;
  int16_t com_port;
  const char* device;
};

void PrintTo(const DeviceRow& row, std::ostream* os) { *os << row.name; }

class SerialLinkDevice : public ::testing::TestWithParam<DeviceRow> {};

TEST_P(SerialLinkDevice, NamesTheDevice) {
  FakeMaestro m;
  const DeviceRow& row = GetParam();
  // A null template keeps the link's own default, while the override is set for each row, an empty
  // one leaving the choice to the template.
  if (row.device_template != nullptr) m.link.set_device_template(row.device_template);
  m.link.set_device_override(row.override_path);
  EXPECT_EQ(m.link.device_for(row.com_port), row.device);
}

// The port replaces {N} wherever it stands, as a plain decimal (-1 gives ttyS-1), and a template
// without {N} ignores it. Row names become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Template, SerialLinkDevice,
    ::testing::Values(DeviceRow{"Default", nullptr, "", 2, "/dev/ttyACM2"},
                      DeviceRow{"Usb", "/dev/ttyUSB{N}", "", 0, "/dev/ttyUSB0"},
                      DeviceRow{"FullPath", "/dev/serial/by-id/usb-maestro-if00", "", 5,
                                "/dev/serial/by-id/usb-maestro-if00"},
                      DeviceRow{"Negative", "/dev/ttyS{N}", "", -1, "/dev/ttyS-1"},
                      DeviceRow{"Twice", "/x{N}/y{N}", "", 3, "/x3/y3"},
                      DeviceRow{"OverrideWins", nullptr, "/dev/pts/9", 2, "/dev/pts/9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialLinkDevice, OpenUsesTheOverrideButReportsComPort) {
  FakeMaestro m;
  m.link.set_device_override("/dev/pts/42");
  m.link.Open_Com_Port();
  EXPECT_EQ(m.fake.device(), "/dev/pts/42");
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
}

}  // namespace
}  // namespace tessivo::testing

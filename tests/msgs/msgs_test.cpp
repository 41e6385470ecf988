// Request builders and reply readers of Msgs, with their clamps, results and errors.
#include "dranvek/Msgs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using dranvek::Msgs;
using dranvek::MsgsError;
using namespace std::string_literals;

// The builder calls run while the table is being filled, so each row already holds a finished
// string when the comparisons start, and an exception from one builder would end the test before
// any row is compared. The requests share the shape "rr1-a--b--c-ss1".
TEST(MsgsBuilders, EveryRequestText) {
  const Msgs m;
  struct Row {
    const char* name;
    std::string got;
    std::string expected;
  };
  // A negative field adds its own minus after the separator, so -5 gives "rr1--5--". Switch
  // numbers outside 0 to 128 fall back to 0 and internal scripts outside 11 to 266 fall back to
  // 11, so a bad number still yields a valid request for another target. The settings rows append
  // one byte to the text. They fit a byte sum modulo 255: 97 + 98 + 99 = 294 leaves 39, the
  // apostrophe. The s suffix keeps NUL bytes that a plain literal would end at.
  const std::vector<Row> rows = {
      {"servo move", m.ServoMvostr(3, 1500), "rr1-3--1500--0-ss1"},
      {"servo move negative", m.ServoMvostr(-5, -32768), "rr1--5---32768--0-ss1"},
      {"position request", m.ServoPosostr(7), "rr1-7--0--2-ss1"},
      {"sensor request", m.SensorReqostr(4), "rr1-4--0--0-ss1"},
      {"sensor request unclamped", m.SensorReqostr(300), "rr1-300--0--0-ss1"},
      {"settings request", m.SettingsReqostr(), "rr1-24--0--0-ss1"},
      {"switch on", m.SwitchOnostr(5), "rr1-5--1--0-ss1"},
      {"switch on 128 kept", m.SwitchOnostr(128), "rr1-128--1--0-ss1"},
      {"switch on 200 becomes 0", m.SwitchOnostr(200), "rr1-0--1--0-ss1"},
      {"switch on -1 becomes 0", m.SwitchOnostr(-1), "rr1-0--1--0-ss1"},
      {"switch off", m.SwitchOffostr(5), "rr1-5--0--0-ss1"},
      {"switch off -1 becomes 0", m.SwitchOffostr(-1), "rr1-0--0--0-ss1"},
      {"switch off 129 becomes 0", m.SwitchOffostr(129), "rr1-0--0--0-ss1"},
      {"run internal 5 becomes 11", m.RunIntScrostr(5), "rr1-0--0--11-ss1"},
      {"run internal 11", m.RunIntScrostr(11), "rr1-0--0--11-ss1"},
      {"run internal 266", m.RunIntScrostr(266), "rr1-0--0--266-ss1"},
      {"run internal 267 becomes 11", m.RunIntScrostr(267), "rr1-0--0--11-ss1"},
      {"run external 271", m.RunExtScrostr(271), "rr1-0--0--271-ss1"},
      {"run external 275", m.RunExtScrostr(275), "rr1-0--0--275-ss1"},
      {"run external 300 becomes 270", m.RunExtScrostr(300), "rr1-0--0--270-ss1"},
      {"run external 269 becomes 270", m.RunExtScrostr(269), "rr1-0--0--270-ss1"},
      {"stop external", m.StopExtScrostr(), "rr1-0--0--269-ss1"},
      {"stop internal", m.StopIntScrostr(), "rr1-0--0--267-ss1"},
      {"image", m.ReqImageostr(""), "rr1-29--0--0-ss1"},
      {"image ignores its argument", m.ReqImageostr("anything at all"), "rr1-29--0--0-ss1"},
      {"update settings abc", m.UpdateSettingsostr("abc"), "rr1-25--abc'--0-ss1"},
      {"update settings empty", m.UpdateSettingsostr(""), "rr1-25--\0--0-ss1"s},
      {"update settings raw bytes", m.UpdateSettingsostr("\x0C\0\0"s),
       "rr1-25--\x0C\0\0\x0C--0-ss1"s},
      {"password upper-cased", m.Passwordostr("open Sesame"), "OPEN SESAME"},
      {"password empty", m.Passwordostr(""), ""},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
}

// Both readers run over the same table because they must give identical results: "channel:value"
// for a data reply, or the text "Failed" when the "cr1-" marker is absent. A missing marker is an
// ordinary result here, not an exception.
TEST(MsgsReaders, DataReplies) {
  const Msgs m;
  struct Row {
    const char* name;
    std::string reply;
    std::string expected;
  };
  // In "cr1-0---1" the first two dashes are the separator and the third is the sign, which gives
  // -1. Number parsing skips blanks and drops a fraction, so " 3 " reads as 3 and 1500.5 as 1500.
  const std::vector<Row> rows = {
      {"plain", "cr1-3--1500--0-ss1", "3:1500"},
      {"login text", "readytogo", "Failed"},
      {"empty", "", "Failed"},
      {"text before the marker", "readytogocr1-3--1500--0-ss1", "3:1500"},
      {"negative reading", "cr1-0---1--0-ss1", "0:-1"},
      {"lenient fields", "cr1- 3 --1500.5--0-ss1", "3:1500"},
      {"value at the 16-bit limit", "cr1-23--32767--0-ss1", "23:32767"},
      {"without the end marker", "cr1-3--1500--", "3:1500"},
      {"first reply counts", "cr1-1--2--0-ss1cr1-3--4--0-ss1", "1:2"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(m.ServoPosistr(row.reply), row.expected) << row.name;
    EXPECT_EQ(m.SensorReqistr(row.reply), row.expected) << row.name;
  }
}

// Once the marker has been found, a malformed body throws instead of returning "Failed".
TEST(MsgsReaders, DataReplyErrors) {
  const Msgs m;
  struct Row {
    const char* name;
    std::string reply;
    MsgsError::Kind kind;
  };
  // The kinds follow the stage that fails: fewer than two "--" separators, then a field that is no
  // number, then a number outside -32768 to 32767. In "cr1---1500" the separator follows the
  // marker directly, so the channel is empty.
  const std::vector<Row> rows = {
      {"no separators", "cr1-3", MsgsError::Kind::kInvalidPosition},
      {"one separator", "cr1-3--1500-ss1", MsgsError::Kind::kInvalidPosition},
      {"single dashes", "cr1-3-1500-0-ss1", MsgsError::Kind::kInvalidPosition},
      {"channel not a number", "cr1-x--1500--0-ss1", MsgsError::Kind::kTypeMismatch},
      {"empty channel", "cr1---1500--0-ss1", MsgsError::Kind::kTypeMismatch},
      {"value not a number", "cr1-3--abc--0-ss1", MsgsError::Kind::kTypeMismatch},
      {"reading above 16 bits", "cr1-3--40000--0-ss1", MsgsError::Kind::kOverflow},
      {"reading below 16 bits", "cr1-3---32769--0-ss1", MsgsError::Kind::kOverflow},
      {"channel above 16 bits", "cr1-99999--1--0-ss1", MsgsError::Kind::kOverflow},
  };
  for (const Row& row : rows) {
    // Each lambda has its own type, and a braced list in a range-for needs one common type, hence
    // the explicit std::function around both.
    for (const auto& read : {std::function<std::string(const std::string&)>(
                                 [&](const std::string& s) { return m.ServoPosistr(s); }),
                             std::function<std::string(const std::string&)>(
                                 [&](const std::string& s) { return m.SensorReqistr(s); })}) {
      try {
        read(row.reply);
        ADD_FAILURE() << row.name << ": no error";
      } catch (const MsgsError& e) {
        // Another exception type is not caught here. It would leave the loop and fail the test
        // with the remaining rows unchecked.
        EXPECT_EQ(e.kind(), row.kind) << row.name << ": " << e.what();
        EXPECT_NE(std::string(e.what()), "") << row.name;
      }
    }
  }
}

// "sr1-", the count byte, the groups and "-ss1".
std::string settings_reply(int count, const std::string& groups) {
  // The count travels as one raw byte, not as decimal text, so 200 becomes the byte 0xC8.
  return "sr1-" + std::string(1, static_cast<char>(count)) + groups + "-ss1";
}

TEST(MsgsReaders, SettingsReplies) {
  const Msgs m;
  // Three characters per device, the first of them the type digit: 000 is a servo, 110 a switch,
  // 200 a sensor.
  const std::string three = settings_reply(3, "000110200");
  struct Row {
    const char* name;
    std::string reply;
    int16_t devidx;
    std::string type;
  };
  // Device indexes start at 1 and are checked against both the count byte and the text really
  // present. With a count of 5 and the single group "000", device 2 reads "-ss" from the end
  // marker, whose dash counts as 0 and so as a servo. Device 3 would start at the final "1" with
  // too few characters left, and is invalid.
  const std::vector<Row> rows = {
      {"servo", three, 1, "Servo"},
      {"switch", three, 2, "Switch"},
      {"sensor", three, 3, "Sensor"},
      {"past the count", three, 4, "Invalid Channel ID"},
      {"zero", three, 0, "Invalid Channel ID"},
      {"negative", three, -3, "Invalid Channel ID"},
      {"huge index", three, 32767, "Invalid Channel ID"},
      {"text before the marker", "garbage" + three, 3, "Sensor"},
      {"unknown type digit", settings_reply(1, "700"), 1, "Unknown"},
      {"non-digit reads as 0", settings_reply(1, "x00"), 1, "Servo"},
      {"count larger than the groups", settings_reply(5, "000"), 3, "Invalid Channel ID"},
      {"short reply reads into its end marker", settings_reply(5, "000"), 2, "Servo"},
      {"no marker", "cr1-3--1500--0-ss1", 1, "Invalid Settings Msg"},
      {"marker at the end", "sr1-", 1, "Invalid Settings Msg"},
      {"only the count byte after the marker", "sr1-\x03", 1, "Invalid Settings Msg"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(m.SettingsReqistr(row.reply, row.devidx), row.type) << row.name;
  }
  EXPECT_EQ(m.SettingsReqMaxDevistr(three), 3);
  EXPECT_EQ(m.SettingsReqMaxDevistr("xx" + three), 3);
  EXPECT_EQ(m.SettingsReqMaxDevistr(settings_reply(24, std::string(72, '0'))), 24);
  // A count above 127 must come back as 200, not as the negative value of a signed char.
  EXPECT_EQ(m.SettingsReqMaxDevistr(settings_reply(200, "")), 200);
  EXPECT_EQ(m.SettingsReqMaxDevistr("readytogo"), -1);
  EXPECT_EQ(m.SettingsReqMaxDevistr("sr1-\x03"), -1);
  // One character after the count byte is enough for the count to be accepted. Without it the
  // reply is refused with -1, as in the line above.
  EXPECT_EQ(m.SettingsReqMaxDevistr("sr1-\x03-"), 3);
}

TEST(MsgsSettings, VerificationTextMustHave18Characters) {
  EXPECT_EQ(dranvek::verification_text(), dranvek::kDefaultVerificationText);
  EXPECT_EQ(dranvek::verification_text().size(), 18u);
  EXPECT_EQ(dranvek::length_mask(), dranvek::kDefaultLengthMask);
  // Lengths 0, 5 and 19 stand for empty, too short and one too long.
  for (const char* bad : {"", "short", "nineteen characters"}) {
    try {
      dranvek::set_verification_text(bad);
      ADD_FAILURE() << bad;
    } catch (const MsgsError& e) {
      EXPECT_EQ(e.kind(), MsgsError::Kind::kInvalidArgument);
    }
  }
  // A refused text must leave the previous one in force.
  EXPECT_EQ(dranvek::verification_text(), dranvek::kDefaultVerificationText);
}

}  // namespace

// The host window's words for the requests clients send and the replies they get.
#include <gtest/gtest.h>

#include <QStringList>

#include "EventWords.h"

namespace tessivo::host {
namespace {

// Channel 4 is a sensor, 5 a switch, every other a servo; slot 0 runs walk.ext.
ChannelFacts facts() {
  ChannelFacts f;
  // The type codes are 0 for a servo, 1 for a switch and 2 for a sensor, so the same wire action
  // reads differently by channel: action 0 moves channel 3 but reads channel 4.
  f.type = [](int channel) { return channel == 4 ? 2 : channel == 5 ? 1 : 0; };
  // An empty name means that the slot has no file, which the words show as "(no file)".
  f.script = [](int slot) { return slot == 0 ? QString("walk.ext") : QString(); };
  return f;
}

struct WordsRow {
  const char* wire;
  const char* words;
  // The channel whose value the request asks for, or -1 when it reads nothing.
  int read_channel;
};

// The fields between the double dashes are the channel or request number, the value and the
// action. First fields from 24 up are requests of their own, not channels. Script slots count from
// action 270, so 272 is slot 2 and 280 would be slot 10, which does not exist.
const WordsRow kRows[] = {
    {"rr1-3--1500--0-ss1", "move channel 3 (Channel4) to 1500 us", -1},
    {"rr1-3--1500--1-ss1", "move channel 3 (Channel4) to 1500 us", -1},
    {"rr1-3--0--2-ss1", "read channel 3 (Channel4)", 3},
    {"rr1-4--0--0-ss1", "read channel 4 (Channel5)", 4},
    {"rr1-4--0--2-ss1", "read channel 4 (Channel5)", 4},
    {"rr1-5--1--0-ss1", "turn switch channel 5 (Channel6) on", -1},
    {"rr1-5--0--2-ss1", "turn switch channel 5 (Channel6) off", -1},
    {"rr1-3--1200--10-ss1", "move channel 3 (Channel4) to 1200 us (direct)", -1},
    {"rr1-3--0--13-ss1", "restart the Maestro script at subroutine 2 on the device of channel 3 (Channel4)",
     -1},
    {"rr1-0--0--267-ss1", "stop the Maestro scripts on the device of channel 0 (Channel1)", -1},
    {"rr1-0--0--268-ss1", "nothing to do for channel 0 (Channel1)", -1},
    {"rr1-0--0--269-ss1", "stop the running script", -1},
    {"rr1-0--0--270-ss1", "run script slot 0 (walk.ext) on the device of channel 0 (Channel1)", -1},
    {"rr1-0--0--272-ss1", "run script slot 2 (no file) on the device of channel 0 (Channel1)", -1},
    {"rr1-0--0--280-ss1", "run script slot 10: there is no such slot", -1},
    {"rr1-24--0--0-ss1", "ask for the channel settings", -1},
    {"rr1-25--abc--0-ss1", "change the channel settings", -1},
    {"rr1-29--0--0-ss1", "ask for an image (not served)", -1},
    {"rr1-30--0--0-ss1", "request 30: nothing to do", -1},
    {"rr1-99--0--0-ss1", "request 99: not a request the control serves", -1},
    {"rr1- 3.4 --1500--0-ss1", "move channel 3 (Channel4) to 1500 us", -1},  // the server's lenient numbers
    {"rr1-x--1500--0-ss1", "a request whose first field is not a number", -1},
    {"rr1-3--fast--0-ss1", "a request for channel 3 (Channel4) whose value or action is not a number", -1},
    {"rr1-3----0-ss1", "a request with an empty field (not served)", -1},
    {"hello", "text without a complete request", -1},
};

TEST(EventWords, EachRequestInWords) {
  for (const WordsRow& row : kRows) {
    SCOPED_TRACE(row.wire);
    const std::vector<RequestInWords> requests = requests_in_words(row.wire, facts());
    // Text that holds no request at all, such as "hello", still gives one entry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].words.toStdString(), row.words);
    // The wire text comes back as it was sent, even where the numbers were read leniently, as in "
    // 3.4 " for channel 3.
    EXPECT_EQ(requests[0].wire.toStdString(), row.wire);
    EXPECT_EQ(requests[0].read_channel, row.read_channel);
  }
}

TEST(EventWords, SeveralRequestsInOneArrivalEachGetTheirWords) {
  // The first request ends at its "-ss1" and the next starts right behind it. The rest has no such
  // ending, so it stays together as one entry, including the second "rr1-" inside it.
  const std::vector<RequestInWords> requests =
      requests_in_words("rr1-3--1500--0-ss1rr1-4--0--2-ssrr1-", facts());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].words, "move channel 3 (Channel4) to 1500 us");
  EXPECT_EQ(requests[0].wire, "rr1-3--1500--0-ss1");
  EXPECT_EQ(requests[1].words, "text without a complete request");
  EXPECT_EQ(requests[1].wire, "rr1-4--0--2-ssrr1-");
}

TEST(EventWords, AServoReadIsAPositionAndASensorReadAValue) {
  EXPECT_TRUE(requests_in_words("rr1-3--0--2-ss1", facts())[0].read_position);
  EXPECT_FALSE(requests_in_words("rr1-4--0--2-ss1", facts())[0].read_position);
  // Positions come in quarter microseconds: 6000 / 4 is 1500 and 6001 / 4 is 1500.25. A sensor's
  // value is shown as it is, and -1 stands for a missing reply.
  EXPECT_EQ(read_value_words(6000, true), "1500 us");
  EXPECT_EQ(read_value_words(6001, true), "1500.25 us");
  EXPECT_EQ(read_value_words(512, false), "512");
  EXPECT_EQ(read_value_words(-1, false), "no reply");
}

TEST(EventWords, WireTextThatCouldDriveATerminalIsShownEscaped) {
  // The hex escape ends at the dash, which is no hex digit, so this is the single escape character
  // 0x1b. The expected text has a backslash, an x and two digits in its place, all printable.
  const std::vector<RequestInWords> requests = requests_in_words("rr1-3--15\x1b--0-ss1", facts());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].wire, "rr1-3--15\\x1b--0-ss1");
}

TEST(EventWords, AChannelGoesByTheWireNumberAndItsConfigurationNumber) {
  // Wire numbers count from 0 and configuration names from 1, so the last one tested, 23, is
  // Channel24.
  EXPECT_EQ(channel_words(0), "channel 0 (Channel1)");
  EXPECT_EQ(channel_words(23), "channel 23 (Channel24)");
}

TEST(EventWords, DataRepliesGiveTheirChannelAndValue) {
  const std::optional<DataReply> reply = data_reply("cr1-5--512--0-ss1");
  // An empty result would leave nothing to read below, so the test stops here.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->channel, 5);
  EXPECT_EQ(reply->value, 512);
  // Of the three dashes, two separate the fields and the third is the minus sign of -1.
  EXPECT_EQ(data_reply("cr1-3---1--0-ss1")->value, -1);
  // Text of another kind gives no reply at all rather than one with a made-up channel or value.
  EXPECT_FALSE(data_reply("sr1-xyz-ss1"));
  EXPECT_FALSE(data_reply("None"));
}

}  // namespace
}  // namespace tessivo::host

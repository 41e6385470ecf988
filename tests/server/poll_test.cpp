// The slot poll and the request parser, driven directly on the server's state: which slot a
// tick visits, what the parser cuts and keeps, and what a host does in RecMsgProcessed.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/ControlError.h"
#include "protocol/PololuFrames.h"
#include "server/ServerHarness.h"

namespace tessivo::testing {
namespace {

// Fills client slots by hand and drives the server's poll and parser without a socket. The poll
// tests put request text into a slot, call the timer handler and check the slot, the cursor, the
// frames on the port and the recorded host events. The parser tests skip the poll: they seed the
// shared control state with an earlier request's fields, hand the parser a buffer and compare what
// it left there. The request in this constant parses as valid but puts no frame on the line, so it
// suits tests that care about turns.
constexpr const char* kNothing = "rr1-0--0--268-ss1";

class PollTest : public ::testing::Test {
 protected:
  // Writes the slot fields directly, so no login takes place. Both in_use and active follow the
  // argument, and pending is set even for an inactive slot, which lets a test show that the poll
  // leaves such a slot alone.
  void give(int slot, const std::string& text, bool active = true) {
    ClientSlot& s = h.state().client_slots[slot];
    s.in_use = active;
    s.active = active;
    s.awaiting_password = false;
    s.rx_buffer = text;
    s.pending = true;
  }
  // Runs one tick and returns the slot a request was parsed for, -1 when none was.
  int tick() {
    const std::size_t before = h.events.rec_msgs.size();
    // The -1 must be set before the handler runs: the parser leaves client_index alone when it
    // finds no complete request but still raises the event, so an old slot number would pass for a
    // visit.
    h.state().client_index = -1;
    h.server->Timer1_Timer();
    return h.events.rec_msgs.size() > before ? h.state().client_index : -1;
  }

  ServerHarness h;
};

TEST_F(PollTest, VisitsSlotOneFirstWrapsAtUserLimitAndPassesOverInactiveSlots) {
  h.properties.fields.User_Limit = 3;
  give(0, kNothing);
  give(1, kNothing);
  give(2, kNothing, /*active=*/false);
  EXPECT_EQ(h.state().slot_cursor, 1);

  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(h.state().slot_cursor, 2);
  EXPECT_EQ(tick(), -1);  // slot 2 is not active
  EXPECT_EQ(h.state().slot_cursor, 0);
  // Passing over a slot moves the cursor but consumes nothing; its text and pending flag stay.
  EXPECT_EQ(h.state().client_slots[2].rx_buffer, kNothing);
  EXPECT_TRUE(h.state().client_slots[2].pending);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(h.state().slot_cursor, 1);
  EXPECT_FALSE(h.state().client_slots[0].pending);
  EXPECT_TRUE(h.state().client_slots[0].rx_buffer.empty());
}

TEST_F(PollTest, WithUserLimitOneTheFirstTickVisitsSlotOneThenSlotZero) {
  give(0, std::string(kNothing) + kNothing + kNothing);
  give(1, kNothing);
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(tick(), 0);
  // A client logged in on slot 1 (it connected while slot 0 still waited for its password)
  // stays in the poll: the cursor wraps past it, not at the limit.
  EXPECT_EQ(tick(), -1);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(h.state().client_slots[0].rx_buffer, kNothing);  // one request per visit
  EXPECT_TRUE(h.state().client_slots[0].pending);
  give(1, kNothing);
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(tick(), 0);
  EXPECT_FALSE(h.state().client_slots[0].pending);
  EXPECT_EQ(tick(), -1);  // nothing pending any more
  EXPECT_EQ(tick(), -1);
}

TEST_F(PollTest, TheCursorWrapsWithinTheSlotsThatExist) {
  // User_Limit as stored may be anything; the poll uses 1..10.
  for (const int16_t stored : {int16_t{1000}, int16_t{0}, int16_t{-5}}) {
    // The limit is bounded where it is used and not written back. A stored 1000 needs ten ticks to
    // bring the cursor from 0 round to 0; a stored 0 or -5 counts as 1, so one tick must leave it
    // at 0.
    h.properties.fields.User_Limit = stored;
    h.state().slot_cursor = 0;
    give(0, kNothing);
    const int16_t wraps_after = stored > 10 ? 10 : 1;
    for (int16_t k = 0; k < wraps_after; ++k) tick();
    EXPECT_EQ(h.state().slot_cursor, 0) << stored;
    EXPECT_EQ(h.properties.fields.User_Limit, stored);
  }
}

// Text without markers is dropped on the first visit, so it cannot keep the slot pending.
TEST_F(PollTest, AFoundNothingStillClearsTheSlot) {
  h.state().slot_cursor = 0;
  give(0, "no request here");
  tick();
  EXPECT_FALSE(h.state().client_slots[0].pending);
  EXPECT_TRUE(h.state().client_slots[0].rx_buffer.empty());
  EXPECT_FALSE(h.properties.fields.Rec_Msg_Valid);
}

TEST_F(PollTest, TimerIsReenabledOnlyWhileTheServerRuns) {
  h.state().main_timer_started = true;
  h.server->Timer1_Timer();
  EXPECT_TRUE(h.server->Timer1().isActive());
  EXPECT_EQ(h.server->Timer1().interval(), 50);
  h.server->stop_server();
  // A timer call arriving after the stop must not start the timer again.
  h.server->Timer1_Timer();
  EXPECT_FALSE(h.server->Timer1().isActive());
}

TEST_F(PollTest, HostVetoKeepsTheRequestFromRunningButNotTheVerdict) {
  h.state().slot_cursor = 0;
  give(0, "rr1-3--1500--0-ss1");
  h.events.on_rec_msg = [](bool& statuscmd, std::string&) { statuscmd = false; };
  tick();
  EXPECT_TRUE(h.port->written().empty());
  EXPECT_TRUE(h.properties.fields.Rec_Msg_Valid);
  ASSERT_EQ(h.events.rec_msgs.size(), 1u);
  // The harness records the flag as the host received it, so it is still true although the hook
  // then set it to false.
  EXPECT_TRUE(h.events.rec_msgs[0].statuscmd);
}

// What the host leaves in msgdata1 becomes the slot's remaining text. Clearing it drops the second
// request, and with nothing left the slot is no longer pending.
TEST_F(PollTest, HostReplacesTheRemainingText) {
  h.state().slot_cursor = 0;
  give(0, std::string(kNothing) + "rr1-3--1500--0-ss1");
  h.events.on_rec_msg = [](bool&, std::string& msgdata1) { msgdata1.clear(); };
  tick();
  EXPECT_EQ(h.events.rec_msgs[0].msgdata1, "rr1-3--1500--0-ss1");
  EXPECT_FALSE(h.state().client_slots[0].pending);
  EXPECT_TRUE(h.state().client_slots[0].rx_buffer.empty());
}

TEST_F(PollTest, WithoutEventsNoRecMsgProcessedIsRaised) {
  h.properties.fields.Enable_Events = false;
  h.state().slot_cursor = 0;
  give(0, "rr1-3--1500--0-ss1");
  // Calls the handler directly because tick() detects a request by a new event, and none is raised
  // here.
  h.server->Timer1_Timer();
  EXPECT_TRUE(h.events.rec_msgs.empty());
  EXPECT_TRUE(h.properties.fields.Rec_Msg_Valid);
  // The move still runs: 1500 us is 6000 quarter-microseconds, sent as two 7-bit halves, 6000 %
  // 128 = 112 (70) and 6000 / 128 = 46 (2E).
  EXPECT_EQ(protocol::hex_bytes(h.port->written()), "AA 0C 04 03 70 2E");
}

// A host call naming a slot that does not exist fails, and the device the request switched to
// does not outlive it.
TEST_F(PollTest, InterpreterRestoresTheDeviceWhenItFails) {
  // A nonzero device tells restoring the earlier value apart from resetting it to 0.
  h.state().current_device = 3;
  // Slots run from 0 to 9, so index 10 is the first that does not exist.
  EXPECT_THROW(h.server->maestro_listener_interpreter(4, 0, 0, /*idx=*/10, ""), ControlError);
  EXPECT_EQ(h.state().current_device, 3);
}

struct ParseRow {
  const char* name;
  std::string buffer;
  // Tells whether the request had its markers and three nonempty fields, not whether they
  // converted: a field that fails to convert keeps its earlier value and the request stays valid.
  bool valid;
  int16_t xlistn1;
  // Receives the value field as a number, halves rounded to even (1200.5 gives 1200, 1201.5 gives
  // 1202). In the code 25 row the value goes to data_str1 instead and this keeps 1500.
  int32_t data_ln;
  const char* data_str1;
  int16_t data_typ1;
  std::string remaining;
  int16_t client_index;  // 7 when the parser did not reach the request
};

// Each row starts from the fields of an earlier request: 3, 1500, "", 0.
const ParseRow kParseRows[] = {
    {"Plain", "rr1-5--1200--2-ss1", true, 5, 1200, "", 2, "", 4},
    {"TwoRequestsKeepTheSecond", "rr1-5--1--0-ss1rr1-6--2--0-ss1", true, 5, 1, "", 0,
     "rr1-6--2--0-ss1", 4},
    {"TextBeforeTheMarkerIsDiscarded", "xyzrr1-24--0--0-ss1", true, 24, 0, "", 0, "", 4},
    {"EndBeforeStartDiscardsAll", "-ss1rr1-24--0--0-ss1", false, 3, 1500, "", 0, "", 7},
    {"MissingField", "rr1-24--0-ss1", false, 3, 1500, "", 0, "", 4},
    {"MissingFieldKeepsWhatFollows", "rr1-24--0-ss1rr1-3--1--0-ss1", false, 3, 1500, "", 0,
     "rr1-3--1--0-ss1", 4},
    {"EmptyField", "rr1-5----0-ss1", false, 3, 1500, "", 0, "", 4},
    {"NoEndMarker", "rr1-3--1500--0", false, 3, 1500, "", 0, "", 7},
    {"NoStartMarker", "3--1500--0-ss1", false, 3, 1500, "", 0, "", 7},
    {"NonNumericChannelKeepsThePrevious", "rr1-abc--1200--0-ss1", true, 3, 1200, "", 0, "", 4},
    {"NonNumericValueAndKind", "rr1-4--x--y-ss1", true, 4, 1500, "", 0, "", 4},
    {"BlanksSignAndHalvesToEven", "rr1- 7 --+1200.5-- 2.5 -ss1", true, 7, 1200, "", 2, "", 4},
    {"HalfRoundsUpToEven", "rr1-7--1201.5--3.5-ss1", true, 7, 1202, "", 4, "", 4},
    {"NegativeKind", "rr1-3--1000---1-ss1", true, 3, 1000, "", -1, "", 4},
    {"ChannelOutOf16Bits", "rr1-40000--5--0-ss1", true, 3, 5, "", 0, "", 4},
    {"TextValueFromCode25", "rr1-25--abc--0-ss1", true, 25, 1500, "abc", 0, "", 4},
    {"KindHoldingSeparator", "rr1-3--1--2--0-ss1", true, 3, 1, "", 0, "", 4},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class ParserTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParserTest, CutsAndConverts) {
  const ParseRow& row = GetParam();
  ServerHarness h;
  ControlState& s = h.state();
  s.xlistn1 = 3;
  s.data_ln = 1500;
  s.data_typ1 = 0;
  s.data_str1.clear();
  // Differs from the 4 passed below, so the final check shows whether the parser got as far as a
  // delimited request.
  s.client_index = 7;
  s.work_buffer = row.buffer;
  h.server->maestro_message_parser(4);
  EXPECT_EQ(s.request_valid, row.valid);
  EXPECT_EQ(h.properties.fields.Rec_Msg_Valid, row.valid);
  EXPECT_EQ(s.xlistn1, row.xlistn1);
  EXPECT_EQ(s.data_ln, row.data_ln);
  EXPECT_EQ(s.data_str1, row.data_str1);
  EXPECT_EQ(s.data_typ1, row.data_typ1);
  EXPECT_EQ(s.work_buffer, row.remaining);
  EXPECT_EQ(s.client_index, row.client_index);
  // The event is raised once for a rejected buffer too, with statuscmd false.
  ASSERT_EQ(h.events.rec_msgs.size(), 1u);
  EXPECT_EQ(h.events.rec_msgs[0].statuscmd, row.valid);
  EXPECT_EQ(h.events.rec_msgs[0].msgdata1, row.remaining);
}

// Row names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ParserTest, ::testing::ValuesIn(kParseRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessivo::testing

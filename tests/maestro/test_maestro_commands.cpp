// The Maestro command layer through a fake port: every frame byte for byte, reply values,
// and the exchange's waits.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "maestro/FrameTable.h"
#include "maestro/MaestroFixture.h"
#include "protocol/PololuFrames.h"

namespace tessivo::testing {
namespace {

class MaestroFrameTable : public ::testing::TestWithParam<FrameRow> {};

TEST_P(MaestroFrameTable, SendsExactly) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  Calls calls{m.commands, m.state};
  GetParam().run(calls);
  EXPECT_EQ(protocol::hex_bytes(m.fake.written()), protocol::hex_bytes(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Frames, MaestroFrameTable, ::testing::ValuesIn(kFrameRows),
                         [](const auto& info) { return std::string(info.param.name); });

class MaestroReplies : public ::testing::Test {
 protected:
  void SetUp() override { m.link.Open_Com_Port(); }
  FakeMaestro m;
};

TEST_F(MaestroReplies, PositionReply7017Reads6000) {
  m.fake.feed(bytes({0x70, 0x17}));
  m.commands.maestro_get_pos(5, 12, 0, 0);
  EXPECT_EQ(m.state.reply_low, 0x70);
  EXPECT_EQ(m.state.reply_high, 0x17);
  EXPECT_EQ(m.state.last_reading, 6000);
}

TEST_F(MaestroReplies, OneByteReplyReadsMinusOne) {
  m.fake.feed(bytes({0x70}));
  m.commands.maestro_get_pos(5, 12, 0, 0);
  EXPECT_EQ(m.state.reply_low, -1);
  EXPECT_EQ(m.state.reply_high, -1);
  EXPECT_EQ(m.state.last_reading, -1);
}

TEST_F(MaestroReplies, BytesAfterTheSecondAreIgnoredAndHighBytesKeepTheirValue) {
  m.fake.feed(bytes({0xFF, 0x80, 0x01}));
  m.commands.maestro_get_pos(5, 12, 0, 0);
  EXPECT_EQ(m.state.last_reading, 0x80FF);
}

TEST_F(MaestroReplies, ScriptStatusValues) {
  m.fake.feed(bytes({0x01}));
  m.commands.maestro_get_script(0, 12, 0, 0);
  EXPECT_EQ(m.state.last_script_status, 1);
  EXPECT_EQ(m.state.reply_high, 0);
  m.fake.feed(bytes({0x00}));
  m.commands.maestro_get_script(0, 12, 0, 0);
  EXPECT_EQ(m.state.last_script_status, 0);
  m.commands.maestro_get_script(0, 12, 0, 0);
  EXPECT_EQ(m.state.reply_low, -1);
  EXPECT_EQ(m.state.reply_high, 0);
  EXPECT_EQ(m.state.last_script_status, -1);
}

TEST_F(MaestroReplies, ExchangeReturnsEverythingThatArrived) {
  m.fake.feed(bytes({0x0A, 0x0D, 0x11, 0x13, 0x80, 0xFF}));
  EXPECT_EQ(m.commands.maestro_servo_send(0x10, 0, 12, 0, 0, 4, 0),
            bytes({0x0A, 0x0D, 0x11, 0x13, 0x80, 0xFF}));
}

TEST_F(MaestroReplies, FrameNotSentHasEmptyReplyAndDropsLateBytes) {
  m.fake.feed(bytes({0x70, 0x17}));
  m.commands.maestro_get_pos(5, 300, 0, 0);
  EXPECT_EQ(m.fake.written(), "");
  EXPECT_EQ(m.state.last_reading, -1);
  m.commands.maestro_get_pos(5, 12, 0, 0);  // the late bytes are gone
  EXPECT_EQ(m.state.last_reading, -1);
}

TEST_F(MaestroReplies, MovingStateAndErrorReplies) {
  const struct {
    std::string reply;
    int32_t moving;
    int32_t errors;
  } rows[] = {
      {bytes({0x01}), 1, -1},        // one byte: a moving state, too short for errors
      {bytes({0x00, 0x00}), 0, 0},
      {bytes({0x10, 0x00}), 16, 16},  // serial protocol error
      {bytes({0x00, 0x01}), 0, 256},  // script program counter error
      {"", -1, -1},
  };
  for (const auto& row : rows) {
    m.fake.feed(row.reply);
    EXPECT_EQ(m.commands.maestro_get_moving_state(12, 0), row.moving);
    EXPECT_EQ(m.state.last_moving_state, row.moving);
    m.fake.feed(row.reply);
    EXPECT_EQ(m.commands.maestro_get_errors(12, 0), row.errors);
    EXPECT_EQ(m.state.last_errors, row.errors);
  }
}

TEST(MaestroWithoutPort, NothingSentAndReadingsAreMinusOne) {
  FakeMaestro closed;
  closed.commands.maestro_get_pos(5, 12, 0, 0);
  closed.commands.maestro_get_script(0, 12, 0, 0);
  EXPECT_EQ(closed.fake.written(), "");
  EXPECT_EQ(closed.state.last_reading, -1);
  EXPECT_EQ(closed.state.last_script_status, -1);
}

TEST(MaestroCalcActualValue, Table) {
  EXPECT_EQ(MaestroCommands::maestro_calc_actual_value(-1, 0), -1);
  EXPECT_EQ(MaestroCommands::maestro_calc_actual_value(0, -1), -1);
  EXPECT_EQ(MaestroCommands::maestro_calc_actual_value(5, 0), 5);
  EXPECT_EQ(MaestroCommands::maestro_calc_actual_value(0x70, 0x17), 6000);
}

TEST(MaestroInitVals, LoadsTheCommandCodes) {
  FakeMaestro m;
  m.state.codes = MaestroCodes{};
  m.commands.maestro_init_vals();
  EXPECT_EQ(m.state.codes.set_target, 0x04);
  EXPECT_EQ(m.state.codes.set_speed, 0x07);
  EXPECT_EQ(m.state.codes.get_position, 0x10);
  EXPECT_EQ(m.state.codes.set_multiple_targets, 0x1F);
  EXPECT_EQ(m.state.codes.stop_script, 0x24);
  EXPECT_EQ(m.state.codes.restart_script, 0x27);
  EXPECT_EQ(m.state.codes.get_script_status, 0x2E);
}

// Lower bounds only; the upper bounds are generous for a loaded machine.
TEST(MaestroExchangeTiming, ExchangeTakesAtLeast200ms) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  const auto start = std::chrono::steady_clock::now();
  m.commands.maestro_set_target(3, 12, 1500, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(MaestroExchangeTiming, NotSentStillWaits) {
  FakeMaestro m;
  const auto start = std::chrono::steady_clock::now();
  m.commands.maestro_set_target(3, 999, 1500, 0);
  m.commands.maestro_set_targets(12, 0, 0, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(MaestroExchangeTiming, MultipleTargetsWaits50msAndReadsOnce) {
  FakeMaestro m;
  m.link.Open_Com_Port();
  m.state.multi_target_buffer[1] = 1500;
  m.fake.feed(bytes({0x01}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m.commands.maestro_servo_send_buf(0x1F, 12, 1, 0, 0), bytes({0x01}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Fast timing: an exchange ends as soon as its whole reply is in, whatever time it was
// given, and a command without a reply as soon as its frame is out. The line answers at once
// here, so one read settles the line before the frame and one takes the reply; an exchange
// that waited out its time would read the quiet line again and again meanwhile.
TEST(MaestroExchangeTiming, AFastExchangeEndsAsSoonAsItsReplyIsIn) {
  struct Row {
    const char* name;
    std::function<int32_t(FakeMaestro&)> run;
    int32_t value;
    int reads;
  };
  const Row rows[] = {
      {"Position",
       [](FakeMaestro& m) {
         m.commands.maestro_get_pos(3, 12, 0, 0);
         return m.state.last_reading;
       },
       6000, 2},
      {"ScriptStatus",
       [](FakeMaestro& m) {
         m.commands.maestro_get_script(0, 12, 0, 0);
         return m.state.last_script_status;
       },
       1, 2},
      {"MultipleTargets",
       [](FakeMaestro& m) {
         m.state.multi_target_buffer[1] = 1500;
         m.commands.maestro_set_targets(12, 1, 0, 0);
         return static_cast<int32_t>(m.fake.written().size());
       },
       7, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeMaestro m;
    m.link.Open_Com_Port();
    m.fake.answer_as_maestros();
    m.state.timing = TimingMode::Fast;
    m.state.fast_reply_margin_ms = 2000;
    const int before = m.fake.reads();
    EXPECT_EQ(row.run(m), row.value);
    EXPECT_EQ(m.fake.reads() - before, row.reads);
    m.state.timing = TimingMode::Compatible;
    m.state.fast_reply_margin_ms = 50;
  }
}

// Fast timing on a line that answers at once, the margin long enough never to run out, except
// where a test shortens it to wait out a reply that never comes.
struct FastFakeMaestro : FakeMaestro {
  FastFakeMaestro() {
    link.Open_Com_Port();
    fake.answer_as_maestros();
    state.timing = TimingMode::Fast;
    state.fast_reply_margin_ms = 2000;
    commands.observer.position_read = [this](int16_t device, int16_t channel, int32_t value) {
      told.push_back({device, channel, value});
    };
  }
  ~FastFakeMaestro() {
    state.timing = TimingMode::Compatible;
    state.fast_reply_margin_ms = 50;
  }
  int32_t read(int16_t channel) {
    commands.maestro_get_pos(channel, 12, 0, 0);
    return state.last_reading;
  }
  std::vector<std::array<int32_t, 3>> told;
};

const std::string kPositionFrames1To3 =
    bytes({0xAA, 12, 0x10, 1, 0xAA, 12, 0x10, 2, 0xAA, 12, 0x10, 3});

// Reads fetched ahead go out as one write, and each is taken by the read of its channel that
// follows, in order, with the reading told as an exchange of its own would tell it.
TEST(MaestroReadAhead, TheFramesGoOutInOneWriteAndEachReadTakesItsOwnReply) {
  FastFakeMaestro m;
  m.fake.set_position(12, 1, 4001);
  m.fake.set_position(12, 2, 4002);
  m.fake.set_position(12, 3, 4003);
  m.commands.maestro_read_ahead(12, {1, 2, 3});
  EXPECT_EQ(m.fake.writes(), 1);
  EXPECT_EQ(m.fake.written(), kPositionFrames1To3);
  EXPECT_EQ(m.read(1), 4001);
  EXPECT_EQ(m.read(2), 4002);
  EXPECT_EQ(m.read(3), 4003);
  EXPECT_EQ(m.fake.writes(), 1);
  const std::vector<std::array<int32_t, 3>> told{{12, 1, 4001}, {12, 2, 4002}, {12, 3, 4003}};
  EXPECT_EQ(m.told, told);
  // Everything was taken: the next read asks the device again.
  m.fake.set_position(12, 1, 5001);
  EXPECT_EQ(m.read(1), 5001);
  EXPECT_EQ(m.fake.writes(), 2);
}

// Which reads come back, and how many frames go out, when the batch is not taken as fetched.
TEST(MaestroReadAhead, ABatchNotTakenInOrderOrComingBackShortLeavesEachReadToItself) {
  struct Row {
    const char* name;
    bool second_unanswered;
    std::vector<int16_t> read_order;
    std::vector<int32_t> readings;
    int writes;  // the batch's, then one per read that asked on its own (and the move)
    bool move_after_first = false;  // another exchange after the first read
  };
  const Row rows[] = {
      {"taken in order", false, {1, 2, 3}, {4001, 4002, 4003}, 1},
      {"only the first taken", false, {1}, {4001}, 1},
      {"out of order", false, {2, 3, 1}, {4002, 4003, 4001}, 4},
      {"one frame unanswered", true, {1, 2, 3}, {4001, -1, 4003}, 4},
      {"another exchange between the reads", false, {1, 2, 3}, {4001, 4002, 4003}, 4, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FastFakeMaestro m;
    m.state.fast_reply_margin_ms = 30;
    m.fake.set_position(12, 1, 4001);
    m.fake.set_position(12, 2, row.second_unanswered ? -1 : 4002);
    m.fake.set_position(12, 3, 4003);
    m.commands.maestro_read_ahead(12, {1, 2, 3});
    std::vector<int32_t> readings;
    for (const int16_t channel : row.read_order) {
      readings.push_back(m.read(channel));
      if (row.move_after_first && readings.size() == 1)
        m.commands.maestro_set_target(4, 12, 6000, 0);
    }
    EXPECT_EQ(readings, row.readings);
    EXPECT_EQ(m.fake.writes(), row.writes);
    m.commands.forget_read_ahead();
  }
}

TEST(MaestroReadAhead, NothingIsFetchedForOneChannelOrInCompatibleTiming) {
  FastFakeMaestro m;
  m.commands.maestro_read_ahead(12, {1});
  EXPECT_EQ(m.fake.writes(), 0);
  m.state.timing = TimingMode::Compatible;
  m.commands.maestro_read_ahead(12, {1, 2});
  EXPECT_EQ(m.fake.writes(), 0);
  m.commands.maestro_read_ahead(12, {1, 200});  // a channel no frame carries
  EXPECT_EQ(m.fake.writes(), 0);
}

// Before its frame an exchange looks for bytes nobody collected only where some can be: after
// a reply that came short, and on a port opened since the line was last quiet.
TEST(MaestroLateBytes, AreLookedForOnlyWhereAnExchangeCanHaveLeftThem) {
  FastFakeMaestro m;
  m.state.fast_reply_margin_ms = 30;
  m.fake.set_position(12, 3, 4003);
  m.fake.set_position(12, 5, -1);
  auto reads_of = [&m](int16_t channel) {
    const int before = m.fake.reads();
    m.read(channel);
    return m.fake.reads() - before;
  };
  EXPECT_EQ(reads_of(3), 2);  // the first on the port looks, then takes its reply
  EXPECT_EQ(reads_of(3), 1);  // the line is quiet: only the reply
  EXPECT_EQ(m.read(5), -1);   // no reply, so what comes later is no one's
  m.fake.feed(bytes({0x11, 0x22}));
  EXPECT_EQ(m.read(3), 4003);  // the late bytes were dropped, not taken for the reply
  EXPECT_EQ(reads_of(3), 2);   // more of them might have come: it looks once more
  EXPECT_EQ(reads_of(3), 1);
  m.link.Open_Com_Port();
  EXPECT_EQ(reads_of(3), 2);
}

}  // namespace
}  // namespace tessivo::testing

// The line failing under the link, and exchanges that meet on the line: a loss is told once
// however it is found and leaves nothing waiting on a dead port; an exchange started inside
// another's event serving, or after one a stop cut short, gets its own reply and leaves the
// other's to it.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"
#include "maestro/MaestroFixture.h"
#include "maestro/SerialLink.h"
#include "maestro/SerialPort.h"
#include "support/Emulator.h"
#include "support/EventLoopWait.h"

namespace tessivo::testing {
namespace {

using namespace std::chrono_literals;

// The thread's timing for a test's length; the next test starts in the default one.
class TimingScope {
 public:
  TimingScope(ControlState& state, TimingMode mode) : state_(state) { state.timing = mode; }
  ~TimingScope() { state_.timing = TimingMode::Compatible; }
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

 private:
  ControlState& state_;
};

const char* timing_name(TimingMode mode) {
  return mode == TimingMode::Fast ? "Fast" : "Compatible";
}

// ---- A loss, however it is found ---------------------------------------------------------------

struct LossRow {
  const char* name;
  TimingMode timing;
  std::function<void(FakeMaestro&)> fail;
};

void PrintTo(const LossRow& row, std::ostream* os) { *os << row.name; }

class LinkLoss : public ::testing::TestWithParam<LossRow> {};

TEST_P(LinkLoss, IsToldOnceWithThePortClosedAndNothingWaitsOnTheDeadPort) {
  FakeMaestro m;
  const TimingScope timing(m.state, GetParam().timing);
  m.fake.answer_as_maestros();
  int told = 0;
  bool open_when_told = true;
  m.link.on_lost = [&] {
    ++told;
    open_when_told = m.fake.is_open() || m.state.port_open;
  };
  m.link.Open_Com_Port();
  ASSERT_TRUE(m.state.port_open);

  GetParam().fail(m);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(open_when_told);  // closed before anyone is told
  EXPECT_FALSE(m.fake.is_open());
  EXPECT_FALSE(m.state.port_open);
  EXPECT_FALSE(m.link.lost_reason().empty());

  // Afterwards an exchange neither writes nor reads: its reading is -1 at once.
  const int writes = m.fake.writes();
  const int reads = m.fake.reads();
  m.commands.maestro_get_pos(5, 12, 0, 0);
  EXPECT_EQ(m.state.last_reading, -1);
  EXPECT_EQ(m.commands.maestro_get_errors(12, 0), -1);
  m.commands.maestro_set_target(3, 12, 1500, 0);
  EXPECT_EQ(m.fake.writes(), writes);
  EXPECT_EQ(m.fake.reads(), reads);
  // Nothing tells it a second time.
  m.fake.hang_up();
  m.link.MscommOutput("x");
  m.link.MSComm1Input(0);
  EXPECT_EQ(told, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, LinkLoss,
                         ::testing::Values(LossRow{"AWriteFails", TimingMode::Compatible,
                                                   [](FakeMaestro& m) {
                                                     m.fake.inject_write_error();
                                                     m.link.MscommOutput(bytes({0xAA, 0x0C, 0x24}));
                                                   }},
                                           LossRow{"AReadFails", TimingMode::Compatible,
                                                   [](FakeMaestro& m) {
                                                     m.fake.inject_read_error();
                                                     m.link.MSComm1Input(0);
                                                   }},
                                           LossRow{"ThePortFindsItGone", TimingMode::Compatible,
                                                   [](FakeMaestro& m) { m.fake.hang_up(); }},
                                           LossRow{"AReadFailsInACompatibleExchange",
                                                   TimingMode::Compatible,
                                                   [](FakeMaestro& m) {
                                                     m.fake.inject_read_error();
                                                     m.commands.maestro_get_pos(5, 12, 0, 0);
                                                     EXPECT_EQ(m.state.last_reading, -1);
                                                   }},
                                           LossRow{"AReadFailsInAFastExchange", TimingMode::Fast,
                                                   [](FakeMaestro& m) {
                                                     m.fake.inject_read_error();
                                                     m.commands.maestro_get_pos(5, 12, 0, 0);
                                                     EXPECT_EQ(m.state.last_reading, -1);
                                                   }},
                                           LossRow{"AWriteFailsInAFastExchange", TimingMode::Fast,
                                                   [](FakeMaestro& m) {
                                                     m.fake.inject_write_error();
                                                     m.commands.maestro_get_errors(12, 0);
                                                     EXPECT_EQ(m.state.last_errors, -1);
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkLoss, APortTheHostClosedIsNotLost) {
  FakeMaestro m;
  int told = 0;
  m.link.on_lost = [&] { ++told; };
  m.link.Open_Com_Port();
  m.link.Close_Com_Port();
  m.link.MscommOutput("x");
  m.link.MSComm1Input(0);
  EXPECT_FALSE(m.state.port_open);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
  EXPECT_EQ(told, 0);
}

TEST(LinkLoss, ReopenOpensTheSameDeviceAndOnlyASuccessChangesTheStatus) {
  FakeMaestro m;
  m.link.set_device_override("/dev/pts/42");
  m.link.Open_Com_Port();
  m.fake.hang_up();
  ASSERT_FALSE(m.state.port_open);
  m.link.set_device_override("/dev/pts/43");  // a later open's choice, not the lost device
  m.properties.fields.Com_Connected = "Not Connected";
  std::vector<std::string> changed;
  m.properties.on_changed = [&](const std::string& key) { changed.push_back(key); };

  m.fake.set_open_result(false);
  EXPECT_FALSE(m.link.reopen());
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(m.properties.fields.Com_Connected, "Not Connected");

  m.fake.set_open_result(true);
  EXPECT_TRUE(m.link.reopen());
  EXPECT_TRUE(m.state.port_open);
  EXPECT_EQ(m.fake.device(), "/dev/pts/42");
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
  EXPECT_EQ(changed, std::vector<std::string>{"Com_Connected"});
}

// ---- On the emulator ---------------------------------------------------------------------------

// The link and command layer on the emulator's terminal, controller 12 with inputs 5 and 6
// reading differently, the port open.
struct OnEmulator {
  explicit OnEmulator(TimingMode mode)
      : emulator({.readings = {{12, 5, 6000}, {12, 6, 4000}}}), timing(state, mode) {
    reset_maestro_state(state);
    link.set_device_override(emulator.device());
    link.Open_Com_Port();
  }

  Emulator emulator;
  ControlState& state = control_state();
  TimingScope timing;
  ControlProperties properties{state};
  SerialLink link{state, properties, make_serial_port()};
  MaestroCommands commands{state, link};
};

class LossOnEmulator : public ::testing::TestWithParam<TimingMode> {};

TEST_P(LossOnEmulator, ThePortFindsTheDeviceGoneWhileIdleAndInAnExchange) {
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle" : "in an exchange");
    OnEmulator m(GetParam());
    ASSERT_TRUE(m.state.port_open);
    int told = 0;
    m.link.on_lost = [&] { ++told; };
    m.commands.maestro_get_pos(5, 12, 0, 0);
    ASSERT_EQ(m.state.last_reading, 6000);
    m.emulator.sim().vanish();
    if (idle) {
      // No one reads or writes: the port finds it from the event loop.
      EXPECT_TRUE(run_until([&] { return told > 0; }, 10000));
    } else {
      m.commands.maestro_get_pos(5, 12, 0, 0);
      EXPECT_EQ(m.state.last_reading, -1);
    }
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(m.state.port_open);
    EXPECT_FALSE(m.link.port().is_open());
    EXPECT_EQ(m.link.lost_reason(), "the device went away");
    m.commands.maestro_get_errors(12, 0);
    EXPECT_EQ(m.state.last_errors, -1);
    EXPECT_EQ(told, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Timings, LossOnEmulator,
                         ::testing::Values(TimingMode::Compatible, TimingMode::Fast),
                         [](const auto& info) { return std::string(timing_name(info.param)); });

// What ran on the line before a Get Errors; the controller's error register is clear, so the
// Get Errors must read 0 whatever it was.
struct BeforeRow {
  const char* name;
  std::function<void(OnEmulator&)> run;
};

void PrintTo(const BeforeRow& row, std::ostream* os) { *os << row.name; }

// A script that runs and has been asked to stop: its exchanges end without waiting out their
// collection.
void with_a_stop_wanted(OnEmulator& m, const std::function<void()>& step) {
  m.state.engine.engine_idle = false;
  m.state.engine.stop_requested = true;
  step();
  m.state.engine.engine_idle = true;
  m.state.engine.stop_requested = false;
}

class ReplyLeftOnTheLine : public ::testing::TestWithParam<BeforeRow> {};

TEST_P(ReplyLeftOnTheLine, IsNotTakenByTheNextExchange) {
  OnEmulator m(TimingMode::Compatible);
  m.commands.maestro_set_target(3, 12, 1500, 0);
  const size_t frames = m.emulator.sim().frame_log().size();
  GetParam().run(m);
  EXPECT_TRUE(m.emulator.sim().wait_for_frames(frames + 1, 5s));  // its frame went out
  EXPECT_EQ(m.commands.maestro_get_errors(12, 0), 0);
  m.commands.maestro_get_pos(6, 12, 0, 0);
  EXPECT_EQ(m.state.last_reading, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    Before, ReplyLeftOnTheLine,
    ::testing::Values(
        BeforeRow{"AGetPosition", [](OnEmulator& m) { m.commands.maestro_get_pos(5, 12, 0, 0); }},
        BeforeRow{"AGetPositionAStopCutShort",
                  [](OnEmulator& m) {
                    with_a_stop_wanted(m, [&] { m.commands.maestro_get_pos(3, 12, 0, 0); });
                    EXPECT_EQ(m.state.last_reading, -1);  // it did not wait for its reply
                  }},
        BeforeRow{"AGetPositionAStopCutShortOnASlowLine",
                  [](OnEmulator& m) {
                    m.emulator.sim().set_reply_delay(60ms);
                    with_a_stop_wanted(m, [&] { m.commands.maestro_get_pos(5, 12, 0, 0); });
                    m.emulator.sim().set_reply_delay(0ms);
                  }},
        BeforeRow{"AGetScriptStatusAStopCutShort",
                  [](OnEmulator& m) {
                    with_a_stop_wanted(m, [&] { m.commands.maestro_get_script(0, 12, 0, 0); });
                  }},
        BeforeRow{"AGetErrorsAStopCutShortAfterAnError",
                  [](OnEmulator& m) {
                    // A target for a channel the controller lacks sets an error bit first.
                    m.commands.maestro_servo_send(0x04, 30, 12, 0x70, 0x2E, 6, 0);
                    with_a_stop_wanted(m, [&] { m.commands.maestro_get_errors(12, 0); });
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// An exchange that starts inside another's event serving (a timer that fires there) and the
// one under way both get their own replies, on a line slow enough that the outer reply is
// still on its way when the inner exchange starts. Compatible timing serves events during
// every exchange; fast timing only while a script runs. Outside one, the timer runs once the
// exchange is over.
struct InsideRow {
  const char* name;
  TimingMode timing;
  bool script_running;
  bool inside;  // the timer's exchange starts inside the other
};

void PrintTo(const InsideRow& row, std::ostream* os) { *os << row.name; }

class ExchangeInsideAnother : public ::testing::TestWithParam<InsideRow> {};

TEST_P(ExchangeInsideAnother, EachGetsItsOwnReplyAndTheInnerWaitsForTheOuter) {
  const InsideRow& row = GetParam();
  OnEmulator m(row.timing);
  m.emulator.sim().set_reply_delay(row.timing == TimingMode::Fast ? 20ms : 100ms);
  m.state.engine.engine_idle = !row.script_running;
  bool inner_ran = false;
  bool under_way_inside = false;
  int32_t inner = 0;
  QTimer::singleShot(0, [&] {
    under_way_inside = m.commands.exchange_under_way();
    m.commands.maestro_get_pos(6, 12, 0, 0);
    inner = m.state.last_reading;
    inner_ran = true;
  });
  m.commands.maestro_get_pos(5, 12, 0, 0);
  const int32_t outer = m.state.last_reading;
  EXPECT_EQ(inner_ran, row.inside);
  EXPECT_TRUE(run_until([&] { return inner_ran; }, 5000));
  m.state.engine.engine_idle = true;
  EXPECT_EQ(under_way_inside, row.inside);
  EXPECT_FALSE(m.commands.exchange_under_way());
  EXPECT_EQ(outer, 6000);
  EXPECT_EQ(inner, 4000);
  EXPECT_EQ(m.emulator.sim().frame_log(), (std::vector<std::string>{"AA 0C 10 05", "AA 0C 10 06"}));
  m.emulator.sim().set_reply_delay(0ms);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, ExchangeInsideAnother,
    ::testing::Values(InsideRow{"Compatible", TimingMode::Compatible, false, true},
                      InsideRow{"FastInAScript", TimingMode::Fast, true, true},
                      InsideRow{"FastOutsideAScript", TimingMode::Fast, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessivo::testing

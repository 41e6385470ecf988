// Fast timing against compatible timing over the emulator on a real pseudo-terminal: the same
// frames in the same order and the same replies, a late reply that shifts nothing after it,
// and clients served in turn with their requests in order.
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "maestro/SerialPort.h"
#include "protocol/PololuFrames.h"
#include "protocol/WireFormat.h"
#include "server/ServerHarness.h"
#include "support/Emulator.h"

namespace tessivo::testing {
namespace {

using namespace std::chrono_literals;
using protocol::build_data_reply;
using protocol::build_request;

constexpr int kWaitMs = 15000;  // compatible exchanges take 200 ms each
const std::string kSettingsRequest = build_request(protocol::kSettingsRequest, 0, 0);

// The harness on the emulator's terminal, with devices 12 and 13 (device 14 never answers).
struct OnEmulator {
  explicit OnEmulator(TimingMode timing, int16_t user_limit = 1)
      : emulator({.devices = {12, 13}, .readings = {{12, 4, 512}, {13, 6, 300}}}),
        sim(emulator.sim()) {
    h = std::make_unique<ServerHarness>(make_serial_port(), emulator.device());
    h->state().timing = timing;
    // A loaded machine can hold the emulator's thread back: a wide margin keeps these
    // comparisons about what is sent, not about the deadline.
    h->state().fast_reply_margin_ms = 1000;
    h->properties.fields.User_Limit = user_limit;
    h->listen();
  }
  ~OnEmulator() { h.reset(); }

  Emulator emulator;
  sim::MaestroSim& sim;
  std::unique_ptr<ServerHarness> h;
};

struct Outcome {
  std::vector<std::string> frames;
  std::string replies;
};

// Sends each request followed by a settings request and waits for that reply: one client's
// requests are carried out in order, so the reply proves the request before it was done.
Outcome run_requests(TimingMode timing, const std::vector<std::string>& requests) {
  OnEmulator e(timing);
  auto client = e.h->login();
  EXPECT_TRUE(client);
  if (!client) return {};
  size_t settings_replies = 0;
  for (const std::string& request : requests) {
    client->send(request + kSettingsRequest);
    ++settings_replies;
    const bool done = pump_until(
        [&] {
          size_t n = 0;
          for (size_t at = client->received().find("sr1-"); at != std::string::npos;
               at = client->received().find("sr1-", at + 1))
            ++n;
          return n >= settings_replies && client->received().size() >= 4 &&
                 client->received().compare(client->received().size() - 4, 4, "-ss1") == 0;
        },
        kWaitMs);
    EXPECT_TRUE(done) << request;
  }
  return {e.sim.frame_log(), client->take()};
}

TEST(FastTiming, SendsTheSameFramesAndRepliesAsCompatibleTiming) {
  const std::vector<std::string> requests = {
      build_request(3, 1500, 0),     // move a servo
      build_request(0, 2000, 10),    // direct move
      build_request(5, 1, 0),        // switch on
      build_request(5, 0, 0),        // switch off
      build_request(4, 0, 0),        // read a sensor
      build_request(6, 0, 0),        // a sensor on device 13
      build_request(3, 0, 2),        // read a servo's position
      build_request(7, 0, 2),        // a servo on device 14, which never answers
      build_request(0, 0, 13),       // restart on-board subroutine 2
      build_request(0, 0, 267),      // stop the on-board scripts
      build_request(2, 0, 268),      // nothing
      "rr1-3--bad--0-ss1junk",       // a request that does not convert, and text after it
  };
  const Outcome compatible = run_requests(TimingMode::Compatible, requests);
  const Outcome fast = run_requests(TimingMode::Fast, requests);
  ASSERT_FALSE(compatible.frames.empty());
  EXPECT_EQ(fast.frames, compatible.frames);
  EXPECT_EQ(fast.replies, compatible.replies);
  // The unanswered device gives no reading in both.
  EXPECT_NE(compatible.replies.find(build_data_reply(7, -1)), std::string::npos)
      << compatible.replies;
}

TEST(FastTiming, AReplyThatComesLateShiftsNoLaterReply) {
  OnEmulator e(TimingMode::Fast);
  e.h->state().fast_reply_margin_ms = 50;
  auto client = e.h->login();
  ASSERT_TRUE(client);
  e.sim.set_reply_delay(150ms);  // past the exchange's deadline at 57600 baud
  client->send(build_request(4, 0, 0));
  ASSERT_TRUE(client->wait_for("-ss1", kWaitMs));
  EXPECT_EQ(client->take(), build_data_reply(4, -1));

  e.sim.set_reply_delay(0ms);
  pump_for(500);  // the late bytes are in the port's buffer now
  client->send(build_request(6, 0, 0));
  ASSERT_TRUE(client->wait_for("-ss1", kWaitMs));
  EXPECT_EQ(client->take(), build_data_reply(6, 300));
  client->send(build_request(4, 0, 0));
  ASSERT_TRUE(client->wait_for("-ss1", kWaitMs));
  EXPECT_EQ(client->take(), build_data_reply(4, 512));
}

TEST(FastTiming, ClientsAreServedInTurnAndKeepTheirOrder) {
  OnEmulator e(TimingMode::Fast, 3);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(e.h->login());
    ASSERT_TRUE(clients.back()) << c;
  }
  EXPECT_FALSE(e.h->server->Timer1().isActive());  // nothing pending: no timer runs
  const std::string hex_channel[] = {"00", "01", "02"};
  e.sim.clear_frame_log();
  // Each client sends four moves of its own channel in one write.
  for (int c = 0; c < 3; ++c) {
    std::string text;
    for (int k = 0; k < 4; ++k) text += build_request(static_cast<int16_t>(c), 1000 + 100 * k, 0);
    clients[c]->send(text);
  }
  ASSERT_TRUE(pump_until([&] { return e.sim.frame_log().size() >= 12; }, kWaitMs));
  const std::vector<std::string> frames = e.sim.frame_log();
  ASSERT_EQ(frames.size(), 12U);
  std::map<std::string, std::vector<std::string>> per_channel;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string channel = frames[i].substr(9, 2);  // "AA 0C 04 cc lo hi"
    per_channel[channel].push_back(frames[i].substr(12));
    if (i % 3 == 2) {  // every round serves each client once
      EXPECT_NE(frames[i - 2].substr(9, 2), frames[i - 1].substr(9, 2)) << i;
      EXPECT_NE(frames[i - 1].substr(9, 2), frames[i].substr(9, 2)) << i;
      EXPECT_NE(frames[i - 2].substr(9, 2), frames[i].substr(9, 2)) << i;
    }
  }
  // 1000, 1100, 1200, 1300 us in quarter-microseconds, in the order each client sent them.
  const std::vector<std::string> in_order = {"20 1F", "30 22", "40 25", "50 28"};
  for (const std::string& channel : hex_channel) EXPECT_EQ(per_channel[channel], in_order) << channel;
  EXPECT_FALSE(e.h->server->Timer1().isActive());
}

// A client that sends a long backlog in one write is served request after request, but the
// thread's event loop still has its turns in between: other front-ends, the window and text
// from other clients are not held up until the whole backlog is through.
TEST(FastTiming, ABacklogLeavesTheEventLoopItsTurnsAndIsAnsweredWhole) {
  constexpr int kBacklog = 400;
  OnEmulator e(TimingMode::Fast);
  auto client = e.h->login();
  ASSERT_TRUE(client);
  e.sim.clear_frame_log();
  std::vector<size_t> seen;  // frames on the line each time a timer of the loop fired
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] { seen.push_back(e.sim.frame_log().size()); });
  watch.start(1);
  std::string backlog;
  for (int k = 0; k < kBacklog; ++k) backlog += build_request(4, 0, 0);
  client->send(backlog);
  const std::string reply = build_data_reply(4, 512);
  ASSERT_TRUE(pump_until(
      [&] { return client->received().size() >= reply.size() * kBacklog; }, kWaitMs));
  watch.stop();
  std::string expected;
  for (int k = 0; k < kBacklog; ++k) expected += reply;
  EXPECT_EQ(client->take(), expected);
  EXPECT_EQ(e.sim.frame_log().size(), static_cast<size_t>(kBacklog));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](size_t n) { return n > 0 && n < static_cast<size_t>(kBacklog); }))
      << "the loop did not run while the backlog was served";
}

TEST(FastTiming, SwitchingModesMovesBetweenThePollAndServingOnArrival) {
  OnEmulator e(TimingMode::Compatible);
  auto client = e.h->login();
  ASSERT_TRUE(client);
  EXPECT_TRUE(e.h->server->Timer1().isActive());

  e.h->state().timing = TimingMode::Fast;
  e.h->server->timing_changed();
  EXPECT_FALSE(e.h->server->Timer1().isActive());
  client->send(build_request(4, 0, 0));
  ASSERT_TRUE(client->wait_for("-ss1", kWaitMs));
  EXPECT_EQ(client->take(), build_data_reply(4, 512));

  e.h->state().timing = TimingMode::Compatible;
  e.h->server->timing_changed();
  EXPECT_TRUE(e.h->server->Timer1().isActive());
  client->send(build_request(6, 0, 0));
  ASSERT_TRUE(client->wait_for("-ss1", kWaitMs));
  EXPECT_EQ(client->take(), build_data_reply(6, 300));
}

// While another front-end's script runs or its Maestro exchange is under way, a client's
// request waits, in either timing, and is served once that is over without more text.
TEST(Serving, ARequestWaitsWhileAnotherFrontEndsScriptRunsOrItsExchangeIsUnderWay) {
  struct Row {
    const char* name;
    TimingMode timing;
    bool script;  // else an exchange under way
  };
  for (const Row row : {Row{"FastScript", TimingMode::Fast, true},
                        Row{"FastExchange", TimingMode::Fast, false},
                        Row{"CompatibleScript", TimingMode::Compatible, true},
                        Row{"CompatibleExchange", TimingMode::Compatible, false}}) {
    SCOPED_TRACE(row.name);
    ServerHarness h;
    h.state().timing = row.timing;
    h.listen();
    auto client = h.login();
    ASSERT_TRUE(client);
    bool& busy = row.script ? h.state().engine.engine_idle : h.state().exchange_under_way;
    const bool idle_value = busy;
    busy = !idle_value;
    h.port->clear_written();
    client->send(build_request(4, 0, 0));
    ASSERT_TRUE(pump_until([&] { return !h.events.msg_arrived.empty(); }));
    // Every turn the server would give the request, taken now: none may serve it.
    if (row.timing == TimingMode::Fast) {
      h.server->serve_arrivals();
    } else {
      for (int n = 0; n < kClientSlots; ++n) h.server->Timer1_Timer();
    }
    EXPECT_EQ(h.port->written(), "");
    EXPECT_EQ(client->received(), "");
    busy = idle_value;
    ASSERT_TRUE(client->wait_for("-ss1", kWaitMs));
    EXPECT_EQ(client->take(), build_data_reply(4, 512));
    h.state().timing = TimingMode::Compatible;
  }
}

// A request that waits in its slot when the timing turns fast is served then, not when the
// client next sends something.
TEST(Serving, ARequestWaitingWhenTheTimingTurnsFastIsServedWithoutMoreText) {
  ServerHarness h;
  h.listen();
  auto client = h.login();
  ASSERT_TRUE(client);
  h.server->Timer1().stop();  // the poll's turn never comes
  client->send(build_request(4, 0, 0));
  ASSERT_TRUE(pump_until([&] { return !h.events.msg_arrived.empty(); }));
  ASSERT_TRUE(h.state().client_slots[0].pending);
  h.state().timing = TimingMode::Fast;
  h.server->timing_changed();
  EXPECT_TRUE(client->wait_for("-ss1", kWaitMs));
  EXPECT_EQ(client->take(), build_data_reply(4, 512));
  h.state().timing = TimingMode::Compatible;
}

// Fast timing: reads of one device in turns next to each other go out in one write and each
// client gets its own reply, in the round's order; anything else keeps its own exchange. A
// batch that comes back short is read again frame by frame, so only the read the device
// leaves unanswered reads -1.
TEST(Serving, ReadsOfOneDeviceInNeighbouringTurnsShareOneWrite) {
  const std::string read_0 = "AA 0C 10 00", read_3 = "AA 0C 10 03", read_4 = "AA 0C 10 04";
  struct Row {
    const char* name;
    bool sensor_4_answers;
    std::vector<std::string> writes;  // each write's frames
    int32_t reading_4;
  };
  const Row rows[] = {
      {"AllAnswered", true,
       {read_0 + " " + read_4 + " " + read_3, "AA 0C 04 01 70 2E", "AA 0D 10 06",
        "AA 0D 04 05 20 38"},
       512},
      {"OneUnanswered", false,
       {read_0 + " " + read_4 + " " + read_3, read_0, read_4, read_3, "AA 0C 04 01 70 2E",
        "AA 0D 10 06", "AA 0D 04 05 20 38"},
       -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerHarness h;
    h.state().timing = TimingMode::Fast;
    h.properties.fields.User_Limit = 6;
    h.port->set_position(12, 0, 4400);
    if (!row.sensor_4_answers) h.port->set_position(12, 4, -1);
    h.listen();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int c = 0; c < 6; ++c) {
      clients.push_back(h.login());
      ASSERT_TRUE(clients.back()) << c;
    }
    // Held until every client's request waits in its slot, so that one round meets them all:
    // reads of servo 0, sensor 4 and servo 3 (device 12), a move of servo 1 (device 12), a
    // read of sensor 6 (device 13), and a position request on switch 5, which switches it.
    h.state().exchange_under_way = true;
    const std::string requests[] = {build_request(0, 0, 2), build_request(4, 0, 0),
                                    build_request(3, 0, 2), build_request(1, 1500, 0),
                                    build_request(6, 0, 0), build_request(5, 1, 2)};
    for (int c = 0; c < 6; ++c) clients[c]->send(requests[c]);
    ASSERT_TRUE(pump_until([&] {
      for (int c = 0; c < 6; ++c)
        if (!h.state().client_slots[c].pending) return false;
      return true;
    }));
    h.port->clear_written();
    const int writes_before = h.port->writes();
    h.state().exchange_under_way = false;
    ASSERT_TRUE(clients[4]->wait_for("-ss1", kWaitMs));

    std::string frames;
    for (const std::string& write : row.writes) frames += write + " ";
    frames.pop_back();
    EXPECT_EQ(protocol::hex_bytes(h.port->written()), frames);
    EXPECT_EQ(h.port->writes() - writes_before, static_cast<int>(row.writes.size()));
    EXPECT_EQ(clients[0]->take(), build_data_reply(0, 4400));
    EXPECT_EQ(clients[1]->take(), build_data_reply(4, row.reading_4));
    EXPECT_EQ(clients[2]->take(), build_data_reply(3, 6000));
    EXPECT_EQ(clients[4]->take(), build_data_reply(6, 6000));
    EXPECT_EQ(h.sensor_log(), "7,3,2,9,5,3,4," + std::to_string(row.reading_4) +
                                  "\r\n7,3,2,9,5,3,6,6000\r\n");
    h.state().timing = TimingMode::Compatible;
  }
}

}  // namespace
}  // namespace tessivo::testing

// Requests of every kind over loopback: the frames on the Maestro line, the replies to the
// client, the sensor log, the cutting of received text and the script hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/PololuFrames.h"
#include "protocol/WireFormat.h"
#include "server/ServerHarness.h"

namespace tessivo::testing {
namespace {

// Does nothing and marks, by its text field, that every request before it has been handled.
constexpr const char* kBarrier = "rr1-35--barrier--0-ss1";

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.listen();
    client = h.login();
    ASSERT_TRUE(client);
  }

  struct Outcome {
    std::string frames;
    std::string reply;
  };

  // Sends [text], waits until it and everything after it has been handled, and returns the
  // frames it put on the line and what the client received meanwhile.
  Outcome exchange(const std::string& text, const std::string& expected_reply = {}) {
    h.port->clear_written();
    client->take();
    h.state().data_str1.clear();
    const std::size_t before = h.events.rec_msgs.size();
    client->send(text);
    EXPECT_TRUE(pump_until([&] { return h.events.rec_msgs.size() > before; }, 5000));
    client->send(kBarrier);
    EXPECT_TRUE(pump_until([&] { return h.state().data_str1 == "barrier"; }, 5000));
    if (!expected_reply.empty()) {
      client->wait_for(expected_reply, 2000);
    } else {
      pump_for(30);
    }
    return {protocol::hex_bytes(h.port->written()), client->take()};
  }

  ServerHarness h;
  std::unique_ptr<TestClient> client;
};

struct KindRow {
  const char* name;
  std::string request;
  const char* frames;
  std::string reply;
};

const std::vector<KindRow> kKindRows = {
    {"ServoMove", "rr1-3--1500--0-ss1", "AA 0C 04 03 70 2E", ""},
    {"ServoMoveAnyKindBelowTen", "rr1-3--1500--5-ss1", "AA 0C 04 03 70 2E", ""},
    {"ServoMoveNegativeKind", "rr1-3--1000---1-ss1", "AA 0C 04 03 20 1F", ""},
    {"ServoMoveClamped", "rr1-3--0--0-ss1", "AA 0C 04 03 10 03", ""},
    {"SensorRead", "rr1-4--0--0-ss1", "AA 0C 10 04", "cr1-4--512--0-ss1"},
    {"SwitchOn", "rr1-5--1--0-ss1", "AA 0D 04 05 20 38", ""},
    {"SwitchOff", "rr1-5--0--0-ss1", "AA 0D 04 05 14 1C", ""},
    {"PositionOnServo", "rr1-3--1200--2-ss1", "AA 0C 10 03", "cr1-3--6000--0-ss1"},
    {"PositionOnSwitchSwitches", "rr1-5--1200--2-ss1", "AA 0D 04 05 20 38", ""},
    {"PositionOnSensor", "rr1-6--0--2-ss1", "AA 0D 10 06", "cr1-6--6000--0-ss1"},
    {"ReadWithoutReply", "rr1-8--0--2-ss1", "AA 0C 10 08", "cr1-8---1--0-ss1"},
    {"DirectMoveOnSensor", "rr1-4--1200--10-ss1", "AA 0C 04 04 40 25", ""},
    {"InternalScriptStopsARunningOne", "rr1-7--0--20-ss1", "AA 0E 2E AA 0E 24 AA 0E 27 09", ""},
    {"InternalScriptNotRunning", "rr1-3--0--11-ss1", "AA 0C 2E AA 0C 27 00", ""},
    {"InternalScriptLast", "rr1-3--0--266-ss1", "AA 0C 2E AA 0C 27 FF", ""},
    {"StopInternalScripts", "rr1-0--0--267-ss1", "AA 0C 24", ""},
    {"Nothing268", "rr1-3--0--268-ss1", "", ""},
    {"ImageRequest", "rr1-29--0--0-ss1", "", ""},
    {"Code30", "rr1-30--0--0-ss1", "", ""},
    {"Code36", "rr1-36--0--0-ss1", "", ""},
    {"CodeAboveTable", "rr1-40--0--0-ss1", "", ""},
    {"NegativeCode", "rr1--1--0--0-ss1", "", ""},
    {"MissingField", "rr1-24--0-ss1", "", ""},
    {"EndBeforeStart", "-ss1rr1-24--0--0-ss1", "", ""},
};

TEST_F(RequestTest, EveryKindSendsItsFramesAndReply) {
  h.port->set_script_status(14, 0);  // device 14 runs a script
  h.port->set_position(12, 8, -1);   // left unanswered
  for (const KindRow& row : kKindRows) {
    SCOPED_TRACE(row.name);
    const Outcome out = exchange(row.request, row.reply);
    EXPECT_EQ(out.frames, row.frames);
    EXPECT_EQ(out.reply, row.reply);
    EXPECT_EQ(h.state().current_device, 0);  // restored after every request
  }
  // The image request reached the host through MsgArrived.
  EXPECT_NE(std::find(h.events.msg_arrived.begin(), h.events.msg_arrived.end(), "rr1-29--0--0-ss1"),
            h.events.msg_arrived.end());
}

TEST_F(RequestTest, SwitchStateIsKeptInTheTable) {
  exchange("rr1-5--1--0-ss1");
  EXPECT_EQ(h.state().switch_state[5], 1);
  EXPECT_EQ(h.state().channel_table[5].state, 1);
  exchange("rr1-5--0--0-ss1");
  EXPECT_EQ(h.state().switch_state[5], 0);
  EXPECT_EQ(h.state().channel_table[5].state, 0);
}

TEST_F(RequestTest, SettingsReplyOf24ChannelsIs81Characters) {
  exchange("rr1-5--1--0-ss1");  // channel 5 on
  const std::string expected = std::string("sr1-") + '\x18' + "000000000000" + "200" + "110" +
                               "200" + "000" + std::string(16 * 3, '0') + "-ss1";
  ASSERT_EQ(expected.size(), 81u);
  const Outcome out = exchange("rr1-24--0--0-ss1", expected);
  EXPECT_EQ(out.reply, expected);
  EXPECT_EQ(out.frames, "");
  EXPECT_EQ(h.properties.fields.TCP_Last_Msg_Sent, expected);
}

TEST_F(RequestTest, SettingsUpdateAppliesTheText) {
  const std::string text =
      protocol::build_settings_text(std::vector<protocol::ChannelSetting>{{13, 2, 1}, {14, 3, 2}});
  const Outcome out = exchange("rr1-25--" + text + "--0-ss1");
  EXPECT_EQ(out.reply, "");
  EXPECT_EQ(h.properties.fields.NumberOfPortsUpdated, 2);
  EXPECT_EQ(h.properties.fields.Channel_Dev[0], 13);
  EXPECT_EQ(h.properties.fields.Channel_Port[0], 2);
  EXPECT_EQ(h.properties.fields.Channel_Type[0], 1);
  EXPECT_EQ(h.properties.fields.Channel_Type[1], 2);
  EXPECT_EQ(h.state().channel_table[0].Dev, 12);  // the live table is not touched
}

TEST_F(RequestTest, SensorReadAppendsOneLogLineForTheClock) {
  exchange("rr1-4--0--0-ss1", "cr1-4--512--0-ss1");
  EXPECT_EQ(h.sensor_log(), "7,3,2,9,5,3,4,512\r\n");
  h.clock.set(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 58)));
  exchange("rr1-6--0--0-ss1", "cr1-6--6000--0-ss1");
  EXPECT_EQ(h.sensor_log(), "7,3,2,9,5,3,4,512\r\n26,12,31,23,59,58,6,6000\r\n");
  exchange("rr1-3--0--2-ss1", "cr1-3--6000--0-ss1");  // a servo read is not logged
  EXPECT_EQ(h.sensor_log(), "7,3,2,9,5,3,4,512\r\n26,12,31,23,59,58,6,6000\r\n");
  EXPECT_EQ(h.properties.fields.TCP_Last_Msg_Sent, "cr1-3--6000--0-ss1");
}

TEST_F(RequestTest, AnUnwritableSensorLogStillAnswers) {
  h.state().working_folder = h.folder.filePath("missing/folder").toStdString();
  const Outcome out = exchange("rr1-4--0--0-ss1", "cr1-4--512--0-ss1");
  EXPECT_EQ(out.reply, "cr1-4--512--0-ss1");
}

TEST_F(RequestTest, CuttingRules) {
  // Two requests in one reception are both served, one per visit.
  Outcome out = exchange("rr1-3--1500--0-ss1rr1-2--1000--0-ss1");
  EXPECT_EQ(out.frames, "AA 0C 04 03 70 2E AA 0C 04 02 20 1F");
  // Text before the marker goes with the request.
  const std::string settings_prefix = std::string("sr1-") + '\x18';
  out = exchange("xyzrr1-24--0--0-ss1", "-ss1");
  EXPECT_EQ(out.reply.substr(0, 5), settings_prefix);
  EXPECT_EQ(out.reply.size(), 81u);
  // A non-numeric channel acts on the channel of the previous request.
  out = exchange("rr1-3--1500--0-ss1rr1-x--1000--0-ss1");
  EXPECT_EQ(out.frames, "AA 0C 04 03 70 2E AA 0C 04 03 20 1F");
  EXPECT_TRUE(h.properties.fields.Rec_Msg_Valid);
}

TEST_F(RequestTest, LastReceivedTextAndMsgArrived) {
  exchange("rr1-3--1500--0-ss1");
  EXPECT_EQ(h.events.msg_arrived.front(), "rr1-3--1500--0-ss1");
  EXPECT_EQ(h.properties.fields.TCP_Last_msg_Rec, kBarrier);
  EXPECT_EQ(h.state().last_received_text, kBarrier);
}

// Text that reaches the socket while the data handler runs gets no signal of its own; the
// server raises the arrival again, so it is served.
TEST_F(RequestTest, TextArrivingDuringTheDataHandlerIsNotLost) {
  bool sent = false;
  h.events.on_msg_arrived = [&](const std::string&) {
    if (sent) return;
    sent = true;
    client->send("rr1-2--1000--0-ss1");
    pump_for(50);
  };
  const Outcome out = exchange("rr1-3--1500--0-ss1");
  EXPECT_EQ(out.frames, "AA 0C 04 03 70 2E AA 0C 04 02 20 1F");
  EXPECT_NE(
      std::find(h.events.msg_arrived.begin(), h.events.msg_arrived.end(), "rr1-2--1000--0-ss1"),
      h.events.msg_arrived.end());
}

TEST_F(RequestTest, ReceiveTextWithoutARequestIsBounded) {
  client->send(std::string(40000, 'x'));
  const auto arrived = [&] {
    std::size_t total = 0;
    for (const std::string& text : h.events.msg_arrived) total += text.size();
    return total;
  };
  ASSERT_TRUE(pump_until([&] { return arrived() >= 40000; }, 3000));
  EXPECT_LE(h.state().client_slots[0].rx_buffer.size(), kMaxReceiveText);
  const Outcome out = exchange("rr1-3--1500--0-ss1");
  EXPECT_EQ(out.frames, "AA 0C 04 03 70 2E");
}

TEST_F(RequestTest, StopAndRunRequestsReachTheScriptEngine) {
  Outcome out = exchange("rr1-0--0--269-ss1");
  EXPECT_TRUE(h.state().engine.stop_requested);
  EXPECT_TRUE(h.events.triggers.empty());
  EXPECT_EQ(out.reply, "");

  out = exchange("rr1-5--0--270-ss1");
  EXPECT_EQ(h.events.triggers, std::vector<int16_t>{0});
  EXPECT_EQ(h.events.trigger_devices, std::vector<int16_t>{13});  // channel 5's device
  EXPECT_EQ(h.events.procs, 1);
  EXPECT_EQ(h.state().current_device, 0);
  EXPECT_EQ(out.reply, "");
  EXPECT_EQ(out.frames, "");

  h.events.trigger_result = false;  // a failing compile runs nothing
  out = exchange("rr1-0--0--272-ss1");
  EXPECT_EQ(h.events.triggers, (std::vector<int16_t>{0, 2}));
  EXPECT_EQ(h.events.procs, 1);
  EXPECT_EQ(out.reply, "");
}

// While a script waits, the clients' unread text is looked at for a stop request: only the
// text of a logged-in client, and only a stop request the interpreter would carry out.
TEST(StopPeek, OnlyALoggedInClientsStopRequestIsFoundInItsUnreadText) {
  struct Row {
    const char* text;
    bool stops;
  };
  const Row rows[] = {
      {"rr1-0--0--269-ss1", true},
      {"rr1-23--0--269-ss1", true},   // the last channel
      {"rr1-24--0--269-ss1", false},  // past the channels: the settings request
      {"rr1-0--0--268-ss1", false},
      {"rr1-0--0--270-ss1", false},   // a run request
      {"rr1-0--0--269-ss", false},    // not complete yet
      {"xx rr1-3--1500--0-ss1rr1-2--0--269-ss1", true},  // behind another request
  };
  ServerHarness h;
  h.properties.fields.User_Limit = 2;
  h.listen();
  auto in = h.login();
  ASSERT_TRUE(in);
  auto outsider = h.connect_client();
  ASSERT_TRUE(outsider->wait_for("sendchkpass"));
  // Nothing reads what they send from here on: it stays unread, as inside a script's wait.
  for (int slot : {0, 1})
    QObject::disconnect(&h.server->Winsocks(slot), &QTcpSocket::readyRead, nullptr, nullptr);
  auto arrive = [&](TestClient& client, int slot, const std::string& text) {
    client.send(text);
    return pump_until([&] {
      return h.server->Winsocks(slot).bytesAvailable() >= static_cast<qint64>(text.size());
    });
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_TRUE(arrive(*outsider, 1, row.text));
    EXPECT_FALSE(h.server->stop_request_waiting()) << "a client that has not logged in";
    h.server->Winsocks(1).readAll();
    ASSERT_TRUE(arrive(*in, 0, row.text));
    EXPECT_EQ(h.server->stop_request_waiting(), row.stops);
    h.server->Winsocks(0).readAll();
  }
}

}  // namespace
}  // namespace tessivo::testing

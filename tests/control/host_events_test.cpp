// The control's events reach a host on direct connections, and a handler's changes to the
// by-reference arguments reach the control.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QTest>

#include "tessivo/RobotControl.h"

namespace tessivo {
namespace {

// Logs a TCP client in to a control that lives on the same thread, so neither side makes progress
// until a test waits and lets the event loop run.
class HostEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control.setProperty("Password", "Secret");
    // Port 0 lets the system pick a free port, which listeningPort() then reports.
    control.setProperty("TCP_Port", 0);
    control.setProperty("Enable_Events", true);
    control.TCP_Listen();
    client.connectToHost("127.0.0.1", control.listeningPort());
    ASSERT_EQ(receive(), "sendchkpass");
    // The password was set as Secret, and the login takes it in capitals.
    send("SECRET");
    ASSERT_EQ(receive(), "readytogo");
  }

  void send(const QByteArray& text) {
    client.write(text);
    client.flush();
  }

  // What the client receives within [ms], with the control's thread serving meanwhile.
  QByteArray receive(int ms = 3000) {
    QByteArray got;
    // The loop ends at the first bytes, and the 50 ms after it gather what follows them. With
    // nothing received it runs for the full time and returns an empty array.
    for (int waited = 0; waited < ms && got.isEmpty(); waited += 20) {
      QTest::qWait(20);
      got += client.readAll();
    }
    QTest::qWait(50);
    return got + client.readAll();
  }

  RobotControl control;
  QTcpSocket client;
};

TEST_F(HostEventsTest, MsgArrivedCarriesTheReceivedText) {
  QStringList seen;
  QObject::connect(
      &control, &RobotControl::MsgArrived, &control, [&](QString& alldata) { seen << alldata; },
      Qt::DirectConnection);
  send("rr1-29--0--0-ss1");
  QTest::qWait(300);
  EXPECT_EQ(seen, QStringList{"rr1-29--0--0-ss1"});
  EXPECT_EQ(control.TCP_Last_msg_Rec(), "rr1-29--0--0-ss1");
}

TEST_F(HostEventsTest, HandlerVetoStopsTheRequestButNotTheVerdict) {
  QObject::connect(
      &control, &RobotControl::RecMsgProcessed, &control,
      [](bool& statuscmd, QString&) { statuscmd = false; }, Qt::DirectConnection);
  send("rr1-24--0--0-ss1");  // a settings request, answered unless vetoed
  // Empty means that no reply came in the whole 1500 ms, yet the message still counts as valid.
  EXPECT_EQ(receive(1500), "");
  EXPECT_TRUE(control.Rec_Msg_Valid());
}

TEST_F(HostEventsTest, HandlerReplacesTheRemainingText) {
  int calls = 0;
  QObject::connect(
      &control, &RobotControl::RecMsgProcessed, &control,
      [&](bool&, QString& msgdata1) {
        // The text is put in on each call, so the number of calls is not fixed. Two are enough to
        // show that the replacement was itself processed.
        ++calls;
        msgdata1 = "rr1-24--0--0-ss1";  // whatever followed, the next request is this one
      },
      Qt::DirectConnection);
  send("rr1-29--0--0-ss1rr1-40--0--0-ss1");
  const QByteArray reply = receive();
  EXPECT_TRUE(reply.startsWith("sr1-")) << reply.constData();
  EXPECT_GE(calls, 2);
}

TEST_F(HostEventsTest, DisconneventIsRaisedWhateverEnableEvents) {
  control.setProperty("Enable_Events", false);
  QStringList seen;
  QObject::connect(
      &control, &RobotControl::Disconnevent, &control, [&](QString& alldata) { seen << alldata; },
      Qt::DirectConnection);
  client.disconnectFromHost();
  // The disconnect completes in the event loop, so it gets up to 50 waits of 20 ms, one second.
  for (int i = 0; i < 50 && seen.isEmpty(); ++i) QTest::qWait(20);
  EXPECT_EQ(seen, QStringList{"User Disconnected from 127.0.0.1"});
}

}  // namespace
}  // namespace tessivo

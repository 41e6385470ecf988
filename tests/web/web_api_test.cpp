// The web API over a real WebSocket: a QWebSocket client against the web server and a control
// core on the Maestro emulator in this process, the core in fast timing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "StopSender.h"
#include "WebHarness.h"
#include "api/JsonRpc.h"
#include "base/ControlState.h"
#include "protocol/WireFormat.h"
#include "web/StopPeek.h"
#include "support/RpcAnswers.h"

namespace tessivo::web::testing {
namespace {

namespace rpc = api::rpc;

using tessivo::testing::error_code;
using tessivo::testing::error_message;
using tessivo::testing::has_frame;
using tessivo::testing::result_of;

class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<WebHarness>();
    ASSERT_TRUE(h_->ok()) << h_->failure().toStdString();
    c_ = h_->client();
    ASSERT_TRUE(c_);
  }
  void TearDown() override {
    c_.reset();
    h_.reset();
  }
  std::unique_ptr<WebHarness> h_;
  std::unique_ptr<RpcClient> c_;
};

// --- login ---------------------------------------------------------------------------------

TEST_F(WebApiTest, EveryCallBeforeTheLoginIsRefusedAndAWrongPasswordEndsTheConnection) {
  // No login deadline (0: never), so that only the wrong password can end the connection.
  LoginPolicy policy = h_->core().loginPolicy();
  policy.deadline_ms = 0;
  h_->core().setLoginPolicy(policy);
  auto fresh = h_->client(false);
  ASSERT_TRUE(fresh);
  for (const char* method : {"host.info", "channel.move", "script.stop", "readings.subscribe"}) {
    const QJsonObject a = fresh->call(QString::fromLatin1(method));
    EXPECT_EQ(error_code(a), rpc::kNotLoggedIn) << method;
  }
  const QJsonObject wrong = fresh->call("login", {{"password", "not it"}});
  EXPECT_EQ(error_code(wrong), rpc::kLoginFailed);
  EXPECT_EQ(error_message(wrong), "login failed");
  EXPECT_TRUE(fresh->wait_closed());
  EXPECT_EQ(fresh->close_code(), QWebSocketProtocol::CloseCodePolicyViolated);

  // The password compares without regard to case, as over TCP; a second login is refused.
  auto again = h_->client(false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->login("SECRET"));
  EXPECT_EQ(error_code(again->call("login", {{"password", kPassword}})), rpc::kAlreadyLoggedIn);
  EXPECT_TRUE(result_of(again->call("host.info")).contains("version"));

  // The password never shows in the log.
  for (const QString& line : h_->log()) {
    EXPECT_FALSE(line.contains("not it")) << line.toStdString();
    EXPECT_FALSE(line.contains(kPassword, Qt::CaseInsensitive)) << line.toStdString();
  }
  EXPECT_TRUE(h_->log().contains("Web login failed from 127.0.0.1"));
  EXPECT_FALSE(h_->log().contains("Web login timed out from 127.0.0.1"));
}

// A refusal of an address's logins holds for every front-end: after repeated wrong passwords
// over TCP the web opens no connection from there, and one opened before cannot log in.
TEST_F(WebApiTest, LoginsRefusedOverTcpAreRefusedOverTheWebToo) {
  auto early = h_->client(false);
  ASSERT_TRUE(early);
  for (int n = 0; n < 5; ++n) {
    QTcpSocket guess;
    QByteArray got;
    QObject::connect(&guess, &QTcpSocket::readyRead, &guess, [&] { got += guess.readAll(); });
    guess.connectToHost(QHostAddress(QHostAddress::LocalHost), h_->core().listeningPort());
    ASSERT_TRUE(pump_until([&] { return got.contains("sendchkpass"); })) << n;
    guess.write("WRONG");
    ASSERT_TRUE(pump_until([&] { return guess.state() == QAbstractSocket::UnconnectedState; }));
  }
  EXPECT_FALSE(h_->client(false)) << "a new connection from the refused address was opened";
  EXPECT_FALSE(h_->log().filter("logins from 127.0.0.1 are refused for now").isEmpty());
  EXPECT_FALSE(early->login());
  // A connection logged in before is served as before.
  EXPECT_TRUE(result_of(c_->call("host.info")).contains("version"));
}

// A batch is answered as one array, with an answer for each call that has an id, none for its
// notifications, and nothing at all when it holds only those.
TEST_F(WebApiTest, ABatchIsAnsweredAsOneArrayWithoutItsNotifications) {
  const QJsonObject a = c_->raw(
      R"([{"jsonrpc":"2.0","id":1,"method":"host.info"},)"
      R"({"jsonrpc":"2.0","method":"channel.move","params":{"channel":0,"us":1600}},)"
      R"({"jsonrpc":"2.0","id":"x","method":"no.such"},)"
      R"(7,)"
      R"({"jsonrpc":"2.0","method":"no.such"}])");
  const QJsonArray answers = a.value("batch").toArray();
  ASSERT_EQ(answers.size(), 3) << QJsonDocument(a).toJson().toStdString();
  // Matched by id, as JSON-RPC 2.0 has it: a refusal is in at once, a call waits its turn.
  const auto by_id = [&](const QJsonValue& id) {
    for (const QJsonValue& answer : answers)
      if (answer.toObject().value("id") == id) return answer.toObject();
    return QJsonObject();
  };
  EXPECT_TRUE(by_id(1).value("result").toObject().contains("version"));
  EXPECT_EQ(by_id("x").value("error").toObject().value("code"), rpc::kMethodNotFound);
  EXPECT_EQ(by_id(QJsonValue::Null).value("error").toObject().value("code"), rpc::kInvalidRequest);
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1600)); }));

  // Notifications only: carried out, never answered (the next answer is the next call's).
  c_->send_text(
      R"([{"jsonrpc":"2.0","method":"channel.move","params":{"channel":0,"us":1700}},)"
      R"({"jsonrpc":"2.0","method":"host.info"}])");
  const QJsonObject next = c_->call("host.info");
  EXPECT_TRUE(result_of(next).contains("version"));
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1700)); }));

  // At the cap a batch is taken; one call more and it is refused as a whole.
  for (const int calls : {api::kMaxBatchCalls, api::kMaxBatchCalls + 1}) {
    SCOPED_TRACE(calls);
    QStringList batch;
    for (int i = 0; i < calls; ++i)
      batch << QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"host.info"})").arg(100 + i);
    const QJsonObject got = c_->raw("[" + batch.join(",") + "]");
    if (calls <= api::kMaxBatchCalls) {
      EXPECT_EQ(got.value("batch").toArray().size(), calls);
    } else {
      EXPECT_EQ(error_code(got), rpc::kInvalidRequest);
      EXPECT_TRUE(error_message(got).contains("limit")) << error_message(got).toStdString();
    }
  }
}

// The reads of one device in a batch wait in the queue next to each other and fetch their
// readings in one exchange. Servo 7 sits on a port device 12 has not, so the device answers
// the batch short: each read then asks on its own, and only servo 7's answers null.
TEST_F(WebApiTest, ReadsOfOneDeviceInABatchFetchTheirReadingsTogether) {
  h_->core().setChannel8_Port(30);
  // The frame for a port it has not is a protocol error: the servos stay where they are.
  for (const int channel : {0, 3}) h_->sim().set_home(12, channel, sim::kHomeIgnore);
  ASSERT_TRUE(c_->call("channel.move", {{"channel", 0}, {"us", 1200}}).contains("result"));
  ASSERT_TRUE(c_->call("channel.move", {{"channel", 3}, {"us", 1700}}).contains("result"));
  h_->sim().clear_frame_log();
  QStringList batch;
  for (const int channel : {0, 7, 3})
    batch << QStringLiteral(
                 R"({"jsonrpc":"2.0","id":%1,"method":"channel.position","params":{"channel":%1}})")
                 .arg(channel);
  const QJsonArray answers = c_->raw("[" + batch.join(",") + "]").value("batch").toArray();
  ASSERT_EQ(answers.size(), 3);
  QStringList got;
  for (const int channel : {0, 7, 3})
    for (const QJsonValue& answer : answers)
      if (answer.toObject().value("id") == channel) {
        const QJsonValue us = answer.toObject().value("result").toObject().value("us");
        got << (us.isNull() ? QStringLiteral("null") : QString::number(us.toDouble()));
      }
  EXPECT_EQ(got.join(' ').toStdString(), "1200 null 1700");
  const std::vector<std::string> frames = {"AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 03",
                                           "AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 03"};
  EXPECT_EQ(h_->sim().frame_log(), frames);
}

TEST_F(WebApiTest, AConnectionWithoutALoginInTimeIsClosed) {
  LoginPolicy policy = h_->core().loginPolicy();
  policy.deadline_ms = 200;
  h_->core().setLoginPolicy(policy);
  auto idle = h_->client(false);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->wait_closed());
  EXPECT_TRUE(h_->log().contains("Web login timed out from 127.0.0.1"));
}

// The login deadline ends only a connection that has not logged in by then.
TEST_F(WebApiTest, TheLoginDeadlineLeavesALoggedInConnectionAlone) {
  LoginPolicy policy = h_->core().loginPolicy();
  policy.deadline_ms = 1000;
  h_->core().setLoginPolicy(policy);
  auto in = h_->client();          // logged in well within its deadline
  auto idle = h_->client(false);  // opened after it: its deadline comes later
  ASSERT_TRUE(in && idle);
  ASSERT_TRUE(idle->wait_closed());
  EXPECT_TRUE(in->connected());
  EXPECT_TRUE(result_of(in->call("host.info")).contains("version"));
}

// --- calls in order ------------------------------------------------------------------------

TEST_F(WebApiTest, WhileAScriptRunsACallIsRefusedAtOnceUnlessItAsksToWaitAndAStopIsTaken) {
  // A loop long enough for the calls below, sent from inside the run's yields, to arrive
  // while it runs.
  h_->write_script("loop.ext", "N 200;\r\n:top;\r\nM 0 1000;\r\nD 20;\r\nG top;\r\nE");
  auto other = h_->client();
  ASSERT_TRUE(other);
  int move = 0, read = 0, busy = 0, bad = 0, stop = 0, lines = 0;
  other->on_message = [&](const QJsonObject& m) {
    if (m.value("method") != "script.line") return;
    ++lines;
    if (lines == 1) {
      move = other->send_call("channel.move", {{"channel", 3}, {"us", 1400}});
      read = other->send_call("channel.position", {{"channel", 0}, {"wait", true}});
      busy = other->send_call("script.run", {{"name", "loop.ext"}, {"wait", true}});
      bad = other->send_call("channel.move", {{"channel", 3}, {"us", 1400}, {"wait", 1}});
    } else if (stop == 0 && other->answered(move)) {
      // A call that may not wait was answered while the script runs; one that asked to wait
      // waits.
      EXPECT_FALSE(other->answered(read));
      stop = other->send_call("script.stop");
    }
  };
  const QJsonObject ran = c_->call("script.run", {{"name", "loop.ext"}});
  EXPECT_EQ(result_of(ran).value("outcome"), "stopped");
  ASSERT_NE(stop, 0);
  EXPECT_EQ(result_of(other->answer(stop)).value("stopping"), true);
  EXPECT_EQ(error_code(other->answer(move)), rpc::kScriptRunning);
  EXPECT_TRUE(error_message(other->answer(move)).contains("\"wait\": true"));
  EXPECT_EQ(error_code(other->answer(bad)), rpc::kInvalidParams);
  // Then the waiting calls, in the order they came; the second run found no script running.
  EXPECT_EQ(result_of(other->answer(read)).value("us"), 1000);
  EXPECT_EQ(result_of(other->answer(busy)).value("outcome"), "finished");
  const std::vector<QString>& order = other->arrivals();
  const auto at = [&order](const QString& what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  const auto id = [](int n) { return "#" + QString::number(n); };
  EXPECT_LT(at(id(move)), at("script.ended")) << "refused while the script runs";
  EXPECT_LT(at(id(stop)), at("script.ended")) << "the stop is answered while the script runs";
  EXPECT_LT(at("script.ended"), at(id(read)));
  EXPECT_LT(at(id(read)), at(id(busy)));
  // The refused move was never carried out, not even after the runs.
  EXPECT_TRUE(c_->call("host.info").contains("result"));
  EXPECT_FALSE(has_frame(h_->sim().frame_log(), target_frame(3, 1400)));
}

TEST_F(WebApiTest, WithThePortClosedAMoveIsAnErrorOfItsOwn) {
  h_->core().Close_Com_Port();
  h_->sim().clear_frame_log();
  const QJsonObject moved = c_->call("channel.move", {{"channel", 0}, {"us", 1500}});
  EXPECT_EQ(error_code(moved), rpc::kPortNotOpen);
  EXPECT_TRUE(error_message(moved).contains("the serial port is not open"))
      << error_message(moved).toStdString();
  EXPECT_EQ(result_of(c_->call("host.info")).value("port_open"), false);
  h_->core().Open_Com_Port();
  EXPECT_TRUE(result_of(c_->call("channel.move", {{"channel", 0}, {"us", 1600}})).contains("us"));
  ASSERT_TRUE(pump_until([&] { return !h_->sim().frame_log().empty(); }));
  EXPECT_EQ(h_->sim().frame_log(), std::vector<std::string>{target_frame(0, 1600)});
}

TEST_F(WebApiTest, AStopCutsAWaitInsideTheScriptShort) {
  h_->write_script("long.ext", "M 0 1000;\r\nD 60000;\r\nM 0 2000;\r\nE");
  StopSender sender(h_->ws_url(), h_->http_origin());
  // Well within the script's minute: the wait took the stop and ended.
  ASSERT_TRUE(stopped_while_waiting(*h_, *c_, sender));
  EXPECT_TRUE(sender.stop_answer.contains(R"("stopping":true)"))
      << sender.stop_answer.toStdString();
  EXPECT_FALSE(has_frame(h_->sim().frame_log(), target_frame(0, 2000)));
  sender.wait();
}

TEST_F(WebApiTest, AStopInsideABatchCutsTheWaitShortToo) {
  h_->write_script("long.ext", "M 0 1000;\r\nD 32767;\r\nM 0 2000;\r\nE");
  StopSender sender(h_->ws_url(), h_->http_origin(), {},
                    R"([{"jsonrpc":"2.0","id":7,"method":"channel.position","params":{"channel":0}},)"
                    R"({"jsonrpc":"2.0","id":2,"method":"script.stop"}])");
  ASSERT_TRUE(stopped_while_waiting(*h_, *c_, sender));
  // One answer for the batch: the read refused (the script ran), the stop taken.
  EXPECT_TRUE(sender.stop_answer.startsWith("[")) << sender.stop_answer.toStdString();
  EXPECT_TRUE(sender.stop_answer.contains(R"("stopping":true)"))
      << sender.stop_answer.toStdString();
  EXPECT_TRUE(sender.stop_answer.contains(QString::number(rpc::kScriptRunning)))
      << sender.stop_answer.toStdString();
  EXPECT_FALSE(has_frame(h_->sim().frame_log(), target_frame(0, 2000)));
}

// The wait's look at unread frames takes a stop only from a connection that has logged in.
TEST_F(WebApiTest, AStopFromAConnectionThatHasNotLoggedInLeavesAWaitAlone) {
  h_->write_script("wait.ext", "M 0 1000;\r\nD 1500;\r\nM 0 2000;\r\nE");
  const auto connections = [&] { return h_->log().count("Web connection from 127.0.0.1"); };
  const qsizetype before = connections();
  StopSender outsider(h_->ws_url(), h_->http_origin(), {}, QString::fromLatin1(StopSender::kStopCall),
                      false);
  outsider.start();
  ASSERT_TRUE(pump_until([&] { return outsider.logged_in.load() && connections() > before; }));
  QObject::connect(&h_->core(), &ControlCore::scriptLine, &h_->core(),
                   [&outsider](int, const QString& text) {
                     if (text.startsWith("Delay")) outsider.go = true;
                   });
  const QJsonObject ran = c_->call("script.run", {{"name", "wait.ext"}}, kWaitMs);
  EXPECT_EQ(result_of(ran).value("outcome"), "finished");
  ASSERT_TRUE(pump_until([&] { return outsider.isFinished(); }));
  outsider.wait();
  EXPECT_TRUE(outsider.stop_answer.contains(QString::number(rpc::kNotLoggedIn)))
      << outsider.stop_answer.toStdString();
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 2000)); }));
}

TEST_F(WebApiTest, ACallSentDuringAScriptsWaitIsRefusedAfterTheWaitUnlessItAskedToWait) {
  h_->write_script("long.ext", "M 0 1000;\r\nD 60000;\r\nE");
  // Sent inside the D: the call that does not ask to wait is refused, the other carried out
  // after the script's end.
  StopSender sender(
      h_->ws_url(), h_->http_origin(),
      {R"({"jsonrpc":"2.0","id":3,"method":"channel.move","params":{"channel":3,"us":1400}})",
       R"({"jsonrpc":"2.0","id":4,"method":"channel.move",)"
       R"("params":{"channel":3,"us":1450,"wait":true}})"});
  ASSERT_TRUE(stopped_while_waiting(*h_, *c_, sender));
  EXPECT_TRUE(sender.stop_answer.contains(R"("stopping":true)"))
      << sender.stop_answer.toStdString();
  ASSERT_EQ(sender.answers.size(), 2);
  EXPECT_TRUE(sender.answers[0].contains(QString::number(rpc::kScriptRunning)))
      << sender.answers[0].toStdString();
  EXPECT_TRUE(sender.answers[1].contains(R"("us":1450)")) << sender.answers[1].toStdString();
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(3, 1450)); }));
  EXPECT_FALSE(has_frame(h_->sim().frame_log(), target_frame(3, 1400)));
}

// --- notifications -------------------------------------------------------------------------

// A TCP client of the control's own server, logged in.
class TcpClient {
 public:
  explicit TcpClient(quint16 port) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_,
                     [this] { received_ += socket_.readAll(); });
    socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!pump_until([&] { return received_.contains("sendchkpass"); })) return;
    socket_.write("SECRET");  // clients send the password in capitals
    logged_in_ = pump_until([&] { return received_.contains("readytogo"); });
  }
  bool logged_in() const { return logged_in_; }
  void send(const std::string& request) { socket_.write(request.c_str()); }
  void leave() { socket_.disconnectFromHost(); }

 private:
  QTcpSocket socket_;
  QByteArray received_;
  bool logged_in_ = false;
};

TEST_F(WebApiTest, TheControlsEventsReachLoggedInConnectionsOnly) {
  auto outsider = h_->client(false);
  ASSERT_TRUE(outsider);
  TcpClient tcp(h_->core().listeningPort());
  ASSERT_TRUE(tcp.logged_in());
  EXPECT_TRUE(c_->wait_notification("event.ClientLoggedIn", [](const QJsonObject& p) {
    return p.value("address") == "127.0.0.1" && p.value("clients") == 1;
  }));
  tcp.send("rr1-3--1500--0-ss1");
  ASSERT_TRUE(c_->wait_notification("event.MsgArrived", [](const QJsonObject& p) {
    return p.value("text") == "rr1-3--1500--0-ss1";
  }));
  EXPECT_TRUE(c_->wait_notification("event.RecMsgProcessed",
                                    [](const QJsonObject& p) { return p.value("valid") == true; }));
  // What the request did is told as the client's doing.
  EXPECT_TRUE(c_->wait_notification("event.TargetSet", [](const QJsonObject& p) {
    return p.value("channel") == 3 && p.value("us") == 1500 && p.value("origin") == "client" &&
           p.value("sender") == "127.0.0.1";
  }));
  tcp.leave();
  EXPECT_TRUE(c_->wait_notification("event.Disconnevent", [](const QJsonObject& p) {
    return p.value("text").toString().startsWith("User Disconnected");
  }));
  EXPECT_TRUE(c_->wait_notification("event.ClientLoggedOut", [](const QJsonObject& p) {
    return p.value("address") == "127.0.0.1" && p.value("clients") == 0;
  }));
  h_->core().Close_Com_Port();
  EXPECT_TRUE(c_->wait_notification("event.PortClosed"));
  h_->core().Open_Com_Port();
  EXPECT_TRUE(c_->wait_notification("event.PortOpened", [&](const QJsonObject& p) {
    return p.value("device") == QString::fromStdString(h_->sim().device_path());
  }));
  EXPECT_TRUE(c_->wait_notification("event.Com_Connected", [](const QJsonObject& p) {
    return p.value("state").toString().startsWith("Connected");
  }));
  // A device's errors, whoever read them.
  EXPECT_EQ(h_->core().maestroErrors(12), 0);
  EXPECT_TRUE(c_->wait_notification("event.DeviceErrors", [](const QJsonObject& p) {
    return p.value("device") == 12 && p.value("bits") == 0 && p.value("origin") == "host";
  }));
  pump_for(50);
  EXPECT_TRUE(outsider->notifications().empty());
}

TEST_F(WebApiTest, AScriptATcpClientStartsIsToldWithTheTargetsItSetsAndNoReadsBetween) {
  h_->write_script("swing.ext", "M 0 1100;\r\nD 30;\r\nM 0 1200;\r\nD 30;\r\nM 0 1300;\r\nE");
  h_->core().setScriptname1("swing.ext");
  // The watcher asks for readings of channel 0 as often as it may.
  ASSERT_TRUE(result_of(c_->call("readings.subscribe",
                                 {{"channels", QJsonArray{0}}, {"interval_ms", 50}}))
                  .contains("interval_ms"));
  ASSERT_TRUE(c_->wait_notification("readings"));
  c_->clear();
  h_->sim().clear_frame_log();
  TcpClient tcp(h_->core().listeningPort());
  ASSERT_TRUE(tcp.logged_in());
  tcp.send(protocol::build_request(0, 0, protocol::kActionFirstExternalScript));
  const auto started = c_->wait_notification("script.started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value("name"), "swing.ext");
  EXPECT_EQ(started->value("origin"), "client");
  EXPECT_EQ(started->value("sender"), "127.0.0.1");
  ASSERT_TRUE(c_->wait_notification("script.ended"));
  EXPECT_TRUE(c_->wait_notification(
      "script.line", [](const QJsonObject& p) { return p.value("text") == "End Script"; }));

  // The targets, as they were set, between the start and the end, told as the script's.
  std::vector<double> targets;
  bool in_run = false;
  for (const QJsonObject& n : c_->notifications()) {
    const QString method = n.value("method").toString();
    const QJsonObject p = n.value("params").toObject();
    if (method == "script.started") in_run = true;
    if (method == "script.ended") in_run = false;
    if (method == "readings") {
      EXPECT_FALSE(in_run) << "no readings are taken while it runs";
    }
    if (method != "event.TargetSet" || p.value("channel") != 0) continue;
    EXPECT_TRUE(in_run);
    EXPECT_EQ(p.value("origin"), "script");
    EXPECT_EQ(p.value("sender"), "swing.ext");
    targets.push_back(p.value("us").toDouble());
  }
  EXPECT_EQ(targets, (std::vector<double>{1100, 1200, 1300}));
  // Nothing but the script's own frames reached the line meanwhile: no reads.
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1300)); }));
  const std::vector<std::string> frames = h_->sim().frame_log();
  const auto first = std::find(frames.begin(), frames.end(), target_frame(0, 1100));
  const auto last = std::find(frames.begin(), frames.end(), target_frame(0, 1300));
  ASSERT_TRUE(first < last);
  EXPECT_EQ(std::vector<std::string>(first, last + 1),
            (std::vector<std::string>{target_frame(0, 1100), target_frame(0, 1200),
                                      target_frame(0, 1300)}));
}

// A script a TCP client's run request starts holds the web calls back as one started through
// the API does: a call that asked to wait runs after its end, one that did not is refused.
TEST_F(WebApiTest, CallsWaitForAScriptATcpClientStartedOnlyWhenTheyAskToWait) {
  // A loop that runs until stopped, so that the calls below arrive while it runs.
  h_->write_script("steps.ext", "N 200;\r\n:top;\r\nM 0 1000;\r\nD 20;\r\nG top;\r\nE");
  h_->core().setScriptname1("steps.ext");
  int waiting = 0, refused = 0, stop = 0;
  c_->on_message = [&](const QJsonObject& m) {
    if (waiting == 0 && m.value("method") == "script.started") {
      waiting = c_->send_call("channel.move", {{"channel", 3}, {"us", 1450}, {"wait", true}});
      refused = c_->send_call("channel.move", {{"channel", 3}, {"us", 1350}});
    } else if (stop == 0 && refused != 0 && c_->answered(refused)) {
      EXPECT_FALSE(c_->answered(waiting));
      stop = c_->send_call("script.stop");
    }
  };
  h_->sim().clear_frame_log();
  TcpClient tcp(h_->core().listeningPort());
  ASSERT_TRUE(tcp.logged_in());
  tcp.send(protocol::build_request(0, 0, protocol::kActionFirstExternalScript));
  ASSERT_TRUE(c_->wait_notification("script.ended"));
  ASSERT_NE(stop, 0);
  EXPECT_EQ(error_code(c_->answer(refused)), rpc::kScriptRunning);
  EXPECT_EQ(result_of(c_->answer(waiting)).value("us"), 1450);
  const std::vector<QString>& order = c_->arrivals();
  const auto ended = std::find(order.begin(), order.end(), QString("script.ended"));
  const auto answered = std::find(order.begin(), order.end(), "#" + QString::number(waiting));
  EXPECT_LT(ended, answered) << "the waiting call was carried out while the script ran";
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(3, 1450)); }));
  const std::vector<std::string> frames = h_->sim().frame_log();
  const auto last_of_script = std::find(frames.rbegin(), frames.rend(), target_frame(0, 1000));
  ASSERT_NE(last_of_script, frames.rend());
  EXPECT_LE(last_of_script.base(), std::find(frames.begin(), frames.end(), target_frame(3, 1450)));
  EXPECT_FALSE(has_frame(frames, target_frame(3, 1350)));
}

TEST_F(WebApiTest, ReadingsComeForTheChannelsAskedAtTheGrantedInterval) {
  const QJsonObject granted = result_of(c_->call(
      "readings.subscribe", {{"channels", QJsonArray({0, kSensorChannel})}, {"interval_ms", 50}}));
  EXPECT_EQ(granted.value("channels"), QJsonArray({0, kSensorChannel}));
  EXPECT_EQ(granted.value("interval_ms"), 100);  // the floor in fast timing
  c_->call("channel.move", {{"channel", 0}, {"us", 1700}});
  const auto readings = c_->wait_notification("readings", [](const QJsonObject& p) {
    return p.value("values").toObject().value("0") == 1700;
  });
  ASSERT_TRUE(readings);
  EXPECT_EQ(readings->value("values").toObject().value(QString::number(kSensorChannel)),
            kSensorReading);
  EXPECT_EQ(
      error_code(c_->call("readings.subscribe", {{"channels", QJsonArray({kSwitchChannel})}})),
      rpc::kInvalidParams);
  EXPECT_EQ(result_of(c_->call("readings.unsubscribe")).value("channels"), QJsonArray());
}

TEST_F(WebApiTest, CompatibleTimingGrantsReadingsFarLessOften) {
  struct Grant {
    const char* timing;
    QJsonArray channels;
    int asked;
    int granted;
  };
  for (const Grant& g : std::vector<Grant>{{"compatible", {0}, 50, 1000},
                                           {"compatible", {0, 1, 3, kSensorChannel}, 50, 2400},
                                           {"compatible", {0}, 5000, 5000},
                                           {"fast", {0, 1, 3, kSensorChannel}, 50, 120},
                                           {"fast", {0}, 250, 250}}) {
    SCOPED_TRACE(std::string(g.timing) + " " + std::to_string(g.channels.size()));
    h_->core().setTiming(QString::fromLatin1(g.timing));
    const QJsonObject r = result_of(
        c_->call("readings.subscribe", {{"channels", g.channels}, {"interval_ms", g.asked}}));
    EXPECT_EQ(r.value("interval_ms"), g.granted);
  }
}

// --- bad input -----------------------------------------------------------------------------

TEST_F(WebApiTest, MalformedCallsUnknownMethodsAndWrongParametersGetErrors) {
  struct Bad {
    QString text;
    int code;
  };
  const std::vector<Bad> cases = {
      {"{", rpc::kParseError},
      {"not json", rpc::kParseError},
      {"[]", rpc::kInvalidRequest},
      {R"([])", rpc::kInvalidRequest},  // an empty batch: one error, not an array
      {R"({"id":1,"method":"host.info"})", rpc::kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":1,"method":"host.info"})", rpc::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1})", rpc::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{},"method":"host.info"})", rpc::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"host.info","params":7})", rpc::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"host.info","extra":1})", rpc::kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"no.such"})", rpc::kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":1,"method":"channel.move","params":[0,1500]})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"channel.move","params":{"channel":0}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"channel.move","params":{"channel":24,"us":1500}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"channel.move","params":{"channel":0.5,"us":1500}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"channel.move","params":{"channel":"0","us":1500}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"channel.move","params":{"channel":0,"micros":1}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"channel.move","params":{"channel":4,"us":1500}})",
       rpc::kControlRefused},
      {R"({"jsonrpc":"2.0","id":1,"method":"switch.set","params":{"channel":5,"on":1}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"device.errors","params":{"device":128}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"script.run","params":{}})", rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"script.run","params":{"name":"a.ext","slot":0}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"sensorLog.tail","params":{"lines":0}})",
       rpc::kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"readings.subscribe",)"
       R"("params":{"channels":[0],"interval_ms":10}})",
       rpc::kInvalidParams},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.text.toStdString());
    const QJsonObject a = c_->raw(b.text);
    EXPECT_EQ(error_code(a), b.code) << error_message(a).toStdString();
    EXPECT_EQ(a.value("jsonrpc"), "2.0");
  }
  // A notification (no id) is never answered, not even with an error; the host goes on.
  c_->clear();
  c_->send_text(R"({"jsonrpc":"2.0","method":"no.such"})");
  c_->send_text(R"({"jsonrpc":"2.0","method":"channel.move","params":[0,1500]})");
  c_->send_text(R"({"jsonrpc":"2.0","method":"channel.move","params":{"channel":"x"}})");
  c_->send_text(R"({"jsonrpc":"2.0","method":"host.info","params":7})");
  c_->send_text(R"({"jsonrpc":"2.0","method":"login","params":{"password":5}})");
  c_->send_text(QStringLiteral("\xff\xfe binary-ish"));
  const QJsonObject info = c_->call("host.info");
  EXPECT_TRUE(info.contains("result"));
  EXPECT_EQ(info.value("id"), c_->send_call("host.info") - 1);
  // Of all these, only the text that is not JSON is answered (with a null id, "#"): it is no
  // notification, for nothing in it can be read.
  EXPECT_EQ(std::count(c_->arrivals().begin(), c_->arrivals().end(), QStringLiteral("#")), 1);
}

TEST_F(WebApiTest, OversizedMessagesAreRefusedAndTheHostGoesOn) {
  const int limit = result_of(c_->call("host.info")).value("max_message_chars").toInt();
  ASSERT_GT(limit, 0);
  const QString padding(limit, QLatin1Char(' '));
  const QJsonObject a = c_->raw(R"({"jsonrpc":"2.0","id":1,"method":"host.info"})" + padding);
  EXPECT_EQ(error_code(a), rpc::kMessageTooLarge);
  // Exactly the limit is taken; one character more is not.
  const QString call = R"({"jsonrpc":"2.0","id":2,"method":"host.info"})";
  EXPECT_TRUE(c_->raw(call + QString(limit - call.size(), QLatin1Char(' '))).contains("result"));
  EXPECT_EQ(error_code(c_->raw(call + QString(limit + 1 - call.size(), QLatin1Char(' ')))),
            rpc::kMessageTooLarge);
  EXPECT_TRUE(c_->call("host.info").contains("result"));

  // Far beyond the limit the message is not even taken in: the connection is closed.
  c_->send_text(QString(limit * 5, QLatin1Char('x')));
  EXPECT_TRUE(c_->wait_closed());
  EXPECT_EQ(c_->close_code(), QWebSocketProtocol::CloseCodeTooMuchData);
  auto next = h_->client();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->call("host.info").contains("result"));
}

// --- HTTP, Host and Origin -----------------------------------------------------------------

QByteArray upgrade_request(const QByteArray& path, const QByteArray& host,
                           const QByteArray& origin) {
  QByteArray r = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.isEmpty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

TEST_F(WebApiTest, AWebSocketOpensOnlyForThisServersHostAndOrigin) {
  const QByteArray port = QByteArray::number(h_->server().port());
  struct Upgrade {
    QByteArray path, host, origin, status;
  };
  const std::vector<Upgrade> cases = {
      {"/rpc", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "101"},
      {"/rpc", "localhost:" + port, "http://localhost:" + port, "101"},
      {"/rpc", "127.0.0.1:" + port, "", "101"},  // not a browser: no Origin
      {"/rpc", "127.0.0.1:" + port, "http://evil.example", "403"},
      {"/rpc", "127.0.0.1:" + port, "http://127.0.0.1:" + port + "1", "403"},
      {"/rpc", "127.0.0.1:" + port, "https://127.0.0.1:" + port, "403"},
      {"/rpc", "127.0.0.1:" + port, "null", "403"},
      {"/rpc", "evil.example:" + port, "http://evil.example:" + port, "421"},  // rebinding
      {"/rpc", "127.0.0.1", "http://127.0.0.1", "421"},
      {"/other", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "404"},
  };
  for (const Upgrade& u : cases) {
    SCOPED_TRACE((u.path + " " + u.host + " " + u.origin).toStdString());
    const QByteArray answer =
        http_exchange(h_->server().port(), upgrade_request(u.path, u.host, u.origin));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + u.status)) << answer.left(200).toStdString();
  }
  // Over QWebSocket as a browser page of another site would open it.
  RpcClient foreign(QStringLiteral("http://evil.example"));
  EXPECT_FALSE(foreign.open(h_->ws_url()));
  EXPECT_TRUE(h_->log().filter("Web connection refused from 127.0.0.1: Origin").size() >= 1);
}

TEST_F(WebApiTest, ThePanelsFilesAreServedAndNothingElse) {
  const QByteArray port = QByteArray::number(h_->server().port());
  struct Get {
    QByteArray method, path, host, status, type;
  };
  const std::vector<Get> cases = {
      {"GET", "/", "127.0.0.1:" + port, "200", "text/html"},
      {"GET", "/index.html", "127.0.0.1:" + port, "200", "text/html"},
      {"GET", "/app.js", "127.0.0.1:" + port, "200", "text/javascript"},
      {"GET", "/style.css", "localhost:" + port, "200", "text/css"},
      {"GET", "/missing.js", "127.0.0.1:" + port, "404", ""},
      {"GET", "/../web/CMakeLists.txt", "127.0.0.1:" + port, "404", ""},
      {"GET", "/%2e%2e/CMakeLists.txt", "127.0.0.1:" + port, "404", ""},
      {"GET", "/.hidden", "127.0.0.1:" + port, "404", ""},
      {"GET", "/rpc", "127.0.0.1:" + port, "426", ""},
      {"POST", "/", "127.0.0.1:" + port, "405", ""},
      {"GET", "/", "evil.example:" + port, "421", ""},
  };
  for (const Get& g : cases) {
    SCOPED_TRACE((g.method + " " + g.path + " " + g.host).toStdString());
    const QByteArray answer = http_exchange(
        h_->server().port(),
        g.method + " " + g.path + " HTTP/1.1\r\nHost: " + g.host + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + g.status)) << answer.left(200).toStdString();
    if (!g.type.isEmpty()) {
      EXPECT_TRUE(answer.contains("Content-Type: " + g.type));
      EXPECT_TRUE(answer.contains("Content-Security-Policy: default-src 'self'"));
      EXPECT_TRUE(answer.contains("X-Frame-Options: DENY"));
    }
  }
}

// --- TLS -----------------------------------------------------------------------------------

TEST(WebTlsTest, TheApiAndThePanelAreServedOverTls) {
  WebHarness h(true);
  if (!h.ok() && h.failure().contains("openssl")) GTEST_SKIP() << h.failure().toStdString();
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  EXPECT_TRUE(h.server().tls());
  EXPECT_TRUE(h.panel_url().startsWith("https://127.0.0.1:"));
  auto c = h.client();
  ASSERT_TRUE(c);
  EXPECT_EQ(result_of(c->call("sensor.read", {{"channel", kSensorChannel}})).value("value"),
            kSensorReading);
  // A plain-text page of this server is not the TLS one: its Origin is refused.
  RpcClient plain(QStringLiteral("http://127.0.0.1:%1").arg(h.server().port()));
  EXPECT_FALSE(plain.open(h.ws_url()));
}

TEST(WebTlsTest, ACertificateWithoutItsKeyDoesNotStart) {
  ControlCore core;
  WebOptions options;
  options.port = 0;
  options.certificate_file = QStringLiteral("/nonexistent/cert.pem");
  WebServer server(core, options);
  EXPECT_THROW(server.start(), WebError);
  options.key_file = QStringLiteral("/nonexistent/key.pem");
  WebServer missing(core, options);
  EXPECT_THROW(missing.start(), WebError);
}

// --- pieces --------------------------------------------------------------------------------

QByteArray client_frame(const QByteArray& payload, quint8 first = 0x81) {
  QByteArray frame;
  frame.append(static_cast<char>(first));
  if (payload.size() < 126) {
    frame.append(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.append(static_cast<char>(0x80 | 126));
    frame.append(static_cast<char>(payload.size() >> 8));
    frame.append(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (qsizetype i = 0; i < payload.size(); ++i) frame.append(payload[i] ^ mask[i % 4]);
  return frame;
}

TEST(StopPeekTest, FindsAStopCallAmongTheWaitingFrames) {
  const QByteArray stop = R"({"jsonrpc":"2.0","id":9,"method":"script.stop"})";
  const QByteArray move = R"({"jsonrpc":"2.0","id":8,"method":"channel.move","params":{}})";
  struct Case {
    QByteArray bytes;
    bool found;
  };
  const std::vector<Case> cases = {
      {client_frame(stop), true},
      {client_frame(move) + client_frame(stop), true},
      {client_frame(QByteArray(300, ' ') + move) + client_frame(stop), true},
      {client_frame(move), false},
      {client_frame(stop).left(10), false},  // not all of it yet
      {client_frame(stop, 0x01), false},     // a fragment, not a whole message
      {client_frame(stop, 0x82), false},     // binary
      {QByteArray("GET / HTTP/1.1\r\n") + client_frame(stop), false},  // not a frame start
      {client_frame(R"({"method":"script.stop"})"), false},            // not JSON-RPC 2.0
      // A stop the API would refuse stops nothing during a wait either.
      {client_frame(R"({"jsonrpc":"2.0","id":1,"method":"script.stop","params":{"x":1}})"), false},
      {client_frame(R"({"jsonrpc":"2.0","id":1,"method":"script.stop","params":[1]})"), false},
      {client_frame(R"({"jsonrpc":"2.0","id":1,"method":"script.stop","params":{"wait":2}})"),
       false},
      {client_frame(R"({"jsonrpc":"2.0","id":1,"method":"script.stop","params":{"wait":true}})"),
       true},
      // Inside a batch, among other calls; a batch over the API's cap is not taken, so its
      // stop stops nothing.
      {client_frame(R"([{"jsonrpc":"2.0","id":1,"method":"host.info"},)"
                    R"({"jsonrpc":"2.0","id":2,"method":"script.stop"}])"),
       true},
      {client_frame(R"([{"jsonrpc":"2.0","id":1,"method":"host.info"}])"), false},
      {client_frame("[" + QByteArray(R"({"jsonrpc":"2.0","method":"host.info"},)").repeated(32) +
                    R"({"jsonrpc":"2.0","id":2,"method":"script.stop"}])"),
       false},
      {QByteArray(), false},
      // Stopping everything stops the script as well, by the same rules.
      {client_frame(R"({"jsonrpc":"2.0","id":3,"method":"robot.stopAll"})"), true},
      {client_frame(move) +
           client_frame(R"({"jsonrpc":"2.0","id":3,"method":"robot.stopAll","params":{}})"),
       true},
      {client_frame(R"({"jsonrpc":"2.0","id":3,"method":"robot.stopAll","params":{"x":1}})"),
       false},
      {client_frame(R"({"jsonrpc":"2.0","id":3,"method":"robot.stopall"})"), false},
      // A stop of the longest message looked into, and one a byte longer, stepped over.
      {client_frame(stop + QByteArray(4096 - stop.size(), ' ')), true},
      {client_frame(stop + QByteArray(4097 - stop.size(), ' ')), false},
      {client_frame(stop + QByteArray(4097 - stop.size(), ' ')) + client_frame(stop), true},
      // A frame without a mask is no client's: the look ends there.
      {QByteArray("\x81\x00", 2) + QByteArray(4, 'x') + client_frame(stop), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(frames_hold_stop(cases[i].bytes), cases[i].found) << "case " << i;
}

TEST(StopPeekTest, CountsTheWholeTextMessagesWaiting) {
  const QByteArray call = R"({"jsonrpc":"2.0","id":8,"method":"channel.move","params":{}})";
  const QByteArray ping = client_frame("", 0x89);
  struct Case {
    QByteArray bytes;
    int messages;
  };
  const std::vector<Case> cases = {
      {QByteArray(), 0},
      {client_frame(call), 1},
      {client_frame(call) + client_frame(call) + client_frame(QByteArray(300, ' ')), 3},
      {client_frame(call) + client_frame(call).left(9), 1},  // the second not all in yet
      {client_frame(call) + ping + client_frame(call), 2},   // a ping is no message
      {client_frame(call, 0x82), 0},                         // binary
      // A text message in two fragments, a ping between them, counts once, at its end.
      {client_frame("{\"jsonrpc\"", 0x01) + ping + client_frame(":\"2.0\"}", 0x80), 1},
      {client_frame("abc", 0x02) + client_frame("def", 0x80), 0},  // a fragmented binary one
      {QByteArray("GET / HTTP/1.1\r\n") + client_frame(call), 0},  // not a frame start
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(whole_text_messages(cases[i].bytes), cases[i].messages) << "case " << i;
}

TEST(ListenAddressTest, ReadsAddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    quint16 port;
  };
  for (const Case& c : std::vector<Case>{{"8080", true, "127.0.0.1", 8080},
                                         {"0.0.0.0:9000", true, "0.0.0.0", 9000},
                                         {"[::1]:81", true, "::1", 81},
                                         {"localhost:0", true, "127.0.0.1", 0},
                                         {"*:8081", true, "*", 8081},
                                         {"192.168.1.20:8080", true, "192.168.1.20", 8080},
                                         {"65536", false, "", 0},
                                         {"robot.example:8080", false, "", 0},
                                         {"::1:8080", false, "", 0},
                                         {"[::1]8080", false, "", 0},
                                         {"", false, "", 0},
                                         {"-1", false, "", 0}}) {
    SCOPED_TRACE(c.text);
    WebOptions options;
    QString error;
    EXPECT_EQ(parse_listen_address(QString::fromLatin1(c.text), options, error), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(error.isEmpty());
      continue;
    }
    EXPECT_EQ(options.port, c.port);
    if (std::string(c.address) == "*")
      EXPECT_EQ(options.address, QHostAddress(QHostAddress::Any));
    else
      EXPECT_EQ(options.address, QHostAddress(QString::fromLatin1(c.address)));
  }
}

}  // namespace
}  // namespace tessivo::web::testing

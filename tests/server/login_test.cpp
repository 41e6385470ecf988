// Connections and login over loopback: admission, the password compare, the limits, the
// closes of either side and the host members that report on the server.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <algorithm>
#include <ostream>
#include <string>

#include "base/ControlError.h"
#include "server/LoginLimiter.h"
#include "server/ServerHarness.h"

namespace tessivo::testing {
namespace {

struct LoginRow {
  const char* name;
  const char* configured;
  const char* sent;
  bool accepted;
};

const LoginRow kLoginRows[] = {
    {"Good", "Secret", "SECRET", true},
    {"ConfiguredInAnyCase", "sEcReT", "SECRET", true},
    {"LowerCase", "Secret", "secret", false},
    {"PasswordWithRequestInOneTransmission", "Secret", "SECRETrr1-3--1500--0-ss1", false},
    {"Prefix", "Secret", "SECRE", false},
    {"Longer", "Secret", "SECRETS", false},
    {"NoPasswordConfigured", "", "SECRET", false},
};

void PrintTo(const LoginRow& row, std::ostream* os) { *os << row.name; }

class LoginTest : public ::testing::TestWithParam<LoginRow> {};

TEST_P(LoginTest, AnswersAndLeavesNoTraceOfThePassword) {
  const LoginRow& row = GetParam();
  ServerHarness h;
  h.properties.fields.Password = row.configured;
  h.listen();
  auto client = h.connect_client();
  ASSERT_TRUE(client->wait_for("sendchkpass"));
  client->send(row.sent);

  if (row.accepted) {
    ASSERT_TRUE(client->wait_for("readytogo"));
    EXPECT_EQ(client->received(), "sendchkpassreadytogo");
    EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
    EXPECT_FALSE(h.state().client_slots[0].awaiting_password);
    EXPECT_TRUE(h.events.disconnevents.empty());
  } else {
    ASSERT_TRUE(client->wait_closed());
    EXPECT_EQ(client->received(), "sendchkpassFailed Validation");
    EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
    EXPECT_FALSE(h.state().client_slots[0].in_use);
    ASSERT_EQ(h.events.disconnevents.size(), 1u);
    EXPECT_EQ(h.events.disconnevents[0], "Validation Failed from 127.0.0.1");
  }
  // The text tried is in no event and no property.
  EXPECT_TRUE(h.events.msg_arrived.empty());
  EXPECT_TRUE(h.events.rec_msgs.empty());
  EXPECT_EQ(h.properties.fields.TCP_Last_msg_Rec, "None");
  EXPECT_TRUE(h.state().last_received_text.empty());
  for (const std::string& e : h.events.disconnevents) {
    EXPECT_EQ(e.find(row.sent), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LoginTest, ::testing::ValuesIn(kLoginRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A data arrival that reads no text compares the empty text, which never matches.
TEST(LoginEmptyText, FailsWithAndWithoutAConfiguredPassword) {
  for (const char* configured : {"Secret", ""}) {
    SCOPED_TRACE(configured);
    ServerHarness h;
    h.properties.fields.Password = configured;
    h.listen();
    auto client = h.connect_client();
    ASSERT_TRUE(client->wait_for("sendchkpass"));
    h.server->on_data_arrival(0);
    ASSERT_TRUE(client->wait_closed());
    EXPECT_EQ(client->received(), "sendchkpassFailed Validation");
    EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
  }
}

// The compare runs after pending events: if the connection that sent the password ends then
// and another one takes its slot, the text read before is not the newcomer's password.
TEST(LoginWhileEventsRun, APasswordOfAnEndedConnectionDoesNotLogInItsSuccessor) {
  ServerHarness h;
  h.listen();
  auto a = h.connect_client();
  ASSERT_TRUE(a->wait_for("sendchkpass"));
  // B's connection request is held back, to be admitted while A's password waits.
  qintptr b_request = -1;
  h.server->listener().on_connection_request = [&](qintptr id) { b_request = id; };
  TestClient b(h.server->listening_port());
  ASSERT_TRUE(pump_until([&] { return b_request != -1; }));
  h.server->listener().on_connection_request = [&](qintptr id) {
    h.server->on_connection_request(id);
  };
  QTcpSocket& socket = h.server->Winsocks(0);
  QObject::disconnect(&socket, &QTcpSocket::readyRead, nullptr, nullptr);
  a->send("SECRET");
  ASSERT_TRUE(pump_until([&] { return socket.bytesAvailable() >= 6; }));
  QTimer::singleShot(0, &socket, [&] {
    socket.abort();  // reported as A's close
    h.server->on_connection_request(b_request);
  });
  h.server->on_data_arrival(0);
  ASSERT_TRUE(b.wait_for("sendchkpass"));
  pump_for(100);
  EXPECT_EQ(b.received(), "sendchkpass");
  EXPECT_TRUE(h.state().client_slots[0].active);
  EXPECT_TRUE(h.state().client_slots[0].awaiting_password);
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
  // B still logs in with a password of its own.
  b.send("SECRET");
  ASSERT_TRUE(pump_until([&] { return socket.bytesAvailable() >= 6; }));
  h.server->on_data_arrival(0);
  ASSERT_TRUE(b.wait_for("readytogo"));
  EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
}

TEST(Admission, UserLimitTwoRefusesAThirdAndReusesTheFreedSlot) {
  ServerHarness h;
  h.properties.fields.User_Limit = 2;
  h.listen();
  auto a = h.login();
  auto b = h.login();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(h.server->TCP_Active_Connections(), 2);

  TestClient c(h.server->listening_port());
  ASSERT_TRUE(c.wait_closed());
  EXPECT_EQ(c.received(), "");
  EXPECT_TRUE(h.events.disconnevents.empty());
  EXPECT_FALSE(h.state().client_slots[2].in_use);

  a->close();
  ASSERT_TRUE(pump_until([&] { return h.events.disconnevents.size() == 1; }));
  EXPECT_EQ(h.events.disconnevents[0], "User Disconnected from 127.0.0.1");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
  EXPECT_FALSE(h.state().client_slots[0].in_use);
  EXPECT_EQ(h.state().last_released_slot, 0);

  auto d = h.login();
  ASSERT_TRUE(d);
  EXPECT_TRUE(h.state().client_slots[0].in_use);
  EXPECT_EQ(h.server->TCP_Active_Connections(), 2);
  EXPECT_EQ(h.server->TCP_RemoteHost(0), "127.0.0.1");
}

TEST(Admission, TwoClientsAdmittedBeforeEitherLogsInWithUserLimitOne) {
  ServerHarness h;
  h.listen();
  auto a = h.connect_client();
  auto b = h.connect_client();
  ASSERT_TRUE(a->wait_for("sendchkpass"));
  ASSERT_TRUE(b->wait_for("sendchkpass"));
  a->send("SECRET");
  ASSERT_TRUE(a->wait_for("readytogo"));
  // The second correct password would go past the limit: its connection is closed, and the
  // event says why.
  b->send("SECRET");
  ASSERT_TRUE(b->wait_closed());
  EXPECT_EQ(b->received(), "sendchkpass");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
  ASSERT_EQ(h.events.disconnevents.size(), 1u);
  EXPECT_EQ(h.events.disconnevents[0], "User Limit Reached from 127.0.0.1");
  EXPECT_FALSE(h.state().client_slots[1].in_use);
}

TEST(Admission, AClientLoggedInAboveTheLimitIsServed) {
  ServerHarness h;
  h.properties.fields.User_Limit = 2;
  h.listen();
  auto waiting1 = h.connect_client();
  auto waiting2 = h.connect_client();
  ASSERT_TRUE(waiting1->wait_for("sendchkpass"));
  ASSERT_TRUE(waiting2->wait_for("sendchkpass"));
  auto c = h.login();  // on slot 2, above the limit
  ASSERT_TRUE(c);
  EXPECT_TRUE(h.state().client_slots[2].in_use);
  c->send("rr1-4--0--0-ss1");
  EXPECT_TRUE(c->wait_for("cr1-4--512--0-ss1", 5000)) << c->received();
}

TEST(Admission, StoredUserLimitsOutsideOneToTenActAsTheNearest) {
  for (const int16_t stored : {int16_t{0}, int16_t{-3}, int16_t{1000}}) {
    ServerHarness h;
    h.properties.fields.User_Limit = stored;
    h.listen();
    auto a = h.login();
    ASSERT_TRUE(a) << stored;  // 0 and below refused every connection before
    a->send("rr1-4--0--0-ss1");
    EXPECT_TRUE(a->wait_for("cr1-4--512--0-ss1", 3000)) << stored;
    EXPECT_EQ(h.properties.fields.User_Limit, stored);
  }
}

TEST(Admission, TenWrongLoginsLeaveEverySlotFree) {
  ServerHarness h;
  h.server->login_limiter().set_limits({100, std::chrono::seconds(60), std::chrono::seconds(30),
                                        std::chrono::seconds(600)});
  h.listen();
  for (int n = 0; n < 10; ++n) {
    auto client = h.connect_client();
    ASSERT_TRUE(client->wait_for("sendchkpass"));
    client->send("WRONG");
    ASSERT_TRUE(client->wait_closed());
    EXPECT_EQ(client->received(), "sendchkpassFailed Validation");
  }
  for (const ClientSlot& slot : h.state().client_slots) {
    EXPECT_FALSE(slot.in_use);
    EXPECT_FALSE(slot.active);
    EXPECT_TRUE(slot.awaiting_password);
  }
  EXPECT_EQ(h.server->find_free_connect(), 0);
  EXPECT_EQ(h.events.disconnevents.size(), 10u);
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
}

TEST(Admission, RepeatedWrongPasswordsRefuseTheirSourceAndNobodyElseWaits) {
  ServerHarness h;
  h.properties.fields.User_Limit = 2;
  h.listen();
  // The legitimate client logs in first; the guesser then comes from the same address, as
  // loopback is not exempt, and is limited by its failures only.
  auto good = h.login();
  ASSERT_TRUE(good);
  for (int n = 0; n < 5; ++n) {
    auto guess = h.connect_client();
    ASSERT_TRUE(guess->wait_for("sendchkpass"));
    guess->send("WRONG");
    ASSERT_TRUE(guess->wait_closed());
  }
  // The fifth failure starts a refusal, reported once.
  const std::string refusal = "Logins Refused from 127.0.0.1 for 30 s after repeated failures";
  EXPECT_EQ(std::count(h.events.disconnevents.begin(), h.events.disconnevents.end(), refusal), 1);
  const size_t events = h.events.disconnevents.size();
  // Further connections from there are closed at once, without a prompt or another event.
  for (int n = 0; n < 3; ++n) {
    TestClient refused(h.server->listening_port());
    ASSERT_TRUE(refused.wait_closed());
    EXPECT_EQ(refused.received(), "");
  }
  EXPECT_EQ(h.events.disconnevents.size(), events);
  // The client already logged in is served as before, and a wrong password no longer holds
  // the control's thread.
  good->send("rr1-4--0--0-ss1");
  EXPECT_TRUE(good->wait_for("cr1-4--512--0-ss1", 3000));
  EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
}

TEST(Admission, ASilentConnectionIsClosedAtItsLoginDeadline) {
  ServerHarness h;
  h.server->set_login_deadline_ms(300);
  h.properties.fields.User_Limit = 2;
  h.listen();
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int n = 0; n < 10; ++n) silent.push_back(h.connect_client());
  for (auto& c : silent) ASSERT_TRUE(c->wait_for("sendchkpass"));
  for (auto& c : silent) ASSERT_TRUE(c->wait_closed(3000));
  EXPECT_EQ(h.events.disconnevents.size(), 10u);
  EXPECT_EQ(h.events.disconnevents[0], "Login Timed Out from 127.0.0.1");
  // Every slot is free again for a legitimate client.
  auto good = h.login();
  ASSERT_TRUE(good);
  EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
}

// A deadline of 0 is "never": the connection waits for its password as long as it likes.
TEST(Admission, ALoginDeadlineOfZeroNeverClosesAConnection) {
  ServerHarness h;
  h.server->set_login_deadline_ms(0);
  h.listen();
  auto client = h.connect_client();
  ASSERT_TRUE(client->wait_for("sendchkpass"));
  client->send("SECRET");
  ASSERT_TRUE(client->wait_for("readytogo"));
  EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
  EXPECT_TRUE(h.events.disconnevents.empty());
}

// A good login forgets the failures counted before it: an operator who mistyped four times
// and then logged in is not refused for one later slip, and the fifth failure after the login
// starts the refusal as the fifth in a row would.
TEST(Admission, AGoodLoginForgetsTheFailuresCountedBeforeIt) {
  ServerHarness h;
  h.properties.fields.User_Limit = 2;
  h.listen();
  const std::string refusal = "Logins Refused from 127.0.0.1 for 30 s after repeated failures";
  auto refusals = [&] {
    return std::count(h.events.disconnevents.begin(), h.events.disconnevents.end(), refusal);
  };
  auto fail_once = [&] {
    auto guess = h.connect_client();
    if (!guess->wait_for("sendchkpass")) return false;
    guess->send("WRONG");
    return guess->wait_closed() && guess->received() == "sendchkpassFailed Validation";
  };
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(fail_once()) << n;
  auto good = h.login();
  ASSERT_TRUE(good);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(fail_once()) << n;
  EXPECT_EQ(refusals(), 0);
  EXPECT_FALSE(h.server->login_limiter().refused("127.0.0.1", LoginLimiter::Clock::now()));
  ASSERT_TRUE(fail_once());
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(h.server->login_limiter().refused("127.0.0.1", LoginLimiter::Clock::now()));
}

TEST(LoginLimiter, RefusalsGrowPerEpisodeUpToTheLongest) {
  LoginLimiter limiter({3, std::chrono::seconds(60), std::chrono::seconds(30),
                        std::chrono::seconds(100)});
  const auto t0 = LoginLimiter::Clock::now();
  auto fail_times = [&](int n, LoginLimiter::Clock::time_point at) {
    std::chrono::seconds last{};
    for (int k = 0; k < n; ++k) last = limiter.record_failure("10.0.0.1", at);
    return last.count();
  };
  EXPECT_EQ(fail_times(2, t0), 0);
  EXPECT_EQ(fail_times(1, t0), 30);
  EXPECT_TRUE(limiter.refused("10.0.0.1", t0 + std::chrono::seconds(29)));
  EXPECT_FALSE(limiter.refused("10.0.0.1", t0 + std::chrono::seconds(31)));
  EXPECT_FALSE(limiter.refused("10.0.0.2", t0));
  EXPECT_EQ(fail_times(3, t0 + std::chrono::seconds(40)), 60);
  EXPECT_EQ(fail_times(3, t0 + std::chrono::seconds(200)), 100);
  // Failures spread wider than the window never add up.
  const auto later = t0 + std::chrono::hours(1);
  EXPECT_EQ(fail_times(2, later), 0);
  EXPECT_EQ(limiter.record_failure("10.0.0.1", later + std::chrono::seconds(61)).count(), 0);
  limiter.record_success("10.0.0.1");
  EXPECT_EQ(fail_times(2, later + std::chrono::seconds(62)), 0);
}

// Where the window and a refusal end: a failure exactly a window after the first still adds
// up, one a moment later starts the count again; a refusal is over exactly at its end. A
// limit of 0 failures refuses nobody.
TEST(LoginLimiter, TheWindowAndTheRefusalEndWhereTheySay) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const LoginLimits limits{3, seconds(60), seconds(30), seconds(600)};
  const auto t0 = LoginLimiter::Clock::now();
  LoginLimiter at_end(limits);
  at_end.record_failure("10.0.0.1", t0);
  at_end.record_failure("10.0.0.1", t0 + seconds(30));
  EXPECT_EQ(at_end.record_failure("10.0.0.1", t0 + seconds(60)).count(), 30);
  EXPECT_TRUE(at_end.refused("10.0.0.1", t0 + seconds(90) - nanoseconds(1)));
  EXPECT_FALSE(at_end.refused("10.0.0.1", t0 + seconds(90)));

  LoginLimiter past_end(limits);
  past_end.record_failure("10.0.0.1", t0);
  past_end.record_failure("10.0.0.1", t0 + seconds(30));
  EXPECT_EQ(past_end.record_failure("10.0.0.1", t0 + seconds(60) + nanoseconds(1)).count(), 0);
  EXPECT_FALSE(past_end.refused("10.0.0.1", t0 + seconds(61)));

  LoginLimiter unlimited({0, seconds(60), seconds(30), seconds(600), 0});
  for (int n = 0; n < 100; ++n) EXPECT_EQ(unlimited.record_failure("10.0.0.1", t0).count(), 0);
  EXPECT_FALSE(unlimited.refused("10.0.0.1", t0));
}

// A refusal holds for a connection admitted before it began: the right password from there
// is refused while it lasts.
TEST(Admission, AConnectionAdmittedBeforeItsSourceWasRefusedCannotLogInMeanwhile) {
  ServerHarness h;
  h.listen();
  auto early = h.connect_client();
  ASSERT_TRUE(early->wait_for("sendchkpass"));
  for (int n = 0; n < 5; ++n) {
    auto guess = h.connect_client();
    ASSERT_TRUE(guess->wait_for("sendchkpass")) << n;
    guess->send("WRONG");
    ASSERT_TRUE(guess->wait_closed()) << n;
  }
  ASSERT_TRUE(h.server->login_limiter().refused("127.0.0.1", LoginLimiter::Clock::now()));
  early->send("SECRET");
  ASSERT_TRUE(early->wait_closed());
  EXPECT_EQ(early->received(), "sendchkpassFailed Validation");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
}

TEST(Admission, ClientClosingBeforeLoginLeavesTheCountUnchanged) {
  ServerHarness h;
  h.properties.fields.User_Limit = 2;
  h.listen();
  auto a = h.login();
  ASSERT_TRUE(a);
  auto b = h.connect_client();
  ASSERT_TRUE(b->wait_for("sendchkpass"));
  b->close();
  ASSERT_TRUE(pump_until([&] { return h.events.disconnevents.size() == 1; }));
  EXPECT_EQ(h.events.disconnevents[0], "User Disconnected from 127.0.0.1");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 1);
  EXPECT_FALSE(h.state().client_slots[1].in_use);
}

TEST(ServerLifecycle, CloseKeepsListeningAndDisconnectEndsIt) {
  ServerHarness h;
  EXPECT_EQ(h.server->IsListening(), "Not Listening");
  h.listen();
  EXPECT_EQ(h.server->IsListening(), "Listening");
  auto a = h.login();
  ASSERT_TRUE(a);
  EXPECT_TRUE(h.server->Timer1().isActive());
  EXPECT_EQ(h.server->Timer1().interval(), 50);

  h.server->TCP_Close();
  EXPECT_EQ(h.server->IsListening(), "Listening");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
  EXPECT_FALSE(h.server->Timer1().isActive());
  EXPECT_FALSE(h.state().main_timer_started);
  ASSERT_TRUE(a->wait_closed());
  EXPECT_TRUE(h.events.disconnevents.empty());  // the server's own close is no peer close

  auto b = h.login();  // admitted as usual, and the main timer starts again
  ASSERT_TRUE(b);
  EXPECT_TRUE(h.server->Timer1().isActive());

  h.server->TCP_Disconnect();
  EXPECT_EQ(h.server->IsListening(), "Not Listening");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
  ASSERT_TRUE(b->wait_closed());
  for (const ClientSlot& slot : h.state().client_slots) EXPECT_FALSE(slot.in_use);
  EXPECT_TRUE(h.server->Timer1().isActive());  // the main timer keeps running

  h.listen();
  EXPECT_EQ(h.server->IsListening(), "Listening");
  EXPECT_TRUE(h.login());
}

// TCP_Disconnect closes only the slots below User_Limit and frees them all; a client left
// connected in a higher slot that then closes is still reported, and the count it was already
// taken out of does not drop again.
TEST(ServerLifecycle, PeerCloseOfASlotFreedByDisconnectIsReported) {
  ServerHarness h;
  h.listen();
  auto a = h.connect_client();
  auto b = h.connect_client();
  ASSERT_TRUE(a->wait_for("sendchkpass"));
  ASSERT_TRUE(b->wait_for("sendchkpass"));
  a->send("SECRET");
  ASSERT_TRUE(a->wait_for("readytogo"));
  h.server->TCP_Disconnect();
  ASSERT_TRUE(a->wait_closed());
  EXPECT_EQ(h.server->TCP_RemoteHost(1), "127.0.0.1");  // slot 1 stays open
  EXPECT_FALSE(h.state().client_slots[1].in_use);

  b->close();
  ASSERT_TRUE(pump_until([&] { return !h.events.disconnevents.empty(); }));
  EXPECT_EQ(h.events.disconnevents[0], "User Disconnected from 127.0.0.1");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
  EXPECT_FALSE(h.state().client_slots[1].active);
  EXPECT_TRUE(h.state().client_slots[1].awaiting_password);
  EXPECT_EQ(h.state().last_released_slot, 1);
}

TEST(ServerLifecycle, StartTakesPasswordAndChannelLimit) {
  struct Row {
    int16_t channel_limit;
    int16_t reported;
  };
  ServerHarness h;
  h.properties.fields.Password = "pass\xe9";
  for (const Row row : {Row{0, 1}, Row{30, 24}, Row{6, 6}, Row{-5, 1}}) {
    h.properties.fields.Channel_Limit = row.channel_limit;
    h.listen();
    EXPECT_EQ(h.state().reported_channels, row.reported);
    EXPECT_EQ(h.state().stored_password, "PASS\xc9");
    h.server->TCP_Disconnect();
  }
}

TEST(ServerLifecycle, SocketErrorsReachTheCaller) {
  ServerHarness h;
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::Any, 0));
  h.properties.fields.TCP_Port = other.serverPort();
  EXPECT_THROW(h.server->TCP_Listen(), ControlError);
  EXPECT_EQ(h.server->IsListening(), "Not Listening");

  h.properties.fields.TCP_Port = 70000;
  EXPECT_THROW(h.server->TCP_Listen(), ControlError);

  h.properties.fields.TCP_Port = 0;
  h.server->TCP_Listen();
  EXPECT_THROW(h.server->TCP_Listen(), ControlError);  // already listening
}

TEST(HostMembers, ReportOnTheServer) {
  ServerHarness h;
  EXPECT_EQ(h.server->TCP_RemoteHost(3), "No Connection");
  EXPECT_THROW(h.server->TCP_RemoteHost(10), ControlError);
  EXPECT_THROW(h.server->TCP_RemoteHost(-1), ControlError);
  EXPECT_EQ(h.server->TCP_Port_Value(0), 0);
  EXPECT_EQ(h.server->TCP_Port_Value(20), 0);
  EXPECT_THROW(h.server->TCP_Port_Value(21), ControlError);
  EXPECT_THROW(h.server->TCP_Port_Value(-1), ControlError);
  EXPECT_THROW(h.server->disconnect_user(10, ""), ControlError);
  EXPECT_THROW(h.server->winssend1(-1, "x"), ControlError);

  struct Row {
    int16_t val, limit, expected;
  };
  for (const Row r :
       {Row{5, 10, 5}, Row{50, 10, 10}, Row{0, 10, 1}, Row{-3, 10, 1}, Row{3, 2, 2}}) {
    EXPECT_EQ(Server::userboundary(r.val, r.limit), r.expected) << r.val << " " << r.limit;
  }

  h.state().client_slots[0].in_use = true;
  h.state().client_slots[1].in_use = true;
  EXPECT_EQ(h.server->find_free_connect(), 2);
  for (ClientSlot& slot : h.state().client_slots) slot.in_use = true;
  EXPECT_EQ(h.server->find_free_connect(), -1);
  h.server->init_free_connect();
  EXPECT_EQ(h.server->find_free_connect(), 0);
}

TEST(HostMembers, DisconnectUserReportsAndFreesTheSlot) {
  ServerHarness h;
  h.listen();
  auto a = h.login();
  ASSERT_TRUE(a);
  h.server->disconnect_user(0, " by host");
  ASSERT_TRUE(a->wait_closed());
  ASSERT_EQ(h.events.disconnevents.size(), 1u);
  EXPECT_EQ(h.events.disconnevents[0], "Validation Failed from 127.0.0.1 by host");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
  EXPECT_FALSE(h.state().client_slots[0].in_use);
  EXPECT_EQ(h.server->TCP_RemoteHost(0), "No Connection");
}

TEST(Sending, ToAClosedSlotCountsTheConnectionAsLost) {
  ServerHarness h;
  h.listen();
  auto a = h.login();
  ASSERT_TRUE(a);
  // The socket goes away under the slot without its close being reported.
  QObject::disconnect(&h.server->Winsocks(0), &QTcpSocket::disconnected, nullptr, nullptr);
  h.server->Winsocks(0).abort();
  h.server->winssend1(0, "cr1-1--2--0-ss1");
  EXPECT_EQ(h.server->TCP_Active_Connections(), 0);
  EXPECT_FALSE(h.state().client_slots[0].active);
  EXPECT_TRUE(h.state().client_slots[0].awaiting_password);
  EXPECT_TRUE(h.state().client_slots[0].in_use);  // until its close is reported
  EXPECT_EQ(h.state().last_released_slot, 0);
}

TEST(Sending, Timer2ClosesTheLastReleasedSlotAndStopsItself) {
  ServerHarness h;
  EXPECT_FALSE(h.server->Timer2().isActive());  // nothing starts it
  EXPECT_EQ(h.server->Timer2().interval(), 1000);
  h.listen();
  auto a = h.login();
  ASSERT_TRUE(a);
  h.state().last_released_slot = 0;
  h.server->Timer2().start();
  h.server->Timer2_Timer();
  EXPECT_FALSE(h.server->Timer2().isActive());
  ASSERT_TRUE(a->wait_closed());
  EXPECT_EQ(h.server->TCP_RemoteHost(0), "No Connection");
}

}  // namespace
}  // namespace tessivo::testing

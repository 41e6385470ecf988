// The login limiter's table and its sources on a fake clock (time points chosen by the test),
// and the attacks it answers on loopback: silent connections from one address, silent
// connections reopened at once, connect-and-close floods while a client works, and a process
// out of file descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/LoginLimiter.h"
#include "server/ServerHarness.h"
#include "support/DescriptorsUsedUp.h"
#include "support/Sanitizers.h"

namespace tessivo::testing {
namespace {

using std::chrono::seconds;
using Failure = LoginLimiter::Failure;
const LoginLimiter::Clock::time_point t0{std::chrono::hours(1000)};

std::string v4(int n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

// --- the table -------------------------------------------------------------------------------

TEST(LoginLimiterSources, AddressesCountUnderTheirSource) {
  struct Row {
    const char* address;
    const char* source;
  };
  const Row rows[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"web panel", "web panel"},
      {"", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(LoginLimiter::source_key(row.address), row.source) << row.address;
}

TEST(LoginLimiterSources, AllAddressesOfASlash64ShareTheirTriesAndMappedIPv4IsIPv4) {
  LoginLimiter limiter;
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(limiter.record_failure("2001:db8:1:2::" + std::to_string(n), t0).count(), 0);
  EXPECT_EQ(limiter.record_failure("2001:db8:1:2:abcd::5", t0).count(), 30);
  EXPECT_TRUE(limiter.refused("2001:db8:1:2:9999::1", t0));
  EXPECT_FALSE(limiter.refused("2001:db8:1:3::1", t0));
  EXPECT_EQ(limiter.size(), 1u);

  for (int n = 0; n < 4; ++n) limiter.record_failure("::ffff:192.0.2.7", t0);
  EXPECT_EQ(limiter.record_failure("192.0.2.7", t0).count(), 30);
  EXPECT_TRUE(limiter.refused("::ffff:192.0.2.7", t0));
}

TEST(LoginLimiterTable, NeverPassesItsCapAndKeepsRefusedSourcesWhileOthersComeAndGo) {
  LoginLimits limits;
  limits.max_sources = 64;
  limits.global_failures = 0;  // the cap alone
  limits.first_refusal = seconds(1000);
  limits.longest_refusal = seconds(1000);
  LoginLimiter limiter(limits);
  // Eight sources refused, then a stream of others, each failing once.
  for (int s = 0; s < 8; ++s)
    for (int k = 0; k < 5; ++k) limiter.record_failure("192.0.2." + std::to_string(s), t0);
  for (int n = 0; n < 20000; ++n) {
    limiter.record_failure(v4(n), t0 + std::chrono::milliseconds(n));
    ASSERT_LE(limiter.size(), limits.max_sources) << "after " << n;
  }
  const auto later = t0 + seconds(25);
  for (int s = 0; s < 8; ++s)
    EXPECT_TRUE(limiter.refused("192.0.2." + std::to_string(s), later)) << s;

  // A table full of refused sources makes room with the oldest of them.
  LoginLimiter full(limits);
  for (int n = 0; n < 200; ++n)
    for (int k = 0; k < 5; ++k) full.record_failure(v4(n), t0 + seconds(n));
  EXPECT_EQ(full.size(), limits.max_sources);
  EXPECT_FALSE(full.refused(v4(0), t0 + seconds(200)));
  EXPECT_TRUE(full.refused(v4(199), t0 + seconds(200)));
}

TEST(LoginLimiterTable, ThousandsOfSlash64AddressesAreOneSource) {
  // The red-team's flood: 60,000 failures from distinct addresses of one /64.
  LoginLimiter limiter;
  char address[64];
  for (int n = 0; n < 60000; ++n) {
    std::snprintf(address, sizeof address, "2001:db8:7:7:%x:%x::1", n >> 8, n & 255);
    limiter.record_failure(address, t0 + std::chrono::milliseconds(n));
  }
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_TRUE(limiter.refused("2001:db8:7:7::42", t0 + seconds(60)));
}

TEST(LoginLimiterTable, StaleSourcesAreForgottenAsNewOnesCome) {
  LoginLimiter limiter;
  for (int n = 0; n < 100; ++n) limiter.record_failure(v4(n), t0);
  for (int n = 0; n < 100; ++n) limiter.record_failure(v4(1000 + n), t0 + std::chrono::hours(25));
  EXPECT_EQ(limiter.size(), 100u);
}

TEST(LoginLimiterWeights, ASilentConnectionWeighsAThirdOfAWrongPassword) {
  struct Row {
    int wrong;
    int silent;
    bool refused;
  };
  const Row rows[] = {{0, 14, false}, {0, 15, true}, {4, 2, false}, {4, 3, true}, {5, 0, true}};
  for (const Row& row : rows) {
    LoginLimiter limiter;
    for (int k = 0; k < row.silent; ++k) limiter.record_failure("10.1.1.1", t0, Failure::Silent);
    for (int k = 0; k < row.wrong; ++k) limiter.record_failure("10.1.1.1", t0);
    EXPECT_EQ(limiter.refused("10.1.1.1", t0), row.refused)
        << row.wrong << " wrong, " << row.silent << " silent";
  }
}

TEST(LoginLimiterGlobal, ASpreadGuessSlowsEachFurtherSourceAndIsToldOnce) {
  LoginLimiter limiter;
  const LoginLimits& limits = limiter.limits();
  // Every failure from its own source: none ever reaches its own five.
  for (int n = 0; n < limits.global_failures; ++n) limiter.record_failure(v4(n), t0);
  EXPECT_FALSE(limiter.refused(v4(0), t0));
  // Exactly at the figure is not beyond it.
  EXPECT_FALSE(limiter.refused(v4(limits.global_failures - 1), t0));
  EXPECT_FALSE(limiter.take_global_episode());
  EXPECT_EQ(limiter.recent_failures(t0), limits.global_failures);
  for (int n = limits.global_failures; n < limits.global_failures + 20; ++n) {
    limiter.record_failure(v4(n), t0 + seconds(1));
    EXPECT_TRUE(limiter.refused(v4(n), t0 + seconds(1))) << n;
    EXPECT_FALSE(limiter.refused(v4(n), t0 + seconds(1) + limits.global_refusal)) << n;
  }
  EXPECT_TRUE(limiter.take_global_episode());
  EXPECT_FALSE(limiter.take_global_episode());
  // Further failures while the rate stays high are the same episode: not told again.
  limiter.record_failure(v4(500), t0 + seconds(1));
  EXPECT_FALSE(limiter.take_global_episode());
  // A minute later the rate is gone, and a failure refuses nobody.
  const auto later = t0 + seconds(62);
  EXPECT_EQ(limiter.recent_failures(later), 0);
  limiter.record_failure("10.200.0.1", later);
  EXPECT_FALSE(limiter.refused("10.200.0.1", later));
  // A figure of 0 holds nobody back.
  {
    LoginLimiter unlimited({5, seconds(60), seconds(30), seconds(600), 0});
    for (int n = 0; n < 200; ++n) unlimited.record_failure(v4(n), t0);
    EXPECT_FALSE(unlimited.refused(v4(199), t0));
  }
}

// --- attacks on loopback ---------------------------------------------------------------------

// A blocking connection from [source] (an address of 127.0.0.0/8) that says nothing.
class RawClient {
 public:
  explicit RawClient(const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connect_to(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // What arrived until now, and whether the server closed.
  bool closed() {
    char buffer[256];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  const std::string& received() const { return received_; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A close with a reset: the flooder's own ports are free again at once.
  void abort() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// A logged-in client (from 127.0.0.1) that reads the sensor [reads] times; each must be
// answered.
void expect_reads_answered(TestClient& client, int reads) {
  for (int n = 0; n < reads; ++n) {
    client.send("rr1-4--0--0-ss1");
    ASSERT_TRUE(client.wait_for("cr1-4--512--0-ss1", 10000)) << "read " << n;
    client.take();
  }
}

TEST(Attacks, SilentConnectionsFromOneAddressGiveWayToAnotherAddress) {
  ServerHarness h;
  h.listen();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int n = 0; n < kClientSlots; ++n) {
    silent.push_back(std::make_unique<RawClient>("127.0.0.2"));
    ASSERT_TRUE(silent.back()->connect_to(h.server->listening_port()));
  }
  ASSERT_TRUE(pump_until([&] {
    return std::all_of(h.state().client_slots.begin(), h.state().client_slots.end(),
                       [](const ClientSlot& s) { return s.in_use; });
  }));
  // Every slot is taken, and the new address gets one of them all the same.
  auto good = h.login();
  ASSERT_TRUE(good);
  expect_reads_answered(*good, 2);
  // Its own share stays: the flooding address keeps at least two.
  int kept = 0;
  for (auto& c : silent) kept += c->closed() ? 0 : 1;
  EXPECT_GE(kept, Server::kUnservedPerSource);
}

// With every slot taken, a source that holds exactly its share of connections before their
// login gets no further slot, while a source with none gets one from the source beyond it.
TEST(Attacks, ASourceAtItsShareOfUnservedConnectionsTakesNoSlotFromAnother) {
  ServerHarness h;
  h.listen();
  std::vector<std::unique_ptr<RawClient>> flood, share;
  const auto slots_in_use = [&](int n) {
    return pump_until([&] {
      return std::count_if(h.state().client_slots.begin(), h.state().client_slots.end(),
                           [](const ClientSlot& s) { return s.in_use; }) == n;
    });
  };
  for (int n = 0; n < kClientSlots - Server::kUnservedPerSource; ++n) {
    flood.push_back(std::make_unique<RawClient>("127.0.0.2"));
    ASSERT_TRUE(flood.back()->connect_to(h.server->listening_port()));
  }
  ASSERT_TRUE(slots_in_use(kClientSlots - Server::kUnservedPerSource));
  for (int n = 0; n < Server::kUnservedPerSource; ++n) {
    share.push_back(std::make_unique<RawClient>("127.0.0.5"));
    ASSERT_TRUE(share.back()->connect_to(h.server->listening_port()));
  }
  ASSERT_TRUE(slots_in_use(kClientSlots));
  RawClient one_more("127.0.0.5");
  ASSERT_TRUE(one_more.connect_to(h.server->listening_port()));
  ASSERT_TRUE(pump_until([&] { return one_more.closed(); }));
  EXPECT_EQ(one_more.received(), "");
  RawClient newcomer("127.0.0.6");
  ASSERT_TRUE(newcomer.connect_to(h.server->listening_port()));
  ASSERT_TRUE(pump_until([&] {
    newcomer.closed();
    return newcomer.received() == "sendchkpass";
  }));
  for (auto& c : share) EXPECT_FALSE(c->closed());
  int kept = 0;
  for (auto& c : flood) kept += c->closed() ? 0 : 1;
  EXPECT_EQ(kept, kClientSlots - Server::kUnservedPerSource - 1);
}

// A guess spread over many addresses, each failing once: beyond the figure for all sources
// the host is told once, and each further source is held back while the first ones are not.
TEST(Attacks, ASpreadGuessIsToldOnceAndHoldsBackEachFurtherSource) {
  ServerHarness h;
  h.server->login_limiter().set_limits(
      {5, std::chrono::seconds(60), std::chrono::seconds(30), std::chrono::seconds(600), 3,
       std::chrono::seconds(10)});
  h.listen();
  const int sources = 6;
  for (int n = 1; n <= sources; ++n) {
    const std::string address = "127.0.1." + std::to_string(n);
    RawClient guess(address.c_str());
    ASSERT_TRUE(guess.connect_to(h.server->listening_port())) << address;
    ASSERT_TRUE(pump_until([&] {
      guess.closed();
      return guess.received() == "sendchkpass";
    })) << address;
    ASSERT_TRUE(guess.send("WRONG"));
    ASSERT_TRUE(pump_until([&] { return guess.closed(); })) << address;
  }
  const std::string told =
      "Logins Slowed for all sources after more than 3 failures within a minute: each further "
      "failure refuses its source for 10 s";
  EXPECT_EQ(std::count(h.events.disconnevents.begin(), h.events.disconnevents.end(), told), 1);
  const auto now = LoginLimiter::Clock::now();
  for (int n = 1; n <= sources; ++n)
    EXPECT_EQ(h.server->login_limiter().refused("127.0.1." + std::to_string(n), now), n > 3) << n;
}

TEST(Attacks, SilentConnectionsReopenedAtOnceEndInARefusalOfTheirAddress) {
  ServerHarness h;
  h.server->set_login_deadline_ms(50);
  h.properties.fields.User_Limit = 2;
  h.listen();
  const std::string refusal = "Logins Refused from 127.0.0.3 for 30 s after repeated failures";
  // Each expiry weighs a third of a wrong password: the fifteenth refuses the address.
  for (int n = 0; n < 15; ++n) {
    RawClient silent("127.0.0.3");
    ASSERT_TRUE(silent.connect_to(h.server->listening_port()));
    ASSERT_TRUE(pump_until([&] { return silent.closed(); }, 5000)) << n;
    EXPECT_EQ(silent.received(), "sendchkpass") << n;
  }
  EXPECT_EQ(std::count(h.events.disconnevents.begin(), h.events.disconnevents.end(), refusal), 1);
  RawClient refused("127.0.0.3");
  ASSERT_TRUE(refused.connect_to(h.server->listening_port()));
  ASSERT_TRUE(pump_until([&] { return refused.closed(); }));
  EXPECT_EQ(refused.received(), "");
  // Everybody else logs in as before.
  auto good = h.login();
  ASSERT_TRUE(good);
}

// Connect-and-close flooders from 127.0.0.4, on threads of their own, until told to stop.
class Flooders {
 public:
  Flooders(uint16_t port, int count) {
    for (int n = 0; n < count; ++n)
      threads_.emplace_back([this, port] {
        while (!stop_) {
          RawClient c("127.0.0.4");
          if (c.connect_to(port)) ++connections_;
          c.abort();
        }
      });
  }
  ~Flooders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int connections() const { return connections_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

TEST(Attacks, ConnectAndCloseFloodersHoldUpNeitherALoginNorTheReadsAfterIt) {
  for (const TimingMode timing : {TimingMode::Compatible, TimingMode::Fast}) {
    SCOPED_TRACE(timing == TimingMode::Fast ? "fast" : "compatible");
    ServerHarness h;
    h.state().timing = timing;
    h.listen();
    Flooders flood(h.server->listening_port(), 8);
    ASSERT_TRUE(pump_until([&] { return flood.connections() > 100; }, 20000));
    auto good = h.login();
    ASSERT_TRUE(good);
    expect_reads_answered(*good, 7);
  }
}

TEST(Attacks, OutOfDescriptorsTheServerSaysSoOnceAndAcceptsAgainWhenSomeAreFree) {
  if (kSanitized) GTEST_SKIP() << kNeedsDescriptorsOfItsOwn;
  ServerHarness h;
  h.listen();
  // The clients' sockets exist before the descriptors run out; connecting takes none.
  std::vector<std::unique_ptr<RawClient>> turned_away;
  for (int n = 0; n < 5; ++n) turned_away.push_back(std::make_unique<RawClient>("127.0.0.5"));
  {
    DescriptorsUsedUp exhausted;
    ASSERT_TRUE(exhausted.used_up());
    for (auto& c : turned_away) ASSERT_TRUE(c->connect_to(h.server->listening_port()));
    // Each is taken and closed, so the queue moves on.
    for (auto& c : turned_away) ASSERT_TRUE(pump_until([&] { return c->closed(); }, 5000));
    for (auto& c : turned_away) EXPECT_EQ(c->received(), "");
  }
  const std::string told =
      "Connections Refused: no file descriptor free; each new connection is closed until "
      "descriptors are free again";
  EXPECT_EQ(std::count(h.events.disconnevents.begin(), h.events.disconnevents.end(), told), 1);
  auto good = h.login();
  ASSERT_TRUE(good);
  expect_reads_answered(*good, 1);
}

}  // namespace
}  // namespace tessivo::testing

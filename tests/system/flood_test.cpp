// The real host under the floods its login answers, on loopback: connect-and-close flooders
// while a client logs in and reads, and a host that runs out of file descriptors (a low
// RLIMIT_NOFILE set in the child) and must take connections again once the flood is gone.
// The times are recorded as the test's properties; what is checked is that everything is
// answered, within bounds far above them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/Sanitizers.h"
#include "system_support.h"

namespace tessivo::system_test {
namespace {

// A connection from [source], an address of 127.0.0.0/8.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_hard(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int open_descriptors(qint64 pid) {
  return static_cast<int>(QDir(QString("/proc/%1/fd").arg(pid))
                              .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                              .size());
}

TEST(HostFloods, ConnectAndCloseFloodersHoldUpNeitherALoginNorItsReads) {
  HostRun host;
  ASSERT_TRUE(host.valid());
  ASSERT_TRUE(host.configure(base_config(1)));
  const int port = host.start();
  ASSERT_GT(port, 0) << host.errors().constData();

  std::atomic<bool> stop{false};
  std::atomic<int> flooded{0};
  std::vector<std::thread> flooders;
  for (int n = 0; n < 8; ++n)
    flooders.emplace_back([&] {
      while (!stop) {
        const int fd = connect_from("127.0.0.2", port);
        if (fd >= 0) {
          ++flooded;
          close_hard(fd);
        }
      }
    });
  const auto flood_started = Clock::now();
  while (flooded < 200 && ms_since(flood_started) < 20000) QThread::msleep(5);

  Client client;
  const auto login_start = Clock::now();
  const bool logged_in = client.login(port);
  const double login_ms = ms_since(login_start);
  std::vector<double> reads;
  if (logged_in) {
    for (int n = 0; n < 7; ++n) {
      const auto start = Clock::now();
      if (!client.send(read_request(4)) || client.read_reply(10000).isEmpty()) break;
      reads.push_back(ms_since(start));
    }
  }
  stop = true;
  for (auto& t : flooders) t.join();

  RecordProperty("flood_connections", flooded.load());
  RecordProperty("login_ms", std::to_string(login_ms));
  std::string times;
  for (double ms : reads) times += std::to_string(static_cast<int>(ms)) + " ";
  RecordProperty("read_ms", times);
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(reads.size(), 7u) << "reads answered in ms: " << times;
  EXPECT_TRUE(host.running());
}

TEST(HostFloods, OutOfDescriptorsTheHostSaysSoOnceAndAcceptsAgainAfterTheFlood) {
  if (tessivo::testing::kSanitized) GTEST_SKIP() << tessivo::testing::kNeedsDescriptorsOfItsOwn;
  // The descriptors the host holds at rest, then a run with only a few more than that.
  int at_rest = 0;
  {
    HostRun probe;
    ASSERT_TRUE(probe.configure(base_config(2)));
    ASSERT_GT(probe.start(), 0) << probe.errors().constData();
    at_rest = open_descriptors(probe.pid());
  }
  ASSERT_GT(at_rest, 0);
  const rlim_t limit = static_cast<rlim_t>(at_rest + 4);

  HostRun host;
  ASSERT_TRUE(host.configure(base_config(2)));
  host.process().setChildProcessModifier([limit] {
    const rlimit low{limit, limit};
    ::setrlimit(RLIMIT_NOFILE, &low);
  });
  const int port = host.start();
  ASSERT_GT(port, 0) << host.errors().constData();

  // A client logged in before the flood is served through it.
  Client served;
  ASSERT_TRUE(served.login(port));

  // Silent connections take every descriptor left, and more wait in the listen queue.
  std::vector<int> flood;
  for (int n = 0; n < 20; ++n) {
    const int fd = connect_from("127.0.0.2", port);
    if (fd >= 0) flood.push_back(fd);
  }
  const QByteArray told =
      "Connections Refused: no file descriptor free; each new connection is closed until "
      "descriptors are free again";
  ASSERT_TRUE(host.wait_for_output(told, 20000)) << host.output().constData();
  ASSERT_TRUE(served.send(read_request(4)));
  EXPECT_FALSE(served.read_reply(10000).isEmpty());

  // The attacker leaves; a newcomer is taken again.
  for (int fd : flood) ::close(fd);
  const auto left = Clock::now();
  int newcomer = -1;
  QByteArray prompt;
  while (ms_since(left) < 20000) {
    newcomer = connect_from("127.0.0.3", port);
    if (newcomer < 0) break;
    pollfd p{newcomer, POLLIN, 0};
    char buffer[64];
    if (::poll(&p, 1, 2000) > 0) {
      const ssize_t n = ::recv(newcomer, buffer, sizeof buffer, 0);
      if (n > 0) {
        prompt = QByteArray(buffer, static_cast<int>(n));
        break;
      }
    }
    ::close(newcomer);
    newcomer = -1;
  }
  const double accept_again_ms = ms_since(left);
  RecordProperty("descriptor_limit", static_cast<int>(limit));
  RecordProperty("accept_again_ms", std::to_string(accept_again_ms));
  EXPECT_EQ(prompt, kLoginPrompt);
  if (newcomer >= 0) ::close(newcomer);
  EXPECT_EQ(host.count_in_output(told), 1);
  EXPECT_TRUE(host.running());
}

}  // namespace
}  // namespace tessivo::system_test

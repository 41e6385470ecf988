// Clients that keep several requests in flight against the real host in fast timing, on the
// emulator as a separate program: the host answers every request once, in each client's order,
// however many clients press it at once and however far ahead each one sends, and it serves
// the clients in turn, one request of each per round.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/EventLoopWait.h"
#include "system/system_support.h"
#include "system/web_client.h"

namespace tessivo::system_test {
namespace {

// The channel a data reply "cr1-CH--VALUE--...-ss1" names, or -1.
int reply_channel(const QByteArray& reply) {
  if (!reply.startsWith("cr1-")) return -1;
  bool ok = false;
  const int channel = reply.mid(4, reply.indexOf('-', 4) - 4).toInt(&ok);
  return ok ? channel : -1;
}

// Closes [clients] and waits until the host has logged every client out, so that the next
// case's logins find their slots free (User_Limit counts a slot until its close is served).
void close_all(std::vector<std::unique_ptr<Client>>& clients, HostRun& host) {
  clients.clear();
  ASSERT_TRUE(tessivo::testing::run_until(
      [&] {
        return host.count_in_output("Client logged out from") ==
               host.count_in_output("Client logged in from");
      },
      20000))
      << host.output().constData();
}

// The lines of the emulator's frame log, one frame each.
std::vector<std::string> sim_log_lines(const QString& path) {
  std::vector<std::string> lines;
  for (const QByteArray& line : read_file(path).split('\n'))
    if (!line.isEmpty()) lines.push_back(line.toStdString());
  return lines;
}

TEST(PipelinedClients, EveryRequestIsAnsweredOnceAndInOrderForOneTwoAndTenClients) {
  SimProcess sim;
  ASSERT_TRUE(sim.start({}));
  HostRun host;
  ASSERT_TRUE(host.configure(
      "[RobotControl]\nTCP_Port=0\nUser_Limit=10\nChannel_Limit=6\n[Host]\nTiming=fast\n"));
  const int port = host.start({"--serial-device", sim.path()});
  ASSERT_GT(port, 0) << host.output().constData() << host.errors().constData();

  struct Case {
    int clients;
    int in_flight;
  };
  const Case cases[] = {{1, 1}, {1, 4}, {2, 1}, {2, 4}, {10, 1}, {10, 4}};
  constexpr int kRequests = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clients) + " clients, " + std::to_string(c.in_flight) +
                 " in flight");
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < c.clients; ++k) {
      clients.push_back(std::make_unique<Client>());
      ASSERT_TRUE(clients.back()->login(port)) << host.output().constData();
    }
    // Request j of client k reads channel (k + j) % 6, so each reply tells which it answers.
    std::vector<std::vector<int>> answered(static_cast<std::size_t>(c.clients));
    std::vector<std::thread> threads;
    for (int k = 0; k < c.clients; ++k) {
      threads.emplace_back([&, k] {
        Client& client = *clients[static_cast<std::size_t>(k)];
        std::vector<int>& got = answered[static_cast<std::size_t>(k)];
        int sent = 0;
        while (static_cast<int>(got.size()) < kRequests) {
          while (sent < kRequests && sent - static_cast<int>(got.size()) < c.in_flight) {
            if (!client.send(read_request((k + sent) % 6))) return;
            ++sent;
          }
          const QByteArray reply = client.read_reply(20000);
          if (reply.isEmpty()) return;
          got.push_back(reply_channel(reply));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < c.clients; ++k) {
      std::vector<int> expected;
      for (int j = 0; j < kRequests; ++j) expected.push_back((k + j) % 6);
      EXPECT_EQ(answered[static_cast<std::size_t>(k)], expected) << "client " << k;
      // Nothing more was owed: the next thing to come is the reply to a settings request.
      Client& client = *clients[static_cast<std::size_t>(k)];
      ASSERT_TRUE(client.send(settings_request()));
      EXPECT_TRUE(client.read_reply(20000).startsWith("sr1-")) << "client " << k;
    }
    close_all(clients, host);
  }
}

// The bytes of a loopback connection the system still holds: sent and not yet acknowledged
// (tx) and received and not yet read by the program (rx), from /proc/net/tcp and tcp6; both
// -1 when no established connection from [local_port] to [remote_port] is listed.
struct Queued {
  long tx = -1;
  long rx = -1;
};

Queued queued(int local_port, int remote_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto port_of = [](const std::string& address) {
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
      };
      if (state != "01" || port_of(local) != local_port || port_of(remote) != remote_port)
        continue;
      const size_t colon = queues.find(':');
      return {std::stol(queues.substr(0, colon), nullptr, 16),
              std::stol(queues.substr(colon + 1), nullptr, 16)};
    }
  }
  return {};
}

int local_port(const Client& client) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

// The wire channel of a Get Position frame as the emulator logs it ("AA 0C 10 03"), or -1.
int position_read_channel(const std::string& frame) {
  if (frame.size() != 11 || frame.compare(0, 9, "AA 0C 10 ") != 0) return -1;
  return std::stoi(frame.substr(9), nullptr, 16);
}

// Every client's requests wait in the host before serving starts: a panel's script.run holds
// the control in a D while the TCP clients send all their reads (the host takes their text in
// during the D and serves none of it), and the panel's script.stop lets serving start only
// once the system shows every byte sent and read by the host. Client k reads channel k, so
// the frames on the emulator's line tell whose request each was. Over the stretch in which
// every client still has reads waiting, each round serves one request of each client: no
// client is ever more than one request ahead of another, and each client's share is within
// 20 % of the mean.
TEST(PipelinedClients, WaitingClientsAreServedOneRequestEachPerRound) {
  HostRun host;
  ASSERT_TRUE(host.valid());
  const QString frames = host.path("frames.log");
  SimProcess sim;
  ASSERT_TRUE(sim.start({"--log", frames}));
  ASSERT_TRUE(write_file(host.path("hold.ext"), "D 32767;\r\nD 32767;\r\nE\r\n"));
  ASSERT_TRUE(host.configure("[RobotControl]\nEnable_Events=true\nTCP_Port=0\nUser_Limit=10\n"
                             "[Host]\nTiming=fast\n"));
  const int port = host.start({"--serial-device", sim.path(), "--web", "127.0.0.1:0"});
  ASSERT_GT(port, 0) << host.output().constData() << host.errors().constData();
  const QByteArray marker = "Web panel on http://127.0.0.1:";
  ASSERT_TRUE(host.wait_for_output(marker));
  const QByteArray out = host.output();
  const int web_port = out.mid(out.indexOf(marker) + marker.size()).split('/').first().toInt();
  WebClient panel;
  ASSERT_TRUE(panel.login(web_port, kPassword));

  constexpr int kReads = 16;
  for (const int n : {2, 10}) {
    SCOPED_TRACE(std::to_string(n) + " clients");
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < n; ++k) {
      clients.push_back(std::make_unique<Client>());
      ASSERT_TRUE(clients.back()->login(port)) << host.output().constData();
    }
    const size_t frames_before = sim_log_lines(frames).size();
    const int started = host.count_in_output("Script hold.ext started");
    const int run = panel.next_id();
    ASSERT_TRUE(panel.send_call(run, "script.run", R"({"name":"hold.ext"})"));
    ASSERT_TRUE(tessivo::testing::run_until(
        [&] { return host.count_in_output("Script hold.ext started") > started; }, 20000))
        << host.output().constData();
    for (int k = 0; k < n; ++k) {
      QByteArray reads;
      for (int j = 0; j < kReads; ++j) reads += read_request(k);
      ASSERT_TRUE(clients[static_cast<size_t>(k)]->send(reads));
    }
    // Every byte acknowledged by the host's side and taken from its socket.
    ASSERT_TRUE(tessivo::testing::run_until(
        [&] {
          return std::all_of(clients.begin(), clients.end(), [&](const auto& c) {
            const int mine = local_port(*c);
            return queued(mine, port).tx == 0 && queued(port, mine).rx == 0;
          });
        },
        20000));
    const int stop = panel.next_id();
    ASSERT_TRUE(panel.send_call(stop, "script.stop"));
    EXPECT_TRUE(panel.answer(stop, 20000).contains(R"("stopping":true)"));
    EXPECT_TRUE(panel.answer(run, 20000).contains(R"("outcome":"stopped")"));
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < kReads; ++j)
        ASSERT_EQ(reply_channel(clients[static_cast<size_t>(k)]->read_reply(20000)), k)
            << "client " << k << ", read " << j;

    // Whose read each frame on the line was, in the line's order.
    std::vector<int> order;
    const std::vector<std::string> logged = sim_log_lines(frames);
    for (size_t i = frames_before; i < logged.size(); ++i) {
      const int channel = position_read_channel(logged[i]);
      if (channel >= 0 && channel < n) order.push_back(channel);
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(n * kReads));
    std::vector<int> served(static_cast<size_t>(n), 0);
    size_t stretch = 0;
    for (const int k : order) {
      if (*std::max_element(served.begin(), served.end()) == kReads)
        break;  // a client has nothing left waiting
      ++served[static_cast<size_t>(k)];
      ++stretch;
      const auto [fewest, most] = std::minmax_element(served.begin(), served.end());
      ASSERT_LE(*most - *fewest, 1) << "after " << stretch << " frames, client "
                                    << (most - served.begin()) << " had " << *most
                                    << " reads served and client " << (fewest - served.begin())
                                    << " " << *fewest;
    }
    const double mean = static_cast<double>(stretch) / n;
    for (int k = 0; k < n; ++k)
      EXPECT_LE(std::abs(served[static_cast<size_t>(k)] - mean), 0.2 * mean) << "client " << k;
    close_all(clients, host);
  }
}

}  // namespace
}  // namespace tessivo::system_test

// Clients that keep several requests in flight against the real host in fast timing, on the
// emulator as a separate program: the host answers every request once, in each client's order,
// however many clients press it at once and however far ahead each one sends.
#include <gtest/gtest.h>

#include <thread>

#include "system/system_support.h"

namespace tessivo::system_test {
namespace {

// The channel a data reply "cr1-CH--VALUE--...-ss1" names, or -1.
int reply_channel(const QByteArray& reply) {
  if (!reply.startsWith("cr1-")) return -1;
  bool ok = false;
  const int channel = reply.mid(4, reply.indexOf('-', 4) - 4).toInt(&ok);
  return ok ? channel : -1;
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
  }
}

}  // namespace
}  // namespace tessivo::system_test

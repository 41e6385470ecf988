// Ten clients logged in at once, each sending moves, reads and settings requests for a
// bounded time against tessivo-host on the maestro-sim emulator. Every request must be
// carried out exactly once (counted in the emulator's frame log and in the replies), every
// reply must reach the client that asked, and the host's memory must stay flat.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "system/system_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSIVO_HAS_ASAN 1
#endif
#endif
#ifndef TESSIVO_HAS_ASAN
#define TESSIVO_HAS_ASAN 0
#endif

namespace tessivo::system_test {
namespace {

constexpr int kClients = 10;
constexpr int kDevice = 12;
constexpr int kFirstTarget = 800;  // microseconds; each move of a client is one step higher

QByteArray hex_byte(int value) {
  return QByteArray::number(value, 16).toUpper().rightJustified(2, '0');
}

// The frames the control sends for a move and for a position read, as the emulator logs them.
QByteArray set_target_frame(int channel, int target_us) {
  const int quarters = target_us * 4;
  return "AA " + hex_byte(kDevice) + " 04 " + hex_byte(channel) + " " + hex_byte(quarters & 0x7F) +
         " " + hex_byte((quarters >> 7) & 0x7F);
}
QByteArray get_position_frame(int channel) {
  return "AA " + hex_byte(kDevice) + " 10 " + hex_byte(channel);
}

struct ClientTally {
  int moves = 0;
  int reads = 0;
  int settings = 0;
  int replies = 0;
  std::vector<std::string> faults;  // wrong, missing or stray replies
};

void run_client(int channel, int port, Clock::time_point deadline, ClientTally& tally,
                std::atomic<int>& logged_in) {
  Client c;
  if (!c.login(port)) {
    tally.faults.push_back("login failed");
    return;
  }
  ++logged_in;
  while (logged_in.load() < kClients && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int k = 0; Clock::now() < deadline; ++k) {
    const int target = kFirstTarget + k;
    // A move and a read behind it in one send: the read must see this client's own target.
    if (!c.send(move_request(channel, target) + read_request(channel))) {
      tally.faults.push_back("send failed");
      return;
    }
    ++tally.moves;
    ++tally.reads;
    const QByteArray reply = c.read_reply(60000);
    if (!reply.isEmpty()) ++tally.replies;
    const QByteArray want =
        "cr1-" + QByteArray::number(channel) + "--" + QByteArray::number(target * 4) + "--0-ss1";
    if (reply != want)
      tally.faults.push_back("read " + reply.toStdString() + " want " + want.toStdString());
    if (k % 3 == 0) {
      if (!c.send(settings_request())) return;
      ++tally.settings;
      const QByteArray settings = c.read_reply(60000);
      if (!settings.isEmpty()) ++tally.replies;
      if (!settings.startsWith("sr1-"))
        tally.faults.push_back("settings " + settings.toStdString());
    }
  }
  // Nothing more may arrive: no request was answered twice or sent here by mistake.
  const QByteArray stray = c.read_for(1500);
  if (!stray.isEmpty()) tally.faults.push_back("stray " + stray.toStdString());
}

TEST(Load, TenClientsEachRequestCarriedOutOnce) {
  const int seconds = long_run() ? 60 : 10;
  HostRun host;
  ASSERT_TRUE(host.valid());
  SimProcess sim;
  ASSERT_TRUE(sim.start({"--log", host.path("frames.log")}));
  ASSERT_TRUE(host.configure("[RobotControl]\nTCP_Port=0\nUser_Limit=10\nChannel_Limit=24\n"));
  const int port = host.start({"--serial-device", sim.path()});
  ASSERT_GT(port, 0) << host.errors().constData();

  const Memory at_rest = process_memory(host.pid());
  std::vector<ClientTally> tallies(kClients);
  std::atomic<int> logged_in{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back(run_client, i, port, deadline, std::ref(tallies[i]), std::ref(logged_in));
  // Memory once every client is in and busy.
  while (logged_in.load() < kClients && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory loaded_start = process_memory(host.pid());
  for (auto& t : threads) t.join();
  const Memory loaded_end = process_memory(host.pid());

  const QByteArray log = read_file(host.path("frames.log"));
  const QList<QByteArray> frames = log.split('\n');
  std::map<QByteArray, int> seen;
  for (const QByteArray& f : frames)
    if (!f.isEmpty()) ++seen[f];

  int total = 0;
  for (int i = 0; i < kClients; ++i) {
    const ClientTally& t = tallies[i];
    EXPECT_TRUE(t.faults.empty()) << "client " << i << ": "
                                  << (t.faults.empty() ? "" : t.faults.front()) << " ("
                                  << t.faults.size() << " faults)";
    EXPECT_GT(t.moves, 0) << "client " << i;
    EXPECT_EQ(t.replies, t.reads + t.settings) << "client " << i;
    for (int k = 0; k < t.moves; ++k)
      EXPECT_EQ(seen[set_target_frame(i, kFirstTarget + k)], 1) << "client " << i << " move " << k;
    EXPECT_EQ(seen[set_target_frame(i, kFirstTarget + t.moves)], 0) << "client " << i;
    EXPECT_EQ(seen[get_position_frame(i)], t.reads) << "client " << i;
    total += t.moves + t.reads + t.settings;
  }
  EXPECT_TRUE(host.running());
  // Generous bound: a leak of even a few hundred bytes per request would show over 60 s.
  // AddressSanitizer holds freed memory in quarantine, so there the growth means nothing
  // (its leak check covers the host instead).
#if !defined(__SANITIZE_ADDRESS__) && !TESSIVO_HAS_ASAN
  EXPECT_LT(loaded_end.current_kb, loaded_start.current_kb + 8 * 1024);
#endif

  std::printf(
      "load: %d s, %d requests; host memory kB: at rest VmRSS %ld VmHWM %ld; "
      "under load start VmRSS %ld VmHWM %ld; end VmRSS %ld VmHWM %ld\n",
      seconds, total, at_rest.current_kb, at_rest.peak_kb, loaded_start.current_kb,
      loaded_start.peak_kb, loaded_end.current_kb, loaded_end.peak_kb);
  RecordProperty("requests", total);
  RecordProperty("rss_start_kb", static_cast<int>(loaded_start.current_kb));
  RecordProperty("rss_end_kb", static_cast<int>(loaded_end.current_kb));
  RecordProperty("hwm_start_kb", static_cast<int>(loaded_start.peak_kb));
  RecordProperty("hwm_end_kb", static_cast<int>(loaded_end.peak_kb));
}

}  // namespace
}  // namespace tessivo::system_test

// The Maestro behind a running tessivo-host unplugged and plugged back in: maestro-sim killed
// while a client reads, then a new one behind the same --serial-device path (a symbolic link
// that goes and comes back with the device, as /dev/serial/by-id/... does). While the line is gone
// the host sits idle, says so, and answers every read at once with the missing-reply value; once
// the device is back it opens it again by itself and the reads answer again.
#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "system/system_support.h"

namespace tessivo::system_test {
namespace {

// Wire channel 4 is a sensor on Maestro channel 4, which both emulators read as 321.
const QStringList kSimArguments{"--input", "4=321"};
constexpr const char* kReadingReply = "cr1-4--321--0-ss1";
constexpr const char* kNoReply = "cr1-4---1--0-ss1";

class SerialLineLost : public ::testing::TestWithParam<const char*> {
 protected:
  // Points the device path at [device] in one step.
  bool point_link_at(const QString& device) {
    const QString next = host.path("maestro.next");
    QFile::remove(next);
    return QFile::link(device, next) &&
           std::rename(next.toLocal8Bit().constData(),
                       host.path("maestro").toLocal8Bit().constData()) == 0;
  }

  QByteArray read_sensor() {
    if (!client.send(read_request(4))) return {};
    return client.read_reply(10000);
  }

  HostRun host;
  Client client;
};

TEST_P(SerialLineLost, TheHostStaysIdleWhileItIsGoneAndReadsAgainOnceItIsBack) {
  ASSERT_TRUE(host.valid());
  SimProcess first;
  ASSERT_TRUE(first.start(kSimArguments));
  ASSERT_TRUE(point_link_at(first.path()));
  ASSERT_TRUE(host.configure(
      base_config(2, QByteArray("[Host]\nTiming=") + GetParam() + "\nSerialRetryMax=1\n")));
  const int port = host.start({"--log-wire", "--serial-device", host.path("maestro")});
  ASSERT_GT(port, 0) << host.output().constData() << host.errors().constData();
  ASSERT_TRUE(client.login(port));
  ASSERT_EQ(read_sensor(), kReadingReply);

  // Unplugged in the middle of the reads: the read in flight answers one way or the other.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(read_request(4)));
  first.kill();
  // The link goes with the device, as udev takes a by-id link away (the freed terminal's
  // number may soon be another emulator's).
  ASSERT_TRUE(QFile::remove(host.path("maestro")));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.read_reply(10000).startsWith("cr1-4--"));
  ASSERT_TRUE(host.wait_for_output("Serial port lost: " + host.path("maestro").toUtf8()))
      << host.output().constData();
  EXPECT_TRUE(host.output().contains("Com_Connected Not Connected")) << host.output().constData();
  EXPECT_EQ(read_sensor(), kNoReply);

  // Gone for a while, with a read now and then: each answers, and the host uses almost no CPU.
  const double cpu_before = process_cpu_seconds(host.pid());
  const auto gone_from = Clock::now();
  while (Clock::now() - gone_from < std::chrono::seconds(2)) {
    EXPECT_EQ(read_sensor(), kNoReply);
    QThread::msleep(250);
  }
  const double gone_s = std::chrono::duration<double>(Clock::now() - gone_from).count();
  const double cpu_share = (process_cpu_seconds(host.pid()) - cpu_before) / gone_s;
  EXPECT_LT(cpu_share, 0.05);
  EXPECT_TRUE(host.running());

  // Plugged back in behind the same path: the host opens it on its next try.
  SimProcess second;
  ASSERT_TRUE(second.start(kSimArguments));
  ASSERT_TRUE(point_link_at(second.path()));
  const auto back_at = Clock::now();
  QByteArray reply;
  while (reply != kReadingReply && Clock::now() - back_at < std::chrono::seconds(15)) {
    reply = read_sensor();
    if (reply != kReadingReply) QThread::msleep(50);
  }
  const double recovery_s = std::chrono::duration<double>(Clock::now() - back_at).count();
  EXPECT_EQ(reply, kReadingReply);
  EXPECT_TRUE(host.wait_for_output("Serial port open again: " + host.path("maestro").toUtf8()))
      << host.output().constData();
  EXPECT_EQ(host.count_in_output("Com_Connected Connected to Port#2"), 2)
      << host.output().constData();
  std::cout << GetParam() << " timing: host CPU while the line was gone " << cpu_share * 100
            << " %, reads answered again " << recovery_s << " s after the device was back\n";
  RecordProperty("cpu_percent_while_gone", std::to_string(cpu_share * 100));
  RecordProperty("recovery_seconds", std::to_string(recovery_s));
}

INSTANTIATE_TEST_SUITE_P(Timings, SerialLineLost, ::testing::Values("fast", "compatible"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessivo::system_test

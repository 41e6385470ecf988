// The serial device going away in the middle of an exchange and coming back, with the control
// in this process: the host's own call of Open_Com_Port points the control at a new emulator.
// (The control's own tries to open a lost device again are off here; serial_line_test has
// them.)
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <future>

#include "sim/MaestroSim.h"
#include "system/system_support.h"
#include "tessivo/RobotControl.h"

namespace tessivo::system_test {
namespace {

// Runs the control's events until [task] has finished; the client side runs on its own thread.
template <typename T>
T pump(std::future<T> task, int ms = 20000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         Clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  if (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "client task did not finish";
    std::abort();  // the task still refers to this frame's objects
  }
  return task.get();
}

TEST(SerialVanish, DeviceGoneMidExchangeAndBackAfterOpenComPort) {
  sim::MaestroSim first;
  const std::string first_path = first.start();
  RobotControl control;
  control.setPassword(kPassword);
  control.setUser_Limit(2);
  control.setTCP_Port(0);
  control.setSerialDeviceOverride(QString::fromStdString(first_path));
  control.core().setSerialRetryMaxMs(0);
  control.Open_Com_Port();
  ASSERT_NE(control.Com_Connected(), "Not Connected");
  control.TCP_Listen();
  const int port = control.listeningPort();
  ASSERT_GT(port, 0);

  Client c;
  ASSERT_TRUE(pump(std::async(std::launch::async, [&] { return c.login(port); })));
  auto ask = [&](const QByteArray& text) {
    return pump(std::async(std::launch::async, [&c, text] {
      c.send(text);
      return c.read_reply(10000);
    }));
  };
  EXPECT_EQ(ask(move_request(3, 1500) + read_request(3)), "cr1-3--6000--0-ss1");

  // The device vanishes once it has taken the read's frame and before it answers.
  const size_t frames = first.frame_log().size();
  const QByteArray during = pump(std::async(std::launch::async, [&] {
    c.send(read_request(3));
    // The emulator answers at once; vanish as soon as the frame is in.
    first.wait_for_frames(frames + 1, std::chrono::seconds(10));
    first.vanish();
    return c.read_reply(10000);
  }));
  EXPECT_TRUE(during.startsWith("cr1-3--")) << during.constData();
  // Gone: a read answers with the missing-reply value, and the server goes on.
  EXPECT_EQ(ask(read_request(3)), "cr1-3---1--0-ss1");
  EXPECT_TRUE(ask(settings_request()).startsWith("sr1-"));

  // The lost terminal was closed at once, so the new one may take its number.
  sim::MaestroSim second;
  const std::string second_path = second.start();
  control.setSerialDeviceOverride(QString::fromStdString(second_path));
  control.Open_Com_Port();
  EXPECT_NE(control.Com_Connected(), "Not Connected");
  EXPECT_EQ(ask(move_request(3, 1250) + read_request(3)), "cr1-3--5000--0-ss1");
  EXPECT_FALSE(second.frame_log().empty());
  control.TCP_Close();
  control.Close_Com_Port();
}

}  // namespace
}  // namespace tessivo::system_test

// End to end: a client over loopback, the server, the Maestro layer on a real serial port,
// and the emulator on a pseudo-terminal answering as the controllers would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "maestro/SerialPort.h"
#include "server/ServerHarness.h"
#include "support/Emulator.h"

namespace tessivo::testing {
namespace {

using namespace std::chrono_literals;

// Sends text requests as a logged-in remote client and checks the frames that reach the emulated
// controllers, plus the reply and log line of a sensor read. Each test gets a fresh emulator,
// harness and client, and pumps Qt events until a request shows its effect. The port must be open
// and the server listening before the login.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<ServerHarness>(make_serial_port(), emulator_.device());
    ASSERT_TRUE(h_->state().port_open);
    h_->listen();
    client_ = h_->login();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    client_.reset();
    h_.reset();
  }

  sim::MaestroSim& sim() { return emulator_.sim(); }

  Emulator emulator_{{.devices = {12, 13}, .readings = {{12, 4, 512}}}};
  std::unique_ptr<ServerHarness> h_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(EmulatorTest, MovesSwitchesAndReadsOnTheLine) {
  client_->send("rr1-3--1500--0-ss1");
  ASSERT_TRUE(pump_until([&] { return sim().frame_log().size() >= 1; }, 5000));
  // 1500 goes out as 6000 (0x1770), four units per microsecond, split into seven-bit halves, low
  // first: 0x2E * 128 + 0x70 = 6000.
  EXPECT_EQ(sim().frame_log()[0], "AA 0C 04 03 70 2E");

  client_->send("rr1-5--1--0-ss1");
  ASSERT_TRUE(pump_until([&] { return sim().frame_log().size() >= 2; }, 5000));
  EXPECT_EQ(sim().frame_log()[1], "AA 0D 04 05 20 38");

  client_->send("rr1-4--0--0-ss1");
  ASSERT_TRUE(client_->wait_for("cr1-4--512--0-ss1", 5000));
  EXPECT_EQ(sim().frame_log()[2], "AA 0C 10 04");
  // Equality also shows that the two earlier moves sent the client nothing.
  EXPECT_EQ(client_->take(), "cr1-4--512--0-ss1");
  ASSERT_TRUE(pump_until([&] { return !h_->sensor_log().empty(); }, 1000));
  // The harness's fixed clock, 2007-03-02 09:05:03, unpadded with the year as 7, then channel and
  // reading.
  EXPECT_EQ(h_->sensor_log(), "7,3,2,9,5,3,4,512\r\n");
}

TEST_F(EmulatorTest, InternalScriptRequestStopsAndRestarts) {
  client_->send("rr1-0--0--13-ss1");  // subroutine 2 on channel 0's device
  ASSERT_TRUE(pump_until([&] { return sim().frame_log().size() >= 2; }, 5000));
  // The result is ignored because a third frame is optional; only the first and last are checked.
  pump_until([&] { return sim().frame_log().size() >= 3; }, 1000);
  const std::vector<std::string> frames = sim().frame_log();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), "AA 0C 2E");
  EXPECT_EQ(frames.back(), "AA 0C 27 02");
  ASSERT_TRUE(sim().script_running(12).has_value());
  EXPECT_TRUE(*sim().script_running(12));
}

}  // namespace
}  // namespace tessivo::testing

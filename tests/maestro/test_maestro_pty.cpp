// The serial link and command layer on the real QSerialPort against the emulator on a real
// pseudo-terminal: the same frames, real replies, byte transparency and line faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QLockFile>
#include <QSysInfo>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/FrameTable.h"
#include "maestro/MaestroCommands.h"
#include "maestro/MaestroFixture.h"
#include "maestro/SerialLink.h"
#include "maestro/SerialPort.h"
#include "protocol/PololuFrames.h"
#include "sim/MaestroModel.h"
#include "support/Emulator.h"

namespace tessivo::testing {
namespace {

using namespace std::chrono_literals;

// The link and command layer on the emulator's terminal, with controller 12 and the
// readings given, the port open.
struct RealMaestro {
  explicit RealMaestro(std::vector<Reading> readings = {})
      : emulator({.readings = std::move(readings)}), sim(emulator.sim()) {
    reset_maestro_state(state);
    link.set_device_override(emulator.device());
    link.Open_Com_Port();
  }

  Emulator emulator;
  sim::MaestroSim& sim;
  ControlState& state = control_state();
  ControlProperties properties{state};
  SerialLink link{state, properties, make_serial_port()};
  MaestroCommands commands{state, link};
};

// The frames the emulator must log for [sent]: the same bytes, split into frames.
std::vector<std::string> frames_in(const std::string& sent) {
  sim::MaestroLine line({});
  line.receive(sent);
  return line.frame_log();
}

class EmulatorFrameTable : public ::testing::TestWithParam<FrameRow> {};

TEST_P(EmulatorFrameTable, EmulatorSeesTheSameFrames) {
  RealMaestro m;
  ASSERT_TRUE(m.state.port_open);
  Calls calls{m.commands, m.state};
  GetParam().run(calls);
  const std::vector<std::string> expected = frames_in(GetParam().expected);
  m.sim.wait_for_frames(expected.size(), 2000ms);
  EXPECT_EQ(m.sim.frame_log(), expected);
}

INSTANTIATE_TEST_SUITE_P(Frames, EmulatorFrameTable, ::testing::ValuesIn(kFrameRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MaestroOnEmulator, OpenReportsThePortNumber) {
  RealMaestro m;
  EXPECT_TRUE(m.state.port_open);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
}

TEST(MaestroOnEmulator, InputReading6000ArrivesAs7017) {
  RealMaestro m({{12, 5, 6000}});
  m.commands.maestro_get_pos(5, 12, 0, 0);
  EXPECT_EQ(m.state.reply_low, 0x70);
  EXPECT_EQ(m.state.reply_high, 0x17);
  EXPECT_EQ(m.state.last_reading, 6000);
}

TEST(MaestroOnEmulator, OtherDeviceGivesNoReply) {
  RealMaestro m({{12, 5, 6000}});
  m.commands.maestro_get_pos(5, 13, 0, 0);
  EXPECT_EQ(m.state.last_reading, -1);
}

TEST(MaestroOnEmulator, ServoPositionAndScriptStatus) {
  RealMaestro m;
  m.commands.maestro_set_target(3, 12, 1500, 0);
  m.commands.maestro_get_pos(3, 12, 0, 0);
  EXPECT_EQ(m.state.last_reading, 6000);
  m.commands.maestro_get_script(0, 12, 0, 0);
  EXPECT_EQ(m.state.last_script_status, 1);
  m.commands.maestro_restart_scripts(2, 12, 0);
  m.commands.maestro_get_script(0, 12, 0, 0);
  EXPECT_EQ(m.state.last_script_status, 0);
  m.commands.maestro_stop_scripts(0, 12, 0, 2);  // CR LF after the frame is dropped there
  m.commands.maestro_get_script(0, 12, 0, 1);
  EXPECT_EQ(m.state.last_script_status, 1);
}

TEST(MaestroOnEmulator, SpeedLimitGivesIntermediatePositions) {
  RealMaestro m;
  m.commands.maestro_set_target(0, 12, 1000, 0);
  m.commands.maestro_set_speed(0, 12, 10, 0);  // 10 quarter-us per 10 ms
  m.commands.maestro_set_target(0, 12, 2000, 0);
  m.commands.maestro_get_pos(0, 12, 0, 0);
  // At least one exchange of 200 ms has passed, and far less than the 4 s the move takes.
  EXPECT_GT(m.state.last_reading, 4000);
  EXPECT_LT(m.state.last_reading, 8000);
}

TEST(MaestroOnEmulator, ControlBytesAndHighBytesCrossUnchanged) {
  RealMaestro m;
  m.sim.set_input(12, 0x11, 0xFF13);
  m.sim.set_input(12, 0x13, 0x800A);
  // Channel 0x0A with target bytes 0x0D 0x11: flow-control and line-end bytes on the line.
  m.commands.maestro_servo_send(0x04, 0x0A, 12, 0x0D, 0x11, 6, 0);
  m.commands.maestro_get_pos(0x11, 12, 0, 0);
  EXPECT_EQ(m.state.reply_low, 0x13);
  EXPECT_EQ(m.state.reply_high, 0xFF);
  m.commands.maestro_get_pos(0x13, 12, 0, 0);
  EXPECT_EQ(m.state.reply_low, 0x0A);
  EXPECT_EQ(m.state.reply_high, 0x80);
  EXPECT_EQ(m.sim.channel(12, 0x0A)->target, 0x0D | (0x11 << 7));
  EXPECT_EQ(m.sim.frame_log().front(), "AA 0C 04 0A 0D 11");
}

TEST(MaestroOnEmulator, NonexistentPortAfterGoodOpenIsNotConnected) {
  RealMaestro m;
  ASSERT_TRUE(m.state.port_open);
  m.link.set_device_override("/dev/nonexistent-tessivo-port");
  m.link.Open_Com_Port();
  EXPECT_FALSE(m.state.port_open);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Not Connected");
  EXPECT_FALSE(m.link.port().is_open());
}

TEST(MaestroOnEmulator, NonexistentTemplatePortIsNotConnected) {
  ControlState& state = control_state();
  reset_maestro_state(state);
  ControlProperties properties(state);
  SerialLink link(state, properties, make_serial_port());
  link.set_device_template("/dev/nonexistent-tessivo{N}");
  link.Open_Com_Port();
  EXPECT_FALSE(state.port_open);
  EXPECT_EQ(properties.fields.Com_Connected, "Not Connected");
}

TEST(MaestroOnEmulator, SendAfterCloseSendsNothingAndClearsPortOpen) {
  RealMaestro m;
  m.link.Close_Com_Port();
  EXPECT_TRUE(m.state.port_open);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
  m.commands.maestro_set_target(3, 12, 1500, 0);
  EXPECT_FALSE(m.state.port_open);
  m.commands.maestro_get_pos(3, 12, 0, 0);
  EXPECT_EQ(m.state.last_reading, -1);
  EXPECT_TRUE(m.sim.frame_log().empty());
}

TEST(MaestroOnEmulator, ReopenAfterCloseTalksAgain) {
  RealMaestro m({{12, 5, 6000}});
  m.link.Close_Com_Port();
  m.link.Open_Com_Port();
  ASSERT_TRUE(m.state.port_open);
  m.commands.maestro_get_pos(5, 12, 0, 0);
  EXPECT_EQ(m.state.last_reading, 6000);
}

TEST(MaestroOnEmulator, VanishedDeviceLeavesTheControlRunningAndSkipsSends) {
  RealMaestro m({{12, 5, 6000}});
  m.commands.maestro_get_pos(5, 12, 0, 0);
  ASSERT_EQ(m.state.last_reading, 6000);
  m.sim.vanish();
  // The first send that meets the dead line clears port_open; none after it is tried.
  for (int i = 0; i < 3 && m.state.port_open; ++i) m.commands.maestro_set_target(3, 12, 1500, 0);
  EXPECT_FALSE(m.state.port_open);
  m.commands.maestro_get_pos(5, 12, 0, 0);
  EXPECT_EQ(m.state.last_reading, -1);
  m.commands.maestro_get_script(0, 12, 0, 0);
  EXPECT_EQ(m.state.last_script_status, -1);
  EXPECT_EQ(m.properties.fields.Com_Connected, "Connected to Port#2");
}

// Every byte value both ways over a raw pseudo-terminal, with no protocol in between.
TEST(SerialLinkOnPty, EveryByteCrossesUnchangedBothWays) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);

  ControlState& state = control_state();
  reset_maestro_state(state);
  ControlProperties properties(state);
  SerialLink link(state, properties, make_serial_port());
  link.set_device_override(slave);
  link.Open_Com_Port();
  ASSERT_TRUE(state.port_open);

  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  link.MscommOutput(all);
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (seen.size() < all.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(protocol::hex_bytes(seen), protocol::hex_bytes(all));

  ASSERT_EQ(::write(master, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  std::string back;
  while (back.size() < all.size() && std::chrono::steady_clock::now() < until + 2s) {
    back += link.MSComm1Input(0);
    if (back.size() < all.size()) ::usleep(10000);
  }
  EXPECT_EQ(protocol::hex_bytes(back), protocol::hex_bytes(all));
  EXPECT_EQ(link.MSComm1Input(0), "");  // nothing more arrived: returns at once
  link.Close_Com_Port();
  ::close(master);
}

// The line the real port sets up: the baud of Com_Baud, 8N1, raw, no flow control.
TEST(SerialLinkOnPty, OpensRaw8N1WithoutFlowControlAtComBaud) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  ControlState& state = control_state();
  reset_maestro_state(state);
  ControlProperties properties(state);
  properties.fields.Com_Baud = 9600;
  SerialLink link(state, properties, make_serial_port());
  link.set_device_override(::ptsname(master));
  link.Open_Com_Port();
  ASSERT_TRUE(state.port_open);
  termios tio{};
  ASSERT_EQ(::tcgetattr(master, &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);

  // A later open at 57600 takes the new rate.
  properties.fields.Com_Baud = 57600;
  link.Open_Com_Port();
  ASSERT_TRUE(state.port_open);
  ASSERT_EQ(::tcgetattr(master, &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B57600));
  link.Close_Com_Port();
  ::close(master);
}

// The port's lock file as programs leave it: one that died leaves it empty (killed between
// making it and writing its number into it) or with its ended process in it, and the port
// opens all the same, its lock gone again once it closes; one that is running keeps it shut.
TEST(SerialLinkOnPty, ALockFileLeftByADeadProgramIsTakenOverAndAHeldOneIsNot) {
  enum class Leaves { Empty, EmptyJustNow, EndedProcess, RunningHolder };
  const struct {
    const char* name;
    Leaves leaves;
    bool opens;
  } rows[] = {{"empty", Leaves::Empty, true},
              {"empty, just made", Leaves::EmptyJustNow, true},
              {"an ended process", Leaves::EndedProcess, true},
              {"a running program holds it", Leaves::RunningHolder, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emulator;
    const std::string lock = serial_lock_file(emulator.device());
    ASSERT_FALSE(lock.empty()) << "no lock folder for " << emulator.device();
    // The terminal is this test's: a lock of that name is one its last user left.
    ::unlink(lock.c_str());
    QLockFile holder(QString::fromStdString(lock));
    switch (row.leaves) {
      case Leaves::Empty:
      case Leaves::EmptyJustNow: {
        std::ofstream(lock, std::ios::trunc).close();
        if (row.leaves == Leaves::Empty) {
          const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), long_ago, 0), 0);
        }
        break;
      }
      case Leaves::EndedProcess: {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        std::ofstream(lock, std::ios::trunc) << pid << "\ntessivo-host\n"
                                             << QSysInfo::machineHostName().toStdString() << "\n";
        break;
      }
      case Leaves::RunningHolder:
        ASSERT_TRUE(holder.tryLock(0));
        break;
    }
    ControlState& state = control_state();
    reset_maestro_state(state);
    ControlProperties properties(state);
    SerialLink link(state, properties, make_serial_port());
    link.set_device_override(emulator.device());
    link.Open_Com_Port();
    EXPECT_EQ(state.port_open, row.opens);
    if (row.opens) {
      link.Close_Com_Port();
      EXPECT_FALSE(std::filesystem::exists(lock)) << "the port's own lock is removed as it closes";
    } else {
      EXPECT_TRUE(holder.isLocked());
      holder.unlock();
    }
  }
}

}  // namespace
}  // namespace tessivo::testing

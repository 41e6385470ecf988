// The emulator on a real pseudo-terminal, in-process and as the maestro-sim program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/MaestroSim.h"

namespace tessivo::sim {
namespace {

using namespace std::chrono_literals;

// Runs the emulator behind a real pseudo-terminal and talks to it through a client that opens the
// device path. The first tests hold a MaestroSim in the test process and can also look at its
// channels, errors and log. The later ones start the maestro-sim program as a child, read the
// device path from its first output line, end it with SIGTERM and check its exit status and log
// file. Here time is real, so replies are awaited with a deadline, and a log file is read only
// after the emulator has stopped.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}

// A raw client end of the terminal, as a serial program would open it.
class Client {
 public:
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  explicit Client(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    // A failed open is not reported here; tests find it through ok().
    if (fd_ < 0) return;
    // Raw mode matters for binary frames: a terminal's usual settings echo input, translate
    // carriage returns and hold data back until a line ends.
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // A partial write counts as failure too, as half a frame would upset what follows.
  bool send(const std::string& data) {
    return ::write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // Reads until [count] bytes arrived or the time is up.
  std::string receive(size_t count, std::chrono::milliseconds timeout = 2000ms) {
    // Returns what has come by the deadline, possibly less than [count]. It may also be more,
    // since a read takes up to 256 bytes, so comparing the whole string can expose surplus
    // replies.
    std::string data;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (data.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Nothing yet, or an interrupted wait: go round again, so that the deadline is checked at
      // least about every 20 ms.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // End of file or an error, as when the other end of the terminal is gone; waiting longer
      // would bring nothing.
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

 private:
  int fd_;
};

TEST(MaestroSimPty, AnswersOverTheTerminalAndLogsFrames) {
  const auto log = std::filesystem::temp_directory_path() / "maestro_sim_test_log.txt";
  MaestroSim sim(SimOptions{{12}, {{5, 6000}}, log.string()});
  const std::string path = sim.start();
  Client client(path);
  ASSERT_TRUE(client.ok()) << path;
  ASSERT_TRUE(client.send(bytes({0xAA, 12, 0x04, 3, 0x70, 0x2E, 0xAA, 12, 0x10, 5})));
  // Set Target has no reply, so the two bytes belong to the position of input 5: 0x1770 = 6000.
  EXPECT_EQ(client.receive(2), bytes({0x70, 0x17}));
  // The emulator works alongside the test, so a reply alone does not prove that both frames are in
  // the log yet.
  ASSERT_TRUE(sim.wait_for_frames(2, 2000ms));
  EXPECT_EQ(sim.frame_log(), (std::vector<std::string>{"AA 0C 04 03 70 2E", "AA 0C 10 05"}));
  EXPECT_EQ(sim.channel(12, 3)->target, 6000);
  // Stopping comes before the file is read, so that the emulator is done writing to it.
  sim.stop();
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "AA 0C 04 03 70 2E");
  EXPECT_EQ(second, "AA 0C 10 05");
  std::filesystem::remove(log);
}

// The controllers' own commands over the terminal: moving state, errors, going home, the
// script's parameter. Speed 1 moves 4000 quarter-us in 40 s, so the servo is surely on its way.
TEST(MaestroSimPty, OwnCommandsAnswerOverTheTerminal) {
  SimOptions options{{12, 13}, {}, ""};
  options.homes = {{0, 5000}, {1, kHomeOff}, {2, kHomeIgnore}};
  MaestroSim sim(options);
  Client client(sim.start());
  ASSERT_TRUE(client.ok());
  // Channel 0 goes to 4000 while still without limits, then gets speed 1, acceleration 3 and a new
  // target. Channels 1 and 2 stay at 6000 to show their homes later.
  ASSERT_TRUE(client.send(
      bytes({0xAA, 12, 0x1F, 3,    0,    0x20, 0x1F, 0x70, 0x2E, 0x70, 0x2E,     // 4000+
             0xAA, 12, 0x07, 0,    1,    0,    0xAA, 12,   0x09, 0,    3,    0,  // slow, ramps
             0xAA, 12, 0x04, 0,    0x40, 0x3E,                                   // 8000
             0xAA, 12, 0x13, 0xAA, 13,   0x13})));
  // One byte from each controller: 12 is moving, 13 has had no target.
  EXPECT_EQ(client.receive(2), bytes({0x01, 0x00}));
  EXPECT_EQ(sim.channel(12, 0)->acceleration, 3);
  // A broken frame for 12 and a stray data byte for both; each Get Errors answers and clears.
  ASSERT_TRUE(client.send(bytes({0xAA, 12, 0x55, 0xAA, 12, 0x21, 0xAA, 12, 0x21})));
  EXPECT_EQ(client.receive(4), bytes({0x10, 0x00, 0x00, 0x00}));
  // The stray 0x05 names no device, so 13 and 12 both report it. Nobody serves 14, whose request
  // stays without reply; four bytes come back, not six.
  ASSERT_TRUE(client.send(bytes({0x05, 0xAA, 13, 0x21, 0xAA, 14, 0x21, 0xAA, 12, 0x21})));
  EXPECT_EQ(client.receive(4), bytes({0x10, 0x00, 0x10, 0x00}));
  // The reply over the terminal has already cleared the error.
  EXPECT_EQ(sim.errors(12), 0);
  // The errors sent 12 home: channel 0 toward 5000 under its limits, 1 off, 2 kept.
  ASSERT_TRUE(client.send(bytes({0xAA, 12, 0x10, 1, 0xAA, 12, 0x10, 2})));
  EXPECT_EQ(client.receive(4), bytes({0x00, 0x00, 0x70, 0x17}));
  // Looks at the target, not the position: at speed 1 the servo is still far from 5000.
  EXPECT_EQ(sim.channel(12, 0)->target, 5000);
  // Channel 1 was off, so it is switched on again at 6000 first; reading 0 then shows that Go Home
  // itself turns it off.
  ASSERT_TRUE(
      client.send(bytes({0xAA, 12, 0x04, 1, 0x70, 0x2E, 0xAA, 12, 0x22, 0xAA, 12, 0x10, 1})));
  EXPECT_EQ(client.receive(2), bytes({0x00, 0x00}));
  ASSERT_TRUE(client.send(bytes({0xAA, 13, 0x28, 4, 0x34, 0x12, 0xAA, 13, 0x2E})));
  EXPECT_EQ(client.receive(1), bytes({0x00}));
  // 0x34 + 0x12 x 128 = 2356, joined from 7-bit halves.
  EXPECT_EQ(sim.script_parameter(13), 0x34 | (0x12 << 7));
  EXPECT_EQ(sim.script_running(12), false);
  // No value at all for a controller that is not served, as distinct from a parameter of 0.
  EXPECT_EQ(sim.script_parameter(14), std::nullopt);
}

TEST(MaestroSimPty, ClientCanCloseAndReopen) {
  // Without options the emulator serves controller 12, as the answers below show.
  MaestroSim sim;
  const std::string path = sim.start();
  {
    Client first(path);
    ASSERT_TRUE(first.send(bytes({0xAA, 12, 0x2E})));
    EXPECT_EQ(first.receive(1), bytes({1}));
  }
  // The first client was closed at the end of its block; the same path must still lead to the
  // running emulator.
  Client again(path);
  ASSERT_TRUE(again.ok());
  // Set while the emulator runs. The reply 0x80 0x01 also shows that the terminal passes bytes
  // with the high bit set.
  sim.set_input(0, 0x0180);
  ASSERT_TRUE(again.send(bytes({0xAA, 12, 0x10, 0})));
  EXPECT_EQ(again.receive(2), bytes({0x80, 0x01}));
}

TEST(MaestroSimPty, VanishedDeviceFailsTheClient) {
  MaestroSim sim;
  Client client(sim.start());
  ASSERT_TRUE(client.ok());
  // Takes the terminal away under an open client, like a device being unplugged; the client's next
  // write has to fail.
  sim.vanish();
  EXPECT_FALSE(sim.running());
  EXPECT_FALSE(client.send(bytes({0xAA, 12, 0x2E})));
  sim.vanish();  // twice is harmless
}

TEST(MaestroSimPty, RestartGivesAFreshTerminal) {
  MaestroSim sim;
  sim.start();
  // A second start while running throws instead of replacing the terminal; after stop() the same
  // object can start again.
  EXPECT_THROW(sim.start(), SimError);
  sim.stop();
  // Uses the path of this start, since the earlier one belonged to the terminal that was given up.
  Client client(sim.start());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(bytes({0xAA, 12, 0x2E})));
  EXPECT_EQ(client.receive(1), bytes({1}));
}

TEST(MaestroSimPty, UnwritableLogIsAnError) {
  // The constructor accepts any log path; the file is first needed in start(), which throws and
  // leaves nothing running.
  MaestroSim sim(SimOptions{{12}, {}, "/nonexistent-folder/log.txt"});
  EXPECT_THROW(sim.start(), SimError);
  EXPECT_FALSE(sim.running());
}

// The program: first line is the device path; SIGTERM ends it cleanly.
TEST(MaestroSimProgram, ServesUntilTerminated) {
  const auto log = std::filesystem::temp_directory_path() / "maestro_sim_program_log.txt";
  const std::string command =
      std::string(MAESTRO_SIM_PROGRAM) + " --devices 12,13 --input 2=6000 --log " + log.string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its output into the pipe. The shell's exec replaces the shell with the
  // program, so pid is the program itself and SIGTERM reaches it directly. _exit ends a child
  // whose exec failed without running the test process's exit handlers.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Read byte by byte up to the newline: the program goes on running, so waiting for end of file
  // would block.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  ASSERT_EQ(line.rfind("/dev/", 0), 0u) << line;
  {
    Client client(line);
    ASSERT_TRUE(client.ok());
    // The middle request is for 14, which is not served: two replies come back for three frames.
    ASSERT_TRUE(client.send(bytes({0xAA, 13, 0x10, 2, 0xAA, 14, 0x10, 2, 0xAA, 12, 0x10, 2})));
    EXPECT_EQ(client.receive(4), bytes({0x70, 0x17, 0x70, 0x17}));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Must have exited by itself; a program killed by the signal would fail here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The frame for 14 is logged although nobody answered it.
  EXPECT_EQ(text, "AA 0D 10 02\nAA 0E 10 02\nAA 0C 10 02\n");
  std::filesystem::remove(log);
}

// The program started with [options], with the device path of its first line; stopped with
// SIGTERM at the latest when it goes out of scope.
class Program {
 public:
  explicit Program(const std::string& options) {
    const std::string command = std::string(MAESTRO_SIM_PROGRAM) + " " + options;
    int out[2];
    // Leaves pid_ at -1, so started() reports the failure.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // If fork failed, pid_ is negative and the path stays empty. If the child dies early, the
    // closed pipe ends the loop.
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') path_.push_back(c);
    ::close(out[0]);
  }
  ~Program() { stop(); }
  // Two copies would signal and wait for the same process.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0 && path_.rfind("/dev/", 0) == 0; }
  const std::string& path() const { return path_; }
  // Sends SIGTERM and returns the wait status; -1 when it is not running.
  int stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop. It also keeps
    // kill() from getting -1, which would signal every process the user may signal.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
    // Once waited for, the number may be given to another process, so it must not be used again.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// The program's homes, and its log of the controllers' own commands: hex, one frame a line.
TEST(MaestroSimProgram, HomesAndTheLogOfOwnCommands) {
  const auto log = std::filesystem::temp_directory_path() / "maestro_sim_program_home_log.txt";
  // Homes on the command line are in microseconds: 1000 means 4000 quarter-us, the unit of the
  // replies.
  Program program("--home 3=1000 --home 4=off --home 5=ignore --log " + log.string());
  ASSERT_TRUE(program.started()) << program.path();
  {
    Client client(program.path());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(bytes(
        {0xAA, 12,   0x1F, 3,    3,    0x70, 0x2E, 0x70, 0x2E, 0x70, 0x2E, 0xAA, 12,   0x09, 3,
         0x00, 0x00, 0xAA, 12,   0x22, 0xAA, 12,   0x13, 0xAA, 12,   0x10, 3,    0xAA, 12,   0x10,
         4,    0xAA, 12,   0x10, 5,    0xAA, 12,   0x21, 0xAA, 12,   0x28, 1,    0x02, 0x00})));
    // Nine bytes: not moving, channel 3 at 0x0FA0 = 4000, channel 4 off at 0, channel 5 kept at
    // 0x1770 = 6000, and no errors. The last frame, a script restart, has no reply.
    EXPECT_EQ(client.receive(9), bytes({0x00, 0xA0, 0x0F, 0x00, 0x00, 0x70, 0x17, 0x00, 0x00}));
  }
  // Stopped explicitly, not by the destructor, because the exit status and the finished log are
  // checked below.
  const int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "AA 0C 1F 03 03 70 2E 70 2E 70 2E\nAA 0C 09 03 00 00\nAA 0C 22\nAA 0C 13\n"
            "AA 0C 10 03\nAA 0C 10 04\nAA 0C 10 05\nAA 0C 21\nAA 0C 28 01 02 00\n");
  std::filesystem::remove(log);
}

// Where servos 3 and 5, both at 1500 us, are after Go Home or a bad frame: a Maestro leaves
// the factory with every home off (the pulses stop, the position reads 0); --home sets
// others, for a channel, a range or all of them, a later one winning.
TEST(MaestroSimProgram, GoHomeAndErrorsSendEachServoToItsHome) {
  const std::string go_home = bytes({0xAA, 12, 0x22});
  const std::string bad_frame = bytes({0xAA, 12, 0x55});
  const struct {
    const char* options;
    std::string trigger;
    int channel3;  // quarter-microseconds
    int channel5;
  } rows[] = {
      {"", go_home, 0, 0},
      {"", bad_frame, 0, 0},
      {"--home 3=ignore", go_home, 6000, 0},
      {"--home 3=ignore", bad_frame, 6000, 0},
      {"--home 3=1000", go_home, 4000, 0},
      {"--home 3=1000", bad_frame, 4000, 0},
      {"--home 3=off --home 5=ignore", go_home, 0, 6000},
      {"--home 2-4=ignore", bad_frame, 6000, 0},
      {"--home all=1250", go_home, 5000, 5000},
      {"--home all=ignore --home 3=off", bad_frame, 0, 6000},
  };
  // Each row starts its own program, so no home or position carries over from the row before.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.options) + (row.trigger == go_home ? " Go Home" : " bad frame"));
    Program program(row.options);
    ASSERT_TRUE(program.started()) << program.path();
    Client client(program.path());
    ASSERT_TRUE(client.ok());
    // Channels 3, 4 and 5 to 1500 us; then where 3 and 5 are before and after the trigger.
    ASSERT_TRUE(client.send(bytes({0xAA, 12, 0x1F, 3, 3, 0x70, 0x2E, 0x70, 0x2E, 0x70, 0x2E, 0xAA,
                                   12, 0x10, 3, 0xAA, 12, 0x10, 5})));
    // Confirms that both servos stand at 6000 before the trigger; otherwise a kept position would
    // prove nothing.
    EXPECT_EQ(client.receive(4), bytes({0x70, 0x17, 0x70, 0x17}));
    // Trigger and requests go out together; these servos have no limits, so they are home before
    // the requests are answered.
    ASSERT_TRUE(client.send(row.trigger + bytes({0xAA, 12, 0x10, 3, 0xAA, 12, 0x10, 5})));
    EXPECT_EQ(client.receive(4), bytes({row.channel3 & 0xFF, row.channel3 >> 8, row.channel5 & 0xFF,
                                        row.channel5 >> 8}));
  }
}

TEST(MaestroSimProgram, BadHomeIsAUsageError) {
  for (const char* home : {"3=5000", "24=1000", "3=", "=1000", "3=on", "3=-1", "3", "4-2=off",
                           "3-24=off", "-3=off", "3-=off", "every=off", "all=0"}) {
    // The quotes hand the value to the program unchanged. A value wrongly accepted would leave the
    // program serving, and std::system would not return.
    const std::string command =
        std::string(MAESTRO_SIM_PROGRAM) + " --home '" + home + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << home;
    // Status 2 marks a usage error, whereas the shell gives 127 when the program cannot be found.
    EXPECT_EQ(WEXITSTATUS(status), 2) << home;
  }
}

TEST(MaestroSimProgram, BadOptionIsAUsageError) {
  // Channels end at 23, so 30 is refused for an input as well.
  const std::string command = std::string(MAESTRO_SIM_PROGRAM) + " --input 30=1 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(MaestroSimProgram, HelpNamesTheFirstLineAndTheExitCodes) {
  const std::string command = std::string(MAESTRO_SIM_PROGRAM) + " --help";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string help;
  char chunk[256];
  while (const size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) help.append(chunk, n);
  // Called after the output has been read to its end; it waits for the program and returns its
  // wait status.
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(help.find("first line of standard output"), std::string::npos) << help;
  EXPECT_NE(help.find("Exit codes: 0"), std::string::npos) << help;
}

}  // namespace
}  // namespace tessivo::sim

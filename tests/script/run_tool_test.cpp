// `tessivo-script run`: a script file in a temporary folder run against the emulator, the
// printed steps, the exit codes, and Ctrl-C.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileFaults.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a run of a few statements on the emulator takes well under a second.
constexpr auto kRunTimeout = 20s;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Outcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when it did not exit by itself
};

class TessivoScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessivo-script-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path write_script(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Starts the program with [args], standard output and error into files of the folder.
  pid_t start(const std::vector<std::string>& args) {
    return spawn(TESSIVO_SCRIPT_BIN, args, out_path(), err_path());
  }

  static pid_t spawn(const std::string& binary, const std::vector<std::string>& args,
                     const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words = {binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // Waits until [path] holds a text containing [needle]; false after kRunTimeout.
  static bool wait_for_text(const fs::path& path, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    while (read_bytes(path).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Waits for [pid] up to kRunTimeout; kills it when it does not end.
  Outcome finish(pid_t pid) {
    Outcome outcome;
    if (pid <= 0) return outcome;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (status != -1 && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    outcome.out = read_bytes(out_path());
    outcome.err = read_bytes(err_path());
    return outcome;
  }

  Outcome run(const std::vector<std::string>& args) { return finish(start(args)); }

  fs::path out_path() const { return dir_ / "stdout.txt"; }
  fs::path err_path() const { return dir_ / "stderr.txt"; }

  fs::path dir_;
};

TEST_F(TessivoScriptRun, PrintsEachStatementAsItRunsAndExitsZero) {
  // A forward goto, a gosub and its return, the loop limit, a device switch and the end.
  const fs::path script = write_script("walk.ext",
                                       "N1;\n"
                                       "G start;\n"
                                       ":sub;\n"
                                       "V1 20;\n"
                                       "R;\n"
                                       ":start;\n"
                                       "M1 1500 2 1600;\n"
                                       "J sub;\n"
                                       "A0 2 1200 1300;\n"
                                       "K13;\n"
                                       "D10;\n"
                                       "E;\n");
  const Outcome outcome = run({"run", script.string(), "--simulate"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "1. Max Goto Loop Count = 1\n"
            "2. Goto [start]\n"
            "6. Label [start]\n"
            "7. Move 2 Servos/Motors\n"
            "8. GoSub [sub]\n"
            "3. Label [sub]\n"
            "4. Set Speed for 1 Servos\n"
            "5. Return from GoSub\n"
            "9. Async Move 2 Servos\n"
            "10. Set Maestro ID = 13\n"
            "11. Delay 10 Millisec\n"
            "12. End Script\n");
}

TEST_F(TessivoScriptRun, StatementsAfterTheEndLineDoNotRunAndDeviceOptionsAreAccepted) {
  const fs::path script = write_script("end.ext", "M1 1500;\nE;\nM2 1000;\nE;\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", script.string(), "--simulate", "--device", "13"},
        std::vector<std::string>{"run", "--device=0", "--simulate", script.string()},
        std::vector<std::string>{"run", script.string(), "--simulate", "--device", "127"}}) {
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_code, 0) << args[2] << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "1. Move 1 Servos/Motors\n2. End Script\n") << args[2];
  }
}

TEST_F(TessivoScriptRun, RunsOnASerialDeviceSendingTheScriptsFrames) {
  // The emulator program on its own pseudo-terminal stands in for a Maestro on a real device.
  const fs::path sim_out = dir_ / "sim.out";
  const fs::path frames = dir_ / "frames.log";
  const pid_t sim = spawn(MAESTRO_SIM_BIN, {"--devices", "12,13", "--log", frames.string()},
                          sim_out, dir_ / "sim.err");
  ASSERT_GT(sim, 0);
  ASSERT_TRUE(wait_for_text(sim_out, "\n"));
  const std::string sim_text = read_bytes(sim_out);
  const std::string device = sim_text.substr(0, sim_text.find('\n'));

  const fs::path script = write_script("line.ext", "M1 1500;\nV1 20;\nK13;\nM2 1000;\nE;\n");
  const Outcome outcome = run({"run", script.string(), "--serial-device", device});
  ::kill(sim, SIGTERM);
  int status = 0;
  ::waitpid(sim, &status, 0);

  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "1. Move 1 Servos/Motors\n"
            "2. Set Speed for 1 Servos\n"
            "3. Set Maestro ID = 13\n"
            "4. Move 1 Servos/Motors\n"
            "5. End Script\n");
  // Targets in quarter microseconds: 1500 us on channel 1 of device 12, the speed 20 on
  // channel 1, then 1000 us on channel 2 of device 13.
  EXPECT_EQ(read_bytes(frames),
            "AA 0C 04 01 70 2E\n"
            "AA 0C 07 01 14 00\n"
            "AA 0D 04 02 20 1F\n");
}

TEST_F(TessivoScriptRun, ADeviceThatGoesAwayStopsTheScriptAndExitsTwo) {
  const fs::path sim_out = dir_ / "sim.out";
  const pid_t sim = spawn(MAESTRO_SIM_BIN, {}, sim_out, dir_ / "sim.err");
  ASSERT_GT(sim, 0);
  ASSERT_TRUE(wait_for_text(sim_out, "\n"));
  const std::string sim_text = read_bytes(sim_out);
  const std::string device = sim_text.substr(0, sim_text.find('\n'));

  const fs::path script =
      write_script("unplug.ext", "M1 1500;\nD1000;\nM1 1000;\nD100;\nM1 1200;\nE;\n");
  const pid_t tool = start({"run", script.string(), "--serial-device", device});
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(wait_for_text(out_path(), "2. Delay"));
  ::kill(sim, SIGKILL);  // the Maestro is unplugged during the delay
  int status = 0;
  ::waitpid(sim, &status, 0);
  const Outcome outcome = finish(tool);

  EXPECT_EQ(outcome.exit_code, 2) << outcome.err;
  // The port finds its line gone before the move after the delay starts; nothing after the
  // delay runs.
  EXPECT_EQ(outcome.out, "1. Move 1 Servos/Motors\n2. Delay 1000 Millisec\n");
  EXPECT_NE(outcome.err.find("failed"), std::string::npos) << outcome.err;
}

TEST_F(TessivoScriptRun, AFailingCompilePrintsTheListingAndRunsNothing) {
  const fs::path script = write_script("broken.ext", "M1 1500;\nG nowhere;\nE;\n");
  const Outcome checked = run({"check", "--listing", script.string()});
  ASSERT_EQ(checked.exit_code, 1);
  const Outcome outcome = run({"run", script.string(), "--simulate"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, checked.out);  // the listing, no steps
  EXPECT_NE(outcome.err.find("did not compile"), std::string::npos) << outcome.err;

  const fs::path no_end = write_script("no_end.ext", "M1 1500;\nM2 1500;\n");
  EXPECT_EQ(run({"run", no_end.string(), "--simulate"}).exit_code, 1);
}

TEST_F(TessivoScriptRun, UsageErrorsUnreadableFilesAndUnopenableDevicesExitTwo) {
  const std::string script = write_script("ok.ext", "M1 1500;\nE;\n").string();
  const std::string missing_device = (dir_ / "no-such-tty").string();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // part of standard error
  };
  const Row rows[] = {
      {"no file", {"run", "--simulate"}, "needs a FILE"},
      {"two files", {"run", script, script, "--simulate"}, "exactly one FILE"},
      {"no device choice", {"run", script}, "--serial-device PATH or --simulate"},
      {"both device choices",
       {"run", script, "--simulate", "--serial-device", missing_device},
       "give one of them"},
      {"serial device without path", {"run", script, "--serial-device"}, "needs a PATH"},
      {"empty serial device", {"run", script, "--serial-device="}, "non-empty PATH"},
      {"device not a number", {"run", script, "--simulate", "--device", "x"}, "0 to 127"},
      {"device too large", {"run", script, "--simulate", "--device", "128"}, "0 to 127"},
      {"device negative", {"run", script, "--simulate", "--device=-1"}, "0 to 127"},
      {"device missing", {"run", script, "--simulate", "--device"}, "needs a number"},
      {"unknown option", {"run", script, "--simulated"}, "unknown option"},
      {"missing file", {"run", (dir_ / "absent.ext").string(), "--simulate"}, "cannot read"},
      {"folder as file", {"run", dir_.string(), "--simulate"}, "cannot read"},
      {"device does not open",
       {"run", script, "--serial-device", missing_device},
       "cannot open serial device"},
  };
  for (const Row& row : rows) {
    const Outcome outcome = run(row.args);
    EXPECT_EQ(outcome.exit_code, 2) << row.name;
    EXPECT_TRUE(outcome.out.empty()) << row.name << ": " << outcome.out;
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << row.name << ": " << outcome.err;
  }
}

// A file larger than any script can be is refused before it is read, as an unreadable file is;
// one at the limit is checked and run.
TEST_F(TessivoScriptRun, AFileLargerThanAScriptCanBeIsRefusedByCheckAndRun) {
  constexpr std::int64_t kLimit = 65538000;  // 2000 lines of 32767 characters and CR LF
  const std::string script = (dir_ / "sized.ext").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* first_output;  // the start of standard output when the file is read
  } commands[] = {
      {"check", {"check", "--listing", script}, "1. <M1 1500;> Move 1 Servos/Motors\r\n"},
      {"run", {"run", script, "--simulate"}, "1. Move 1 Servos/Motors\n"},
  };
  for (const auto& command : commands) {
    for (const std::int64_t size : {kLimit, kLimit + 1, std::int64_t{256} << 20}) {
      SCOPED_TRACE(std::string(command.name) + " " + std::to_string(size));
      // A move and the end, then zeros (one line that is not a statement) up to the size.
      ASSERT_TRUE(tessivo::testing::make_sparse_file(script, size, "M1 1500;\r\nE\r\n"));
      const Outcome outcome = run(command.args);
      if (size == kLimit) {
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_EQ(outcome.out.rfind(command.first_output, 0), 0u) << outcome.out.substr(0, 80);
        continue;
      }
      EXPECT_EQ(outcome.exit_code, 2);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "tessivo-script: cannot read " + script + ": " + std::to_string(size) +
                                 " bytes, more than a script can be (65538000 bytes: 2000 lines "
                                 "of at most 32767 characters and their CR LF)\n");
    }
  }
}

TEST_F(TessivoScriptRun, CtrlCStopsTheScriptDuringALongDelay) {
  const fs::path script = write_script("slow.ext", "M1 1500;\nD30000;\nM2 1000;\nE;\n");
  const pid_t pid = start({"run", script.string(), "--simulate"});
  ASSERT_GT(pid, 0);
  // Interrupt only once the delay has started.
  EXPECT_TRUE(wait_for_text(out_path(), "2. Delay"));
  const auto interrupted_at = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  const Outcome outcome = finish(pid);
  EXPECT_EQ(outcome.exit_code, 130) << outcome.err;
  // The delay was cut short, and no statement after it ran.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 15s);
  EXPECT_EQ(outcome.out, "1. Move 1 Servos/Motors\n2. Delay 30000 Millisec\n");
  EXPECT_NE(outcome.err.find("interrupted"), std::string::npos) << outcome.err;
}

}  // namespace

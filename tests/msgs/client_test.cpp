// The real dranvek-client binary against a small fake server on loopback that speaks the login,
// serves requests by the channel's type as the host does, and answers reads and settings
// requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../system/pty_prompt.h"
#include "protocol/WireFormat.h"

namespace {

using namespace std::string_literals;

// How the fake server behaves after accepting.
enum class Mode {
  kNormal,       // login, then answer requests
  kSilent,       // accept and never send anything
  kCloseAtOnce,  // accept and close (a full server)
  kNoReply,      // login, then never answer requests
};

// The fake server's channels: it reports the first eight in its settings reply, the others
// are servos it does not report (as a host with Channel_Limit=8).
constexpr int kReported = 8;
const std::vector<protocol::ChannelGroup> kReportedGroups = {
    {0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}};
const std::string kSettingsRequest = "rr1-24--0--0-ss1";

class FakeServer {
 public:
  // [settings_answers] settings requests are answered, then nothing more; -1 for all.
  // [settings_reply] replaces the settings reply of the channels above when not empty.
  explicit FakeServer(std::string password, Mode mode = Mode::kNormal, int settings_answers = -1,
                      std::string settings_reply = {})
      : password_(std::move(password)),
        mode_(mode),
        settings_answers_(settings_answers),
        settings_reply_(std::move(settings_reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string password_seen() {
    std::lock_guard lock(mutex_);
    return password_seen_;
  }

 private:
  // Waits up to [ms] for input on [fd]; the bounded loops keep a broken test from hanging.
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void send_text(int fd, std::string_view text) {
    [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void serve() {
    for (int wait = 0; wait < 100 && !stop_; ++wait) {
      if (!readable(listener_, 50)) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (mode_ != Mode::kCloseAtOnce) talk(fd);
      ::close(fd);
    }
  }

  void talk(int fd) {
    if (mode_ == Mode::kSilent) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    send_text(fd, protocol::kLoginPrompt);
    bool logged_in = false;
    std::string buffer;
    for (int rounds = 0; rounds < 400 && !stop_; ++rounds) {
      if (!readable(fd, 25)) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      if (!logged_in) {
        const std::string text(chunk, static_cast<std::size_t>(n));
        {
          std::lock_guard lock(mutex_);
          password_seen_ = text;
        }
        if (text != password_) {
          send_text(fd, protocol::kLoginRefused);
          return;
        }
        send_text(fd, protocol::kLoginAccepted);
        logged_in = true;
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        const protocol::RequestCut cut = protocol::cut_request(buffer);
        if (!cut.framed) break;
        buffer = cut.remaining;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(protocol::build_request(cut.f1, cut.f2, cut.f3));
        }
        if (mode_ == Mode::kNoReply || !cut.valid) continue;
        answer(fd, cut);
      }
    }
  }

  void answer(int fd, const protocol::RequestCut& cut) {
    if (settings_answers_ == 0) return;  // gone silent
    const int16_t f1 = protocol::convert_int16(cut.f1).value_or(-1);
    const int16_t f3 = protocol::convert_int16(cut.f3).value_or(-1);
    if (f1 == protocol::kSettingsRequest) {
      if (settings_answers_ > 0) --settings_answers_;
      // Split in two sends: the client must put the pieces together.
      const std::string reply = settings_reply_.empty()
                                    ? protocol::build_settings_reply(kReportedGroups)
                                    : settings_reply_;
      send_text(fd, reply.substr(0, 7));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send_text(fd, reply.substr(7));
    } else if (f1 >= 0 && f1 < protocol::kChannelCount && f3 < protocol::kActionDirectMove) {
      // As the host: a servo moves unless it is a position read, a switch switches, and only
      // the rest is read.
      const int16_t type = f1 < kReported ? kReportedGroups[f1].type : 0;
      if ((type == 0 && f3 != protocol::kActionPosition) || type == 1) return;
      ++reads_;
      // Servos read in quarter-microseconds; channel 7 beyond 16 bits, as a far servo can.
      const int32_t value = f1 == 7 ? 40000 : type == 0 ? 4 * (1500 + reads_) : 1500 + reads_;
      send_text(fd, protocol::build_data_reply(f1, value, 0));
    }
  }

  std::string password_;
  Mode mode_;
  int settings_answers_;
  std::string settings_reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::string password_seen_;
  int reads_ = 0;
};

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the client with [args] and the environment variable DRANVEK_PASSWORD set to [password]
// (unset when empty); standard input is /dev/null.
Result run_client(const std::vector<std::string>& args, const std::string& password) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::setsid();  // no controlling terminal, so a missing password cannot prompt
    if (password.empty()) {
      ::unsetenv("DRANVEK_PASSWORD");
    } else {
      ::setenv("DRANVEK_PASSWORD", password.c_str(), 1);
    }
    std::vector<char*> argv;
    std::string path = DRANVEK_CLIENT_PATH;
    argv.push_back(path.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> with_port(int port, std::vector<std::string> args) {
  std::vector<std::string> all = {"--host",    "127.0.0.1", "--port",   std::to_string(port),
                                  "--timeout", "2000",      "--linger", "100"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(DranvekClient, ReadsAPositionAfterLoggingIn) {
  FakeServer server("SECRET");
  const Result r = run_client(with_port(server.port(), {"position", "3"}), "secret");
  EXPECT_EQ(r.code, 0) << r.err;
  // 6004 quarter-microseconds on the wire.
  EXPECT_EQ(r.out, "3:1501\n");
  EXPECT_EQ(server.password_seen(), "SECRET");
  // The channel types come first: the read is sent only to a channel that answers it.
  EXPECT_EQ(server.received(), (std::vector<std::string>{kSettingsRequest, "rr1-3--0--2-ss1"}));
}

TEST(DranvekClient, SendsEveryKindOfRequest) {
  const std::string run_served =
      "the host has served the run request for slot 1 (the script ran, or the slot had "
      "nothing to run: its file is missing or did not compile; the host does not tell "
      "which)\n";
  const std::string stop_served =
      "the host has served the stop request (no control script was running by then: the host "
      "takes no request while one runs)\n";
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> sent;
    std::string printed;
  };
  // Requests without a reply are each confirmed by a settings request after them.
  const std::string settings = kSettingsRequest;
  const std::vector<Row> rows = {
      // A move reads the channel types first, as the reads do.
      {{"move", "3", "1500"}, {settings, "rr1-3--1500--0-ss1", settings}, ""},
      {{"sensor", "4"}, {settings, "rr1-4--0--0-ss1"}, "4:1501\n"},
      {{"on", "5"}, {"rr1-5--1--0-ss1", settings}, ""},
      {{"off", "5"}, {"rr1-5--0--0-ss1", settings}, ""},
      {{"run-internal", "9"}, {"rr1-0--0--20-ss1", settings}, ""},
      {{"stop-internal"}, {"rr1-0--0--267-ss1", settings}, ""},
      {{"run-script", "1"}, {"rr1-0--0--271-ss1", settings}, run_served},
      {{"stop-script"}, {"rr1-0--0--269-ss1", settings}, stop_served},
      {{"image"}, {"rr1-29--0--0-ss1", settings}, ""},
      {{"settings"},
       {settings},
       "0:Servo\n1:Servo\n2:Sensor\n3:Servo\n4:Sensor\n5:Switch:on\n6:Switch:off\n7:Servo\n"},
      {{"update-settings", "12,0,0", "12,1,2"},
       {"rr1-25--\x0C\0\0\x0C\x01\x02\x1B--0-ss1"s, settings},
       ""},
  };
  for (const Row& row : rows) {
    FakeServer server("PW");
    const Result r = run_client(with_port(server.port(), row.args), "pw");
    EXPECT_EQ(r.code, 0) << row.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, row.printed) << row.args[0];
    EXPECT_EQ(server.received(), row.sent) << row.args[0];
  }
}

TEST(DranvekClient, SendsOnlySettingsThatTheServerReadsBackWhole) {
  struct Row {
    std::vector<std::string> groups;
    int code;
    std::string sent;  // empty when nothing may be sent
  };
  const std::vector<Row> rows = {
      {{"1,1,45"}, 0, "rr1-25--\x01\x01-/--0-ss1"},
      {{"45,1,1"}, 0, "rr1-25---\x01\x01/--0-ss1"},
      {{"43,1,1"}, 2, ""},                // the checksum is '-' and joins the separator
      {{"1,45,45"}, 2, ""},               // "--" inside the groups
      {{"115,115,49"}, 2, ""},            // "ss1" right after "--" ends the request there
      {{"1,45,115", "115,49,0"}, 2, ""},  // "-ss1" across two groups
  };
  for (const Row& row : rows) {
    FakeServer server("PW");
    std::vector<std::string> args = {"update-settings"};
    args.insert(args.end(), row.groups.begin(), row.groups.end());
    const Result r = run_client(with_port(server.port(), args), "pw");
    EXPECT_EQ(r.code, row.code) << row.groups[0] << ": " << r.err;
    const std::vector<std::string> expected =
        row.sent.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{row.sent, kSettingsRequest};
    EXPECT_EQ(server.received(), expected) << row.groups[0];
  }
}

TEST(DranvekClient, ShowsReadingsBeyond16Bits) {
  FakeServer server("PW");
  const Result r = run_client(with_port(server.port(), {"position", "7"}), "pw");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "7:10000\n");
  FakeServer raw_server("PW");
  const Result raw = run_client(with_port(raw_server.port(), {"--raw", "position", "7"}), "pw");
  EXPECT_EQ(raw.code, 0) << raw.err;
  EXPECT_EQ(raw.out, "7:40000\n");
}

// A servo's position in microseconds, anything else as it is; --raw shows the wire value.
TEST(DranvekClient, PrintsPositionsInMicroseconds) {
  struct Row {
    std::vector<std::string> args;
    std::string printed;
  };
  const std::vector<Row> rows = {
      {{"position", "0"}, "0:1501\n"},
      {{"--raw", "position", "0"}, "0:6004\n"},
      {{"position", "2"}, "2:1501\n"},  // a sensor channel: its reading
      {{"--raw", "sensor", "4"}, "4:1501\n"},
      {{"--repeat", "2", "--interval", "0", "position", "1"}, "1:1501\n1:1502\n"},
  };
  for (const Row& row : rows) {
    FakeServer server("PW");
    const Result r = run_client(with_port(server.port(), row.args), "pw");
    EXPECT_EQ(r.code, 0) << row.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, row.printed) << row.args.back();
  }
}

// --json: one JSON object per line of results, with the same values as the lines for people.
TEST(DranvekClient, PrintsOneJsonObjectPerResult) {
  struct Row {
    std::vector<std::string> args;
    std::string printed;
  };
  const std::vector<Row> rows = {
      {{"--json", "position", "0"}, "{\"channel\":0,\"position_us\":1501}\n"},
      {{"--json", "--raw", "position", "0"}, "{\"channel\":0,\"position_quarter_us\":6004}\n"},
      {{"--json", "position", "2"}, "{\"channel\":2,\"value\":1501}\n"},
      {{"--json", "sensor", "4"}, "{\"channel\":4,\"value\":1501}\n"},
      {{"--json", "move", "3", "1500"}, ""},
      {{"--json", "stop-script"},
       "{\"served\":\"the host has served the stop request (no control script was running by "
       "then: the host takes no request while one runs)\"}\n"},
      {{"--json", "settings"},
       "{\"channel\":0,\"type\":\"Servo\"}\n{\"channel\":1,\"type\":\"Servo\"}\n"
       "{\"channel\":2,\"type\":\"Sensor\"}\n{\"channel\":3,\"type\":\"Servo\"}\n"
       "{\"channel\":4,\"type\":\"Sensor\"}\n{\"channel\":5,\"type\":\"Switch\",\"on\":true}\n"
       "{\"channel\":6,\"type\":\"Switch\",\"on\":false}\n{\"channel\":7,\"type\":\"Servo\"}\n"},
  };
  for (const Row& row : rows) {
    FakeServer server("PW");
    const Result r = run_client(with_port(server.port(), row.args), "pw");
    EXPECT_EQ(r.code, 0) << row.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, row.printed) << row.args.back();
  }
}

// The host acts on a read by the channel's type; the client sends a read only where it reads.
TEST(DranvekClient, RefusesReadsTheChannelTypeDoesNotFit) {
  const std::string settings = kSettingsRequest;
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string printed;
    std::string said;  // a part of the standard error; empty for nothing at all
    std::vector<std::string> sent;
  };
  const std::vector<Row> rows = {
      {{"sensor", "3"}, 2, "", "channel 3 is a servo channel", {settings}},
      {{"sensor", "5"}, 2, "", "channel 5 is a switch channel", {settings}},
      {{"position", "6"}, 2, "", "channel 6 is a switch channel", {settings}},
      {{"position", "9"}, 2, "", "the type of channel 9 is not known", {settings}},
      {{"sensor", "9"}, 2, "", "reports the types of channels 0 to 7 only", {settings}},
      // Sent anyway, and confirmed: the client says what the host did instead.
      {{"--force", "sensor", "3"},
       0,
       "",
       "the host moves it to 100 us instead of reading it; it has done so",
       {settings, "rr1-3--0--0-ss1", settings}},
      {{"--force", "position", "5"},
       0,
       "",
       "the host switches it off instead of reading it",
       {settings, "rr1-5--0--2-ss1", settings}},
      // An unreported servo: a position read answers, as the wire value; a sensor read moves it.
      {{"--force", "position", "9"},
       0,
       "9:6004\n",
       "shown as the host sent it",
       {settings, "rr1-9--0--2-ss1", settings}},
      {{"--force", "sensor", "9"},
       0,
       "",
       "channel 9 gave no reading: it is a servo or a switch channel",
       {settings, "rr1-9--0--0-ss1", settings}},
      // Reads that fit are not held up by --force.
      {{"--force", "sensor", "2"}, 0, "2:1501\n", "", {settings, "rr1-2--0--0-ss1"}},
  };
  for (const Row& row : rows) {
    FakeServer server("PW");
    const Result r = run_client(with_port(server.port(), row.args), "pw");
    const std::string name = row.args[row.args.size() - 2] + " " + row.args.back();
    EXPECT_EQ(r.code, row.code) << name << ": " << r.err;
    EXPECT_EQ(r.out, row.printed) << name;
    if (row.said.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_TRUE(has(r.err, row.said)) << name << ": " << r.err;
    }
    if (row.code == 2) {
      EXPECT_TRUE(has(r.err, "--force")) << name << ": " << r.err;
    }
    EXPECT_EQ(server.received(), row.sent) << name;
  }
}

// A move of a channel the host serves as a read or a switch is refused as those reads are;
// a channel the host does not report is moved, and a reading it draws after all is a failure.
TEST(DranvekClient, RefusesMovesTheChannelTypeDoesNotFit) {
  const std::string settings = kSettingsRequest;
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string said;  // a part of the standard error; empty for nothing at all
    std::vector<std::string> sent;
  };
  const std::vector<Row> rows = {
      {{"move", "4", "1500"},
       2,
       "not sent: channel 4 is a sensor channel, and on a move the host reads it instead of "
       "moving it; --force sends it anyway",
       {settings}},
      {{"move", "5", "1500"}, 2, "the host switches it on instead of moving it", {settings}},
      {{"move", "6", "0"}, 2, "the host switches it off instead of moving it", {settings}},
      {{"--force", "move", "4", "1500"},
       0,
       "sent with --force: channel 4 is a sensor channel, and on a move the host reads it "
       "instead of moving it; it has done so (it read 1501)",
       {settings, "rr1-4--1500--0-ss1", settings}},
      {{"--force", "move", "5", "0"},
       0,
       "the host switches it off instead of moving it; it has done so",
       {settings, "rr1-5--0--0-ss1", settings}},
      // Servos, reported or not, move without a word.
      {{"move", "3", "1500"}, 0, "", {settings, "rr1-3--1500--0-ss1", settings}},
      {{"move", "9", "1500"}, 0, "", {settings, "rr1-9--1500--0-ss1", settings}},
  };
  for (const Row& row : rows) {
    FakeServer server("PW");
    const Result r = run_client(with_port(server.port(), row.args), "pw");
    const std::string name = row.args[row.args.size() - 2] + " " + row.args.back();
    EXPECT_EQ(r.code, row.code) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
    if (row.said.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_TRUE(has(r.err, row.said)) << name << ": " << r.err;
    }
    EXPECT_EQ(server.received(), row.sent) << name;
  }
  // A channel beyond the reported ones that the host reads instead of moving.
  const std::vector<protocol::ChannelGroup> two_servos = {{0, 0, 0}, {0, 0, 0}};
  const std::string reply = protocol::build_settings_reply(two_servos);
  FakeServer server("PW", Mode::kNormal, -1, reply);
  const Result r = run_client(with_port(server.port(), {"move", "4", "1500"}), "pw");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "channel 4 did not move: the host read it instead (it read 1501)"))
      << r.err;
  EXPECT_TRUE(has(r.err, "reports the types of channels 0 to 1 only")) << r.err;
}

// A settings reply whose groups do not line up tells no channel's type.
TEST(DranvekClient, TakesNoTypeFromAMalformedSettingsReply) {
  struct Row {
    const char* name;
    std::string reply;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"type of two digits", "sr1-\x02"s + "1200000-ss1", "not one group of three digits"},
      {"count beyond the groups", "sr1-\x0A"s + "000-ss1", "not one group of three digits"},
      {"not a digit", "sr1-\x01"s + "x00-ss1", "not one group of three digits"},
      {"no channels", "sr1-\x00"s + "-ss1", "the host reports no channel types"},
  };
  for (const Row& row : rows) {
    FakeServer server("PW", Mode::kNormal, -1, row.reply);
    const Result r = run_client(with_port(server.port(), {"position", "0"}), "pw");
    EXPECT_EQ(r.code, 2) << row.name << ": " << r.err;
    EXPECT_TRUE(has(r.err, row.said)) << row.name << ": " << r.err;
    EXPECT_EQ(server.received(), std::vector<std::string>{kSettingsRequest}) << row.name;
  }
}

TEST(DranvekClient, WarnsOfTargetsTheHostClamps) {
  struct Row {
    std::string target;
    std::string said;  // empty for no warning
  };
  const std::vector<Row> rows = {
      {"3000", "target 3000 us is outside 100..2400 us: the host will clamp it to 2400 us"},
      {"99", "target 99 us is outside 100..2400 us: the host will clamp it to 100 us"},
      {"-1", "the host will clamp it to 100 us"},
      {"100", ""},
      {"2400", ""},
  };
  for (const Row& row : rows) {
    FakeServer server("PW");
    const Result r = run_client(with_port(server.port(), {"move", "3", row.target}), "pw");
    EXPECT_EQ(r.code, 0) << row.target << ": " << r.err;
    EXPECT_EQ(r.out, "") << row.target;
    if (row.said.empty()) {
      EXPECT_EQ(r.err, "") << row.target;
    } else {
      EXPECT_TRUE(has(r.err, row.said)) << row.target << ": " << r.err;
    }
    // Sent as given: the clamping is the host's.
    EXPECT_EQ(server.received(),
              (std::vector<std::string>{kSettingsRequest, "rr1-3--" + row.target + "--0-ss1",
                                        kSettingsRequest}))
        << row.target;
  }
}

// Exit 0 only once the host has confirmed every request; a host that stops confirming ends
// with exit code 5 and the count of those it did confirm.
TEST(DranvekClient, ConfirmsEveryRequestWithoutAReply) {
  struct Row {
    int answers;  // settings requests the server answers; -1 for all
    std::vector<std::string> args;
    int code;
    std::string said;
    std::size_t sent;  // requests the server received
  };
  // A move reads the channel types first: one settings request more, answered first.
  const std::vector<Row> rows = {
      {-1, {"--repeat", "5", "--interval", "0", "move", "0", "1600"}, 0, "", 11},
      {3,
       {"--repeat", "5", "--interval", "0", "move", "0", "1600"},
       5,
       "the host has confirmed 2 of 5 requests; a script may be running on the host",
       7},
      {0, {"on", "5"}, 5, "timed out after 300 ms waiting for the host to confirm", 2},
      {0, {"run-script", "0"}, 5, "confirmed 0 of 1 requests", 2},
      {0, {"run-script", "0"}, 5, "(--script-timeout sets this wait)", 2},
      // A read that cannot get its channel type is not sent.
      {0, {"sensor", "4"}, 5, "timed out waiting for the channel settings", 1},
  };
  for (const Row& row : rows) {
    FakeServer server("PW", Mode::kNormal, row.answers);
    std::vector<std::string> args = {"--timeout", "300", "--script-timeout", "300"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Result r = run_client(with_port(server.port(), args), "pw");
    const std::string name = std::to_string(row.answers) + " " + row.args.back();
    EXPECT_EQ(r.code, row.code) << name << ": " << r.err;
    EXPECT_TRUE(has(r.err, row.said)) << name << ": " << r.err;
    const std::vector<std::string> sent = server.received();
    EXPECT_EQ(sent.size(), row.sent) << name;
    // Each request is followed by its settings request (after the move's first one).
    const std::size_t first = row.args.back() == "1600" ? 2 : 1;
    for (std::size_t i = first; i < sent.size() && row.args.back() != "4"; i += 2) {
      EXPECT_EQ(sent[i], kSettingsRequest) << name;
    }
  }
}

// Reads go out up to --window ahead of their replies; every reply is printed once, in order.
TEST(DranvekClient, RepeatedReadsInFlightAreEachPrintedInOrder) {
  for (const char* window : {"1", "4", "64"}) {
    FakeServer server("PW");
    const Result r = run_client(with_port(server.port(), {"--repeat", "6", "--interval", "0",
                                                          "--window", window, "sensor", "2"}),
                                "pw");
    EXPECT_EQ(r.code, 0) << window << ": " << r.err;
    EXPECT_EQ(r.out, "2:1501\n2:1502\n2:1503\n2:1504\n2:1505\n2:1506\n") << window;
    EXPECT_EQ(server.received().size(), 7u) << window;  // the channel types, then six reads
  }
}

TEST(DranvekClient, RepeatsForMonitoring) {
  FakeServer server("PW");
  const Result r = run_client(
      with_port(server.port(), {"--repeat", "3", "--interval", "20", "sensor", "2"}), "pw");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2:1501\n2:1502\n2:1503\n");
  // The channel types are read once.
  EXPECT_EQ(server.received().size(), 4u);
}

TEST(DranvekClient, PasswordFromAFile) {
  FakeServer server("FROM FILE");
  const auto file =
      std::filesystem::temp_directory_path() / ("dranvek-pw-" + std::to_string(::getpid()));
  std::ofstream(file) << "from file\r\n";
  const Result r =
      run_client(with_port(server.port(), {"--password-file", file.string(), "position", "1"}),
                 "ignored because the file wins");
  std::filesystem::remove(file);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1:1501\n");
}

TEST(DranvekClient, FailuresHaveDistinctExitCodes) {
  {
    FakeServer server("RIGHT");
    const Result r = run_client(with_port(server.port(), {"position", "3"}), "wrong");
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("login failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WRONG"), std::string::npos) << "the password is never printed";
    EXPECT_TRUE(server.received().empty());
  }
  {
    // A port nobody listens on: take a free one and close it again.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    const Result r = run_client(with_port(ntohs(addr.sin_port), {"position", "3"}), "pw");
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    // Nobody there: not a busy host.
    EXPECT_TRUE(has(r.err, "nothing listens on port")) << r.err;
    EXPECT_FALSE(has(r.err, "script")) << r.err;
  }
  {
    FakeServer server("PW", Mode::kCloseAtOnce);
    const Result r = run_client(with_port(server.port(), {"position", "3"}), "pw");
    EXPECT_EQ(r.code, 3) << r.err;
  }
  {
    FakeServer server("PW", Mode::kSilent);
    const auto start = std::chrono::steady_clock::now();
    const Result r =
        run_client(with_port(server.port(), {"--timeout", "300", "position", "3"}), "pw");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The host took the connection but its program does not answer.
    EXPECT_TRUE(has(r.err, "the host took the connection, but the program behind the port does "
                           "not answer"))
        << r.err;
  }
  {
    FakeServer server("PW", Mode::kNoReply);
    const Result r =
        run_client(with_port(server.port(), {"--timeout", "300", "sensor", "3"}), "pw");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
    // Logged in and then kept waiting: a busy host.
    EXPECT_TRUE(has(r.err, "a script may be running on the host")) << r.err;
  }
}

TEST(DranvekClient, UsageErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string password;
  };
  const std::vector<Row> rows = {
      {"no command", {}, "pw"},
      {"unknown command", {"dance"}, "pw"},
      {"password on the command line", {"--password", "x", "position", "1"}, "pw"},
      {"password option with value", {"--password=x", "position", "1"}, "pw"},
      {"channel out of range", {"position", "24"}, "pw"},
      {"channel not a number", {"position", "x"}, "pw"},
      {"missing target", {"move", "3"}, "pw"},
      {"target beyond 16 bits", {"move", "3", "40000"}, "pw"},
      {"subroutine out of range", {"run-internal", "256"}, "pw"},
      {"slot out of range", {"run-script", "6"}, "pw"},
      {"bad settings group", {"update-settings", "12,0"}, "pw"},
      {"settings byte too big", {"update-settings", "12,0,256"}, "pw"},
      {"settings that the server would cut", {"update-settings", "45,45,0"}, "pw"},
      {"no password source", {"position", "1"}, ""},
      {"unknown option", {"--frobnicate", "position", "1"}, "pw"},
      {"script timeout of 0", {"--script-timeout", "0", "run-script", "0"}, "pw"},
      {"script timeout not a number", {"--script-timeout", "long", "run-script", "0"}, "pw"},
      {"script timeout without a value", {"--script-timeout"}, "pw"},
      {"linger not a number", {"--linger", "x", "move", "3", "1500"}, "pw"},
      {"window of 0", {"--window", "0", "position", "1"}, "pw"},
      {"window beyond 64", {"--window", "65", "position", "1"}, "pw"},
  };
  for (const Row& row : rows) {
    const Result r = run_client(row.args, row.password);
    EXPECT_EQ(r.code, 2) << row.name << ": " << r.err;
    EXPECT_NE(r.err, "") << row.name;
  }
  const Result help = run_client({"--help"}, "");
  EXPECT_EQ(help.code, 0);
  for (const char* part : {"Exit codes", "--script-timeout MS", "--raw", "--force", "--linger MS",
                           "5 timed out", "e.g. 3:1500"}) {
    EXPECT_TRUE(has(help.out, part)) << part;
  }
}

TEST(DranvekClient, CtrlCAtThePasswordPromptLeavesTheTerminalEchoing) {
  FakeServer server("pw");
  ::unsetenv("DRANVEK_PASSWORD");  // so the client prompts
  const pty_prompt::Interrupted run = pty_prompt::interrupt_at_prompt(
      {DRANVEK_CLIENT_PATH, "--port", std::to_string(server.port()), "position", "3"},
      std::filesystem::temp_directory_path().string());
  EXPECT_NE(run.shown.find("Password: "), std::string::npos) << run.shown;
  ASSERT_TRUE(run.ended);
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT);
  EXPECT_TRUE(run.echo_on);
}

}  // namespace

// dranvek-client: a command-line remote client of the robot control's server. It logs in,
// sends requests built with dranvek::Msgs and prints what the replies say. It returns once the
// host has answered or served every request it sent: a request without a reply is followed by
// a settings request, and since the host serves one client's requests in order, the settings
// reply shows that the request before it has been served.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/EchoOff.h"
#include "common/Version.h"
#include "dranvek/Msgs.h"
#include "protocol/WireFormat.h"

namespace {

// Exit codes; part of the program's interface.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // lost connection, unreadable reply, other errors
constexpr int kExitUsage = 2;    // bad command line or password source; a refused read
constexpr int kExitRefused = 3;  // could not connect, or the server turned the connection away
constexpr int kExitLogin = 4;    // the server refused the password
constexpr int kExitTimeout = 5;  // no answer or confirmation within --timeout (--script-timeout)

constexpr std::size_t kMaxBuffered = 1 << 20;
constexpr std::size_t kKeptOnOverflow = 1 << 16;

// The host limits every target to this range on the way to the Maestro.
constexpr int kMinTargetUs = 100;
constexpr int kMaxTargetUs = 2400;
// A servo's position comes back in quarter-microseconds.
constexpr int kQuartersPerUs = 4;
// The host serves a run request when the script has ended, and takes no other request while
// it runs; a script may well run for minutes.
constexpr int kDefaultScriptTimeoutMs = 600000;

constexpr const char* kHelp = R"(Usage: dranvek-client [OPTIONS] COMMAND [ARGS...]

Logs in to the robot control's server and sends one request (or the same request
repeatedly), printing what the replies say. It returns once the host has answered or
served every request it sent.

Options:
  --host H             server host name or address (default 127.0.0.1)
  --port P             server TCP port (default 4455)
  --web-port P         the host's web API port, for stop-all (default 8080; the host
                       serves it with --web, plain HTTP only)
  --password-file F    read the password from the first line of file F
  --timeout MS         longest wait for each answer or confirmation of the server
                       (default 5000)
  --script-timeout MS  longest wait for the host to serve run-script and stop-script
                       (default 600000, ten minutes)
  --repeat N           send the request N times (default 1)
  --interval MS        pause between repetitions (default 1000)
  --window N           with --interval 0, keep up to N reads or settings requests in
                       flight at once (default 4; 1 waits for each reply before the
                       next); requests without a reply are confirmed one at a time
  --raw                print readings as the wire carries them: a servo position in
                       quarter-microseconds
  --json               print each result line as one JSON object instead, e.g.
                       {"channel":3,"position_us":1500} (see below)
  --force              send a position or sensor read that the host would act on instead
                       of reading, or a move it would serve as a read or a switch (see
                       below)
  --linger MS          no longer needed: accepted for old command lines and ignored, as
                       the client now waits for the host's confirmation
  -h, --help           show this text
  --version            print the version and exit

The password comes from --password-file, else from the environment variable
DRANVEK_PASSWORD, else from a prompt on the terminal without echo. It is never
accepted on the command line. It is sent upper-cased, as the server expects.

Commands (channels are wire channels 0..23: wire channel CH is [ChannelN] and the
ChannelN_... keys of the host's configuration for N = CH + 1):
  move CH TARGET        move servo channel CH to TARGET (microseconds); the host clamps
                        targets to 100..2400, and the client warns of a target outside;
                        a channel the host reports as a sensor or a switch is refused
  position CH           read channel CH; prints CH:VALUE, for a servo its position in
                        microseconds (e.g. 3:1500), for a sensor its reading as it is
  sensor CH             read sensor channel CH; prints CH:VALUE, the reading as it is
                        (0..1023)
  on CH | off CH        switch output channel CH on or off
  run-internal N        start subroutine N (0..255) of the controller script of channel 0
  stop-internal         stop the controller script of channel 0
  run-script SLOT       run the control's script slot SLOT (0..5); returns once the host
                        has served it: the script ran to its end, or the slot had
                        nothing to run (no file, or it did not compile; the host does
                        not tell which)
  stop-script           stop the running control script; the host takes the request only
                        once no control script runs, and the client waits for that
  stop-all              stop everything at once, also during a script's wait: the running
                        script, the sequence playing, and every servo's pulses (target 0:
                        the servos go limp). It speaks the host's web API (--web-port),
                        since the TCP protocol has no request for it; not an emergency
                        stop, which must cut the servos' power
  settings              read the channel settings; prints one line per channel,
                        CH:Servo, CH:Switch:on|off, CH:Sensor or CH:Unknown
  update-settings DEV,PORT,TYPE ...
                        set channels 1, 2, ... to device, port and type (each 0..255)
  image                 send an image request (for the host application)

Requests without a reply (all but position, sensor and settings) are each followed by
a settings request: the host serves one client's requests in order, so its reply shows
that the host has served the request. While one of the control's scripts runs the host
takes no request at all, so a confirmation may wait until the script has ended.

The host acts on a read by the channel's configured type: "sensor CH" (the same text
as "off CH") moves a servo channel to 100 us and switches a switch channel off, and
"position CH" switches a switch channel off; neither gets a reply then. So position
and sensor first read the channel types from the host's settings and refuse such a
read (exit code 2), or one of a channel whose type the host does not report (it
reports its first Channel_Limit channels). A move is served by the type too: the host
reads a sensor channel and switches a switch channel (on for a target other than 0)
instead of moving it, so move refuses those channels as well; a channel the host does
not report is moved, and should the host read it instead, the client says so and exits
with code 1. With --force the client sends it anyway and says what the host did.

With --json every line on standard output is one JSON object (messages on standard
error stay as they are):
  {"channel":3,"position_us":1500}         a servo's position (1500.25 and so on too)
  {"channel":3,"position_quarter_us":6000} the same with --raw
  {"channel":4,"value":512}                a sensor reading, or any other reading
  {"channel":3,"type":"Switch","on":true}  a line of settings ("Servo", "Switch",
                                           "Sensor" or "Unknown"; "on" for a switch)
  {"served":"..."}                         run-script and stop-script served
  {"scriptStopped":true,"channels":[0,1]}  stop-all: the web API's answer

Examples:
  DRANVEK_PASSWORD=secret dranvek-client --host robot.local move 3 1500
      moves servo channel 3 to 1500 us; returns when the host has done it
  DRANVEK_PASSWORD=secret dranvek-client --host robot.local position 3
      then prints 3:1500 (with --raw 3:6000, the wire's quarter-microseconds)
  dranvek-client --password-file ~/.robotpw --repeat 10 --interval 500 sensor 4
      prints ten readings of channel 4, a sensor channel, e.g. 4:512
  dranvek-client --password-file ~/.robotpw --script-timeout 60000 run-script 0
      runs script slot 0, waiting up to a minute for the host to serve it

Exit codes: 0 done (every request answered or served), 1 connection lost or other
failure (a move the host read instead), 2 usage error, or a read or move refused
for the channel's type, 3 connection refused (nothing listens there) or turned away,
or the host cannot be reached, 4 login failed, 5 timed out: connecting (the host
cannot be reached), waiting for the login prompt (the program on the port does not
answer), or waiting for an answer once logged in (the host is busy: for requests
without a reply the message says how many of them the host confirmed; a script
running on the host holds them).
)";

struct ExitError {
  int code;
  std::string message;
};

[[noreturn]] void fail(int code, std::string message) { throw ExitError{code, std::move(message)}; }

void note(const std::string& text) { std::fprintf(stderr, "dranvek-client: %s\n", text.c_str()); }

template <typename T>
T parse_number(std::string_view text, T low, T high, const std::string& what) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty() || value < low || value > high) {
    fail(kExitUsage, what + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "4455";
  std::optional<std::string> password_file;
  int timeout_ms = 5000;
  int script_timeout_ms = kDefaultScriptTimeoutMs;
  int repeat = 1;
  int interval_ms = 1000;
  int window = 4;
  bool raw = false;
  bool force = false;
  bool json = false;
  std::string web_port = "8080";
  std::vector<std::string> command;  // the command and its arguments
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) fail(kExitUsage, std::string(name) + " needs a value");
      return argv[++i];
    };
    if (!o.command.empty()) {
      o.command.emplace_back(arg);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      std::exit(kExitOk);
    } else if (arg == "--version") {
      std::printf("dranvek-client %s\n", tessivo::apps::kVersion);
      std::exit(kExitOk);
    } else if (arg == "--host") {
      o.host = value("--host");
    } else if (arg == "--port") {
      o.port = std::to_string(parse_number<int>(value("--port"), 1, 65535, "--port"));
    } else if (arg == "--web-port") {
      o.web_port = std::to_string(parse_number<int>(value("--web-port"), 1, 65535, "--web-port"));
    } else if (arg == "--password-file") {
      o.password_file = value("--password-file");
    } else if (arg == "--timeout") {
      o.timeout_ms = parse_number<int>(value("--timeout"), 1, 3600000, "--timeout");
    } else if (arg == "--script-timeout") {
      o.script_timeout_ms =
          parse_number<int>(value("--script-timeout"), 1, 86400000, "--script-timeout");
    } else if (arg == "--repeat") {
      o.repeat = parse_number<int>(value("--repeat"), 1, 1000000, "--repeat");
    } else if (arg == "--interval") {
      o.interval_ms = parse_number<int>(value("--interval"), 0, 3600000, "--interval");
    } else if (arg == "--window") {
      o.window = parse_number<int>(value("--window"), 1, 64, "--window");
    } else if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--linger") {
      // Old command lines keep working; the confirmation took the place of this wait.
      parse_number<int>(value("--linger"), 0, 60000, "--linger");
    } else if (arg.rfind("--password", 0) == 0) {
      fail(kExitUsage,
           "a password is never taken from the command line: use --password-file F or "
           "DRANVEK_PASSWORD");
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail(kExitUsage, "unknown option '" + std::string(arg) + "'; try --help");
    } else {
      o.command.emplace_back(arg);
    }
  }
  if (o.command.empty()) fail(kExitUsage, "no command given (see --help)");
  return o;
}

// How the host answers a request.
enum class Reply {
  kNone,      // not at all: a settings request after it confirms it
  kData,      // a read: a data reply, unless the channel's type makes the host act instead
  kSettings,  // the settings reply
};

// The two reads, which the host serves by the channel's type.
enum class Read { kNone, kPosition, kSensor };

// What to send, which reply to wait for, and what to say.
struct Request {
  std::string text;
  Reply reply = Reply::kNone;
  Read read = Read::kNone;
  int16_t channel = 0;  // of a read or a move
  bool move = false;    // a move, which the host serves by the channel's type as well
  int16_t target = 0;   // of a move
  bool script = false;  // served only once no control script runs: waits --script-timeout
  std::string warning;  // said once before sending
  std::string served;   // printed each time the host has served the request
};

int16_t channel_arg(const std::string& text) {
  return static_cast<int16_t>(parse_number<int>(text, 0, protocol::kChannelCount - 1, "CH"));
}

// Channels 1, 2, ... from DEV,PORT,TYPE groups.
std::vector<protocol::ChannelSetting> settings_arg(const std::vector<std::string>& groups) {
  if (groups.empty() || groups.size() > static_cast<std::size_t>(protocol::kChannelCount)) {
    fail(kExitUsage, "update-settings needs 1 to " + std::to_string(protocol::kChannelCount) +
                         " DEV,PORT,TYPE groups");
  }
  std::vector<protocol::ChannelSetting> channels;
  for (const std::string& group : groups) {
    std::stringstream in(group);
    std::string part;
    uint8_t bytes[3] = {};
    int count = 0;
    while (std::getline(in, part, ',')) {
      if (++count > 3) break;
      bytes[count - 1] =
          static_cast<uint8_t>(parse_number<int>(part, 0, 255, "DEV, PORT and TYPE"));
    }
    if (count != 3 || group.back() == ',') {
      fail(kExitUsage, "\"" + group + "\" is not a DEV,PORT,TYPE group");
    }
    channels.push_back({bytes[0], bytes[1], bytes[2]});
  }
  return channels;
}

Request build_request(const std::vector<std::string>& cmd) {
  const dranvek::Msgs m;
  const std::string& name = cmd[0];
  const std::size_t argc = cmd.size() - 1;
  auto need = [&](std::size_t n, const char* synopsis) {
    if (argc != n) fail(kExitUsage, std::string("usage: ") + synopsis);
  };
  Request r;
  if (name == "move") {
    need(2, "move CH TARGET");
    const int16_t target = parse_number<int16_t>(cmd[2], -32768, 32767, "TARGET");
    r.channel = channel_arg(cmd[1]);
    r.move = true;
    r.target = target;
    r.text = m.ServoMvostr(r.channel, target);
    if (target < kMinTargetUs || target > kMaxTargetUs) {
      r.warning = "target " + std::to_string(target) + " us is outside " +
                  std::to_string(kMinTargetUs) + ".." + std::to_string(kMaxTargetUs) +
                  " us: the host will clamp it to " +
                  std::to_string(std::clamp<int>(target, kMinTargetUs, kMaxTargetUs)) + " us";
    }
  } else if (name == "position") {
    need(1, "position CH");
    r.channel = channel_arg(cmd[1]);
    r.text = m.ServoPosostr(r.channel);
    r.reply = Reply::kData;
    r.read = Read::kPosition;
  } else if (name == "sensor") {
    need(1, "sensor CH");
    r.channel = channel_arg(cmd[1]);
    r.text = m.SensorReqostr(r.channel);
    r.reply = Reply::kData;
    r.read = Read::kSensor;
  } else if (name == "on") {
    need(1, "on CH");
    r.text = m.SwitchOnostr(channel_arg(cmd[1]));
  } else if (name == "off") {
    need(1, "off CH");
    r.text = m.SwitchOffostr(channel_arg(cmd[1]));
  } else if (name == "run-internal") {
    need(1, "run-internal N");
    constexpr int kLast =
        protocol::kActionLastInternalScript - protocol::kActionFirstInternalScript;
    const int n = parse_number<int>(cmd[1], 0, kLast, "N");
    r.text = m.RunIntScrostr(static_cast<int16_t>(protocol::kActionFirstInternalScript + n));
  } else if (name == "stop-internal") {
    need(0, "stop-internal");
    r.text = m.StopIntScrostr();
  } else if (name == "run-script") {
    need(1, "run-script SLOT");
    constexpr int kLast =
        protocol::kActionLastExternalScript - protocol::kActionFirstExternalScript;
    const int slot = parse_number<int>(cmd[1], 0, kLast, "SLOT");
    r.text = m.RunExtScrostr(static_cast<int16_t>(protocol::kActionFirstExternalScript + slot));
    r.script = true;
    // The host sends nothing back for a run, a failed compile or a missing file alike.
    r.served = "the host has served the run request for slot " + std::to_string(slot) +
               " (the script ran, or the slot had nothing to run: its file is missing or "
               "did not compile; the host does not tell which)";
  } else if (name == "stop-script") {
    need(0, "stop-script");
    r.text = m.StopExtScrostr();
    r.script = true;
    r.served =
        "the host has served the stop request (no control script was running by then: the "
        "host takes no request while one runs)";
  } else if (name == "settings") {
    need(0, "settings");
    r.text = m.SettingsReqostr();
    r.reply = Reply::kSettings;
  } else if (name == "update-settings") {
    const std::string groups = protocol::build_settings_groups(
        settings_arg(std::vector<std::string>(cmd.begin() + 1, cmd.end())));
    if (!protocol::settings_update_survives_cutting(groups)) {
      fail(kExitUsage,
           "these settings contain byte 45 ('-') where the server would cut the request; "
           "they cannot be sent");
    }
    r.text = m.UpdateSettingsostr(groups);
  } else if (name == "image") {
    need(0, "image");
    r.text = m.ReqImageostr("");
  } else {
    fail(kExitUsage, "unknown command \"" + name + "\" (see --help)");
  }
  return r;
}

std::string strip_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string prompt_password() {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    fail(kExitUsage, "no password: give --password-file F or set DRANVEK_PASSWORD");
  }
  std::string line;
  {
    const tessivo::apps::EchoOff quiet(tty);
    const char prompt[] = "Password: ";
    [[maybe_unused]] ssize_t w = ::write(tty, prompt, sizeof prompt - 1);
    char ch = 0;
    while (::read(tty, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    w = ::write(tty, "\n", 1);
  }
  ::close(tty);
  return strip_line_end(line);
}

std::string read_password(const Options& o) {
  std::string password;
  if (o.password_file) {
    std::ifstream in(*o.password_file, std::ios::binary);
    if (!in) fail(kExitUsage, "cannot read the password file " + *o.password_file);
    std::getline(in, password);
    password = strip_line_end(password);
  } else if (const char* env = std::getenv("DRANVEK_PASSWORD")) {
    password = env;
  } else {
    password = prompt_password();
  }
  if (password.empty()) fail(kExitUsage, "the password is empty; the server accepts none");
  return password;
}

using Clock = std::chrono::steady_clock;

// Said with every timeout once the host has let the client in: it is there, but busy. A script
// that runs on the host holds up everything else.
constexpr std::string_view kScriptMayRun =
    "a script may be running on the host, which takes no request until the script has ended";

// A connected TCP socket with a receive buffer; every wait is bounded.
class Connection {
 public:
  explicit Connection(const Options& o) : timeout_(o.timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found);
    if (rc != 0) fail(kExitRefused, "cannot resolve " + o.host + ": " + ::gai_strerror(rc));
    std::string last_error = "no address";
    int last_errno = 0;
    bool timed_out = false;
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      const int err = connect_with(fd, a, o.timeout_ms);
      if (err == 0) {
        fd_ = fd;
      } else {
        timed_out = err == ETIMEDOUT;
        last_errno = err;
        last_error = std::strerror(err);
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    const std::string where = o.host + ":" + o.port;
    // A host that is up answers a connection at once, however busy its program is: these
    // failures all mean that the host, or its server, cannot be reached.
    if (fd_ < 0 && timed_out)
      fail(kExitTimeout, "timed out connecting to " + where + ": no answer within " +
                             std::to_string(o.timeout_ms) +
                             " ms, so the host cannot be reached (it is off, not on this "
                             "network, or a firewall drops the connection)");
    if (fd_ < 0 && last_errno == ECONNREFUSED)
      fail(kExitRefused, "cannot connect to " + where + ": " + last_error +
                             ": nothing listens on port " + o.port +
                             " there (is tessivo-host running, with TCP_Port " + o.port + "?)");
    if (fd_ < 0)
      fail(kExitRefused, "cannot connect to " + where + ": " + last_error +
                             ": the host cannot be reached");
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send_text(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(kExitFailure, std::string("lost the connection: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  enum class Wait { kFound, kTimeout, kClosed };

  // Reads until [done] says the buffer holds what is wanted, the peer closes, or [timeout]
  // (the connection's --timeout unless given).
  template <typename Done>
  Wait wait_for(Done done, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    const auto deadline = Clock::now() + timeout.value_or(timeout_);
    while (!done(buffer_)) {
      if (closed_) return Wait::kClosed;
      if (!read_some(deadline)) return Wait::kTimeout;
    }
    return Wait::kFound;
  }

  std::chrono::milliseconds timeout() const { return timeout_; }

  std::string& buffer() { return buffer_; }

 private:
  // Connects within [timeout_ms]; 0 or the errno of the failure (ETIMEDOUT when too slow).
  static int connect_with(int fd, const addrinfo* a, int timeout_ms) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&p, 1, timeout_ms);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) return errno;
      if (ready == 0) return ETIMEDOUT;
      socklen_t len = sizeof err;
      err = 0;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    ::fcntl(fd, F_SETFL, flags);
    return err;
  }

  // One read within [deadline]; false on timeout. Sets closed_ at end of stream.
  bool read_some(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return true;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      // A peer that streams text without the awaited marker cannot make the buffer grow
      // without bound; a reply is far shorter than what is kept.
      if (buffer_.size() > kMaxBuffered) buffer_.erase(0, buffer_.size() - kKeptOnOverflow);
      return true;
    }
  }

  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

bool contains(const std::string& buffer, std::string_view text) {
  return buffer.find(text) != std::string::npos;
}

void login(Connection& c, const std::string& password) {
  const auto prompt =
      c.wait_for([](const std::string& b) { return contains(b, protocol::kLoginPrompt); });
  if (prompt == Connection::Wait::kTimeout) {
    // The connection was taken, so the host is there; its server sends the prompt as it takes
    // one, also while a script runs, unless the script sits in a delay.
    fail(kExitTimeout, "timed out waiting for the server's login prompt: the host took the "
                       "connection, but the program behind the port does not answer (it is "
                       "stopped or hung, or it is not the robot control's server), or a "
                       "script on the host waits in a delay (D), which holds new logins too");
  }
  if (prompt == Connection::Wait::kClosed) {
    fail(kExitRefused, "the server closed the connection without a login prompt (no free slot?)");
  }
  c.buffer().erase(0, c.buffer().find(protocol::kLoginPrompt) + protocol::kLoginPrompt.size());
  c.send_text(dranvek::Msgs().Passwordostr(password));
  const auto answer = c.wait_for([](const std::string& b) {
    return contains(b, protocol::kLoginAccepted) || contains(b, protocol::kLoginRefused);
  });
  if (answer == Connection::Wait::kTimeout) {
    fail(kExitTimeout, "timed out waiting for the server's answer to the password; " +
                           std::string(kScriptMayRun));
  }
  if (answer == Connection::Wait::kClosed || contains(c.buffer(), protocol::kLoginRefused)) {
    fail(kExitLogin, "login failed: the server refused the password");
  }
  c.buffer().erase(0, c.buffer().find(protocol::kLoginAccepted) + protocol::kLoginAccepted.size());
}

// Cuts the first complete reply that starts with [start] off the buffer; the end marker is
// looked for only after the [skip] raw bytes that follow [start]. What came before the reply
// goes into [before] when given.
std::optional<std::string> take_reply(std::string& buffer, std::string_view start, std::size_t skip,
                                      std::string* before = nullptr) {
  const std::size_t a = buffer.find(start);
  if (a == std::string::npos) return std::nullopt;
  const std::size_t e = buffer.find(protocol::kMessageEnd, a + start.size() + skip);
  if (e == std::string::npos) return std::nullopt;
  const std::size_t past = e + protocol::kMessageEnd.size();
  std::string reply = buffer.substr(a, past - a);
  if (before) *before = buffer.substr(0, a);
  buffer.erase(0, past);
  return reply;
}

// Waits for the next reply that starts with [start]; [what] names it in a timeout message.
std::string wait_reply(Connection& c, std::string_view start, std::size_t skip,
                       const std::string& what) {
  std::optional<std::string> reply;
  const auto got = c.wait_for([&](std::string& b) {
    reply = take_reply(b, start, skip);
    return reply.has_value();
  });
  if (got == Connection::Wait::kTimeout) {
    fail(kExitTimeout, "timed out waiting for " + what + "; " + std::string(kScriptMayRun));
  }
  if (got == Connection::Wait::kClosed) {
    fail(kExitFailure, "the server closed the connection before replying");
  }
  return *reply;
}

// The raw count byte after the settings reply's start marker may be '-'.
std::string wait_settings_reply(Connection& c, const std::string& what) {
  return wait_reply(c, protocol::kSettingsReplyStart, 1, what);
}

// Waits for the reply to the settings request sent after a request without a reply of its
// own, and returns what came before that reply: a reading the request may have drawn. Up to
// [confirmed] of [total] requests were confirmed before.
std::string wait_confirmation(Connection& c, std::chrono::milliseconds wait, int confirmed,
                              int total, bool script) {
  std::string before;
  const auto got = c.wait_for(
      [&](std::string& b) {
        return take_reply(b, protocol::kSettingsReplyStart, 1, &before).has_value();
      },
      wait);
  const std::string count = "the host has confirmed " + std::to_string(confirmed) + " of " +
                            std::to_string(total) + " requests";
  if (got == Connection::Wait::kTimeout) {
    fail(kExitTimeout, "timed out after " + std::to_string(wait.count()) +
                           " ms waiting for the host to confirm: " + count + "; " +
                           std::string(kScriptMayRun) +
                           (script ? " (--script-timeout sets this wait)" : ""));
  }
  if (got == Connection::Wait::kClosed) {
    fail(kExitFailure, "the server closed the connection before confirming: " + count);
  }
  return before;
}

// A data reply read: the channel and the value as the wire carries them.
struct Reading {
  int32_t channel = 0;
  int32_t value = 0;
};

bool whole_number(std::string_view t, int32_t& out) {
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return !t.empty() && ec == std::errc() && ptr == t.data() + t.size();
}

// The library reads readings as 16-bit numbers, but the reply carries 32 bits: a position of
// 32768 quarter-microseconds or more is still shown rather than lost.
Reading read_data_reply(const std::string& reply) {
  Reading r;
  try {
    const std::string text = dranvek::Msgs().ServoPosistr(reply);  // "CH:VALUE"
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos &&
        whole_number(std::string_view(text).substr(0, colon), r.channel) &&
        whole_number(std::string_view(text).substr(colon + 1), r.value)) {
      return r;
    }
    throw dranvek::MsgsError(dranvek::MsgsError::Kind::kInvalidPosition,
                             "not a data reply: " + text);
  } catch (const dranvek::MsgsError& e) {
    if (e.kind() != dranvek::MsgsError::Kind::kOverflow) throw;
    // An overflow means both separators were there, so the reply cuts.
    const std::optional<protocol::DataReplyCut> cut = protocol::cut_data_reply(reply);
    if (!cut || !whole_number(cut->channel, r.channel) || !whole_number(cut->value, r.value)) {
      throw;
    }
    return r;
  }
}

// A channel's type as the settings reply gives it. kOther is a type number beyond the three,
// which the host reads like a sensor; kUnknown a channel the reply does not show.
enum class ChannelType { kServo, kSwitch, kSensor, kOther, kUnknown };

struct ChannelInfo {
  ChannelType type = ChannelType::kUnknown;
  std::string why_unknown;
};

// The type the settings [reply] gives wire channel [channel]. Its groups are read by a stride
// of three, so they are trusted only when they are all digits and exactly fill the reply: a
// type written with more than one digit would shift every group after it.
ChannelInfo channel_info(const std::string& reply, int channel) {
  const dranvek::Msgs m;
  ChannelInfo info;
  const int count = m.SettingsReqMaxDevistr(reply);
  const std::size_t start = reply.find(protocol::kSettingsReplyStart);
  const std::size_t body = start + protocol::kSettingsReplyStart.size() + 1;
  const std::size_t end = count < 0 ? std::string::npos : reply.find(protocol::kMessageEnd, body);
  if (end == std::string::npos) {
    info.why_unknown = "the host's settings reply cannot be read";
    return info;
  }
  const std::string_view groups = std::string_view(reply).substr(body, end - body);
  const bool digits =
      std::all_of(groups.begin(), groups.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits || groups.size() != 3 * static_cast<std::size_t>(count)) {
    info.why_unknown = "the host's settings reply is not one group of three digits per channel";
    return info;
  }
  if (channel >= count) {
    info.why_unknown = count == 0 ? "the host reports no channel types"
                                  : "the host reports the types of channels 0 to " +
                                        std::to_string(count - 1) + " only";
    return info;
  }
  const std::string name = m.SettingsReqistr(reply, static_cast<int16_t>(channel + 1));
  if (name == "Servo") info.type = ChannelType::kServo;
  if (name == "Switch") info.type = ChannelType::kSwitch;
  if (name == "Sensor") info.type = ChannelType::kSensor;
  if (name == "Unknown") info.type = ChannelType::kOther;
  return info;
}

std::string type_name(ChannelType type) {
  switch (type) {
    case ChannelType::kServo:
      return "servo";
    case ChannelType::kSwitch:
      return "switch";
    case ChannelType::kSensor:
      return "sensor";
    case ChannelType::kOther:
      return "other-type";
    case ChannelType::kUnknown:
      break;
  }
  return "unknown-type";
}

const char* read_name(Read read) { return read == Read::kSensor ? "sensor" : "position"; }

// What the host does on [read] of a channel of [type] instead of reading it; empty when it
// reads the channel and replies.
std::string instead_of_reading(Read read, ChannelType type) {
  if (type == ChannelType::kSwitch) return "switches it off";
  if (type == ChannelType::kServo && read == Read::kSensor) {
    return "moves it to " + std::to_string(kMinTargetUs) + " us";
  }
  return {};
}

// Refuses, unless [force], a read that the host would not answer with a reading.
void check_read(const Request& r, const ChannelInfo& info, bool force) {
  if (force) return;
  const std::string ch = std::to_string(r.channel);
  if (info.type == ChannelType::kUnknown) {
    const std::string risk = r.read == Read::kSensor
                                 ? "a sensor read moves a servo channel to " +
                                       std::to_string(kMinTargetUs) +
                                       " us and switches a switch channel off"
                                 : std::string("a position read switches a switch channel off");
    fail(kExitUsage, "not sent: the type of channel " + ch + " is not known (" + info.why_unknown +
                         "), and " + risk + " instead of reading it; --force sends it anyway");
  }
  const std::string instead = instead_of_reading(r.read, info.type);
  if (!instead.empty()) {
    fail(kExitUsage, "not sent: channel " + ch + " is a " + type_name(info.type) +
                         " channel, and on a " + read_name(r.read) + " read the host " + instead +
                         " instead of reading it; --force sends it anyway");
  }
}

// What the host does on a move of a channel of [type] instead of moving it; empty when it
// moves it (a servo) or the type is not known.
std::string instead_of_moving(const Request& r, ChannelType type) {
  if (type == ChannelType::kSwitch) return r.target != 0 ? "switches it on" : "switches it off";
  if (type == ChannelType::kSensor || type == ChannelType::kOther) return "reads it";
  return {};
}

// Refuses, unless [force], a move that the host would serve as a read or a switch. A channel
// the host does not report is moved: its servos beyond Channel_Limit are moved every day.
void check_move(const Request& r, const ChannelInfo& info, bool force) {
  if (force) return;
  const std::string instead = instead_of_moving(r, info.type);
  if (!instead.empty()) {
    fail(kExitUsage, "not sent: channel " + std::to_string(r.channel) + " is a " +
                         type_name(info.type) + " channel, and on a move the host " + instead +
                         " instead of moving it; --force sends it anyway");
  }
}

// Quarter-microseconds as microseconds: whole, or with .25, .5 or .75.
std::string microseconds(int32_t quarters) {
  static constexpr const char* kFraction[kQuartersPerUs] = {"", ".25", ".5", ".75"};
  return std::to_string(quarters / kQuartersPerUs) + kFraction[quarters % kQuartersPerUs];
}

// [text] as a JSON string, quotes included.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(ch));
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Prints a reading as CH:VALUE: a servo's position in microseconds unless [raw], anything
// else as it came; with [json] as {"channel":CH,KEY:VALUE}.
void print_reading(const Reading& reading, Read read, ChannelType type, bool raw, bool json) {
  const bool servo_position = read == Read::kPosition && type == ChannelType::kServo;
  const bool in_us = !raw && servo_position && reading.value >= 0;
  const std::string value = in_us ? microseconds(reading.value) : std::to_string(reading.value);
  if (json) {
    const char* key = in_us ? "position_us" : servo_position ? "position_quarter_us" : "value";
    std::printf("{\"channel\":%d,\"%s\":%s}\n", reading.channel, key, value.c_str());
  } else {
    std::printf("%d:%s\n", reading.channel, value.c_str());
  }
  std::fflush(stdout);
  if (reading.value == -1) {
    // The wire has one answer for both: the host's serial port is closed (or was lost), or the
    // Maestro on it did not answer.
    note("channel " + std::to_string(reading.channel) +
         " gave no reading (-1): the host's serial port is closed or its controller did not "
         "answer");
  }
}

// After a read sent with --force and confirmed: the reading it drew, if any (in [before]),
// else what the host did instead. The notes are said once, on the [first] repetition.
void report_forced_read(const Request& r, const ChannelInfo& info, std::string before, bool raw,
                        bool json, bool first) {
  const std::string ch = std::to_string(r.channel);
  if (const std::optional<std::string> data = take_reply(before, protocol::kDataReplyStart, 0)) {
    print_reading(read_data_reply(*data), r.read, info.type, raw, json);
    if (first && info.type == ChannelType::kUnknown && r.read == Read::kPosition && !raw) {
      note("the type of channel " + ch +
           " is not known: its reading is shown as the host sent it (for a servo, "
           "quarter-microseconds)");
    }
    return;
  }
  if (!first) return;
  if (info.type != ChannelType::kUnknown) {
    note("sent with --force: channel " + ch + " is a " + type_name(info.type) +
         " channel, and on a " + read_name(r.read) + " read the host " +
         instead_of_reading(r.read, info.type) + " instead of reading it; it has done so");
  } else if (r.read == Read::kSensor) {
    note("channel " + ch +
         " gave no reading: it is a servo or a switch channel, which the host moved to " +
         std::to_string(kMinTargetUs) + " us or switched off instead of reading it");
  } else {
    note("channel " + ch +
         " gave no reading: it is a switch channel, which the host switched off instead of "
         "reading it");
  }
}

// After a move is confirmed: what the host did instead when the channel is no servo, said once
// on the [first] repetition. A reading in [before] shows that the host read the channel; of a
// channel whose type was not known that is a failure, since nothing moved.
void report_move(const Request& r, const ChannelInfo& info, std::string before, bool first) {
  const std::string ch = std::to_string(r.channel);
  const std::optional<std::string> data = take_reply(before, protocol::kDataReplyStart, 0);
  const std::string reading =
      data ? " (it read " + std::to_string(read_data_reply(*data).value) + ")" : std::string();
  const std::string instead = instead_of_moving(r, info.type);
  if (!instead.empty()) {
    if (first)
      note("sent with --force: channel " + ch + " is a " + type_name(info.type) +
           " channel, and on a move the host " + instead + " instead of moving it; it has done "
           "so" + reading);
    return;
  }
  if (data && info.type == ChannelType::kUnknown) {
    fail(kExitFailure, "channel " + ch + " did not move: the host read it instead" + reading +
                           ", so it is a sensor channel (" + info.why_unknown + ")");
  }
}

void print_settings(const std::string& reply, bool json) {
  const dranvek::Msgs m;
  const std::optional<protocol::SettingsReplyCut> cut = protocol::cut_settings_reply(reply);
  if (!cut) return;
  // Only channels whose group lies before the end marker; a count byte larger than the groups
  // sent would otherwise read the marker itself as channel types.
  const int count =
      std::min<int>(m.SettingsReqMaxDevistr(reply), static_cast<int>(cut->groups.size()));
  for (int devidx = 1; devidx <= count; ++devidx) {
    const std::string type = m.SettingsReqistr(reply, static_cast<int16_t>(devidx));
    if (type == "Invalid Channel ID" || type == "Invalid Settings Msg") break;
    // A switch's state digit follows its type digit in the channel's group.
    const bool on = cut->groups[static_cast<std::size_t>(devidx - 1)][1] == '1';
    std::string line;
    if (json) {
      line = "{\"channel\":" + std::to_string(devidx - 1) + ",\"type\":" + json_string(type);
      if (type == "Switch") line += on ? ",\"on\":true" : ",\"on\":false";
      line += "}";
    } else {
      line = std::to_string(devidx - 1) + ":" + type;
      if (type == "Switch") line += on ? ":on" : ":off";
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

// --- stop-all: the web API over a WebSocket -----------------------------------------------

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  if (!in.read(out.data(), static_cast<std::streamsize>(n)))
    fail(kExitFailure, "cannot read /dev/urandom");
  return out;
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// One text message as a client sends it: a final frame, masked.
std::string client_frame(const std::string& text) {
  std::string frame;
  frame += static_cast<char>(0x81);
  const std::size_t n = text.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  const std::string mask = random_bytes(4);
  frame += mask;
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// Takes the first whole frame the server sent from [buffer]: its opcode and payload.
std::optional<std::pair<int, std::string>> take_frame(std::string& buffer) {
  if (buffer.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(buffer[i]); };
  uint64_t length = byte(1) & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    if (buffer.size() < 4) return std::nullopt;
    length = (uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (buffer.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  if ((byte(1) & 0x80) != 0) fail(kExitFailure, "the web server sent a masked frame");
  if (length > kMaxBuffered) fail(kExitFailure, "the web server sent a message too long to read");
  if (buffer.size() < at + length) return std::nullopt;
  std::pair<int, std::string> frame{byte(0) & 0x0f, buffer.substr(at, length)};
  buffer.erase(0, at + length);
  return frame;
}

// The next message that answers call [id] (notifications carry no id and are passed over).
std::string wait_answer(Connection& c, int id, const std::string& what) {
  const std::string marker = "\"id\":" + std::to_string(id) + ",";
  std::string answer;
  const auto found = [&](std::string& buffer) {
    while (std::optional<std::pair<int, std::string>> frame = take_frame(buffer)) {
      if (frame->first == 0x8) fail(kExitRefused, "the web server closed the connection");
      if (frame->first == 0x1 && contains(frame->second, marker)) {
        answer = frame->second;
        return true;
      }
    }
    return false;
  };
  switch (c.wait_for(found)) {
    case Connection::Wait::kFound:
      return answer;
    case Connection::Wait::kTimeout:
      fail(kExitTimeout, "no answer to " + what + " within --timeout");
    case Connection::Wait::kClosed:
      break;
  }
  fail(kExitFailure, "the web server closed the connection before answering " + what);
}

int stop_all(const Options& o, const std::string& password) {
  Options web = o;
  web.port = o.web_port;
  Connection c(web);
  const std::string host =
      (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" + o.web_port;
  c.send_text("GET /rpc HTTP/1.1\r\nHost: " + host +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
              base64(random_bytes(16)) + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::size_t head_end = std::string::npos;
  const Connection::Wait head = c.wait_for([&](const std::string& buffer) {
    head_end = buffer.find("\r\n\r\n");
    return head_end != std::string::npos;
  });
  if (head == Connection::Wait::kTimeout)
    fail(kExitTimeout, "no answer from the web server at " + host + " within --timeout");
  if (head == Connection::Wait::kClosed)
    fail(kExitRefused, "the web server at " + host + " closed the connection");
  const std::string status = c.buffer().substr(0, c.buffer().find("\r\n"));
  if (status.rfind("HTTP/1.1 101", 0) != 0)
    fail(kExitRefused, "the web server at " + host + " refused the connection: " + status);
  c.buffer().erase(0, head_end + 4);

  c.send_text(client_frame(R"({"jsonrpc":"2.0","id":1,"method":"login","params":{"password":)" +
                           json_string(password) + "}}"));
  if (contains(wait_answer(c, 1, "the login"), "\"error\""))
    fail(kExitLogin, "the server refused the password");
  c.send_text(client_frame(R"({"jsonrpc":"2.0","id":2,"method":"robot.stopAll"})"));
  const std::string answer = wait_answer(c, 2, "stop-all");
  const std::size_t result = answer.find("\"result\":");
  if (result == std::string::npos) fail(kExitFailure, "stop-all was refused: " + answer);
  const std::size_t end = answer.find('}', result);
  const std::string body =
      answer.substr(result + 9, end == std::string::npos ? 0 : end - result - 8);
  if (o.json) {
    std::printf("%s\n", body.c_str());
  } else {
    const std::size_t list = body.find("\"channels\":[");
    const std::string channels = list == std::string::npos
                                     ? std::string()
                                     : body.substr(list + 12, body.find(']', list) - list - 12);
    std::printf("stopped everything: %s; %s\n",
                contains(body, "\"scriptStopped\":true") ? "the running script stopped"
                                                         : "no script was running",
                channels.empty() ? "no servo pulses to turn off (the serial port is closed)"
                                 : ("pulses off on channels " + channels).c_str());
  }
  std::fflush(stdout);
  c.send_text(std::string("\x88\x80", 2) + random_bytes(4));  // a close frame, masked
  return kExitOk;
}

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (o.command[0] == "stop-all") {
    if (o.command.size() != 1) fail(kExitUsage, "usage: stop-all");
    return stop_all(o, read_password(o));
  }
  const Request request = build_request(o.command);
  if (!request.warning.empty()) note(request.warning);
  const std::string password = read_password(o);
  Connection c(o);
  login(c, password);
  const dranvek::Msgs m;

  // A read goes out as a read only where the host answers it with a reading; anywhere else,
  // with --force, it is confirmed like a request without a reply.
  ChannelInfo info;
  bool answered = request.reply != Reply::kNone;
  if (request.read != Read::kNone || request.move) {
    c.send_text(m.SettingsReqostr());
    info = channel_info(
        wait_settings_reply(c, "the channel settings, read first to check the type of channel " +
                                   std::to_string(request.channel)),
        request.channel);
  }
  if (request.move) check_move(request, info, o.force);
  if (request.read != Read::kNone) {
    check_read(request, info, o.force);
    answered =
        info.type != ChannelType::kUnknown && instead_of_reading(request.read, info.type).empty();
  }

  const std::chrono::milliseconds confirmation_wait(request.script ? o.script_timeout_ms
                                                                   : o.timeout_ms);
  const bool own_reply = request.reply == Reply::kSettings || answered;
  // Requests with a reply of their own go out up to --window ahead of their replies, which the
  // host sends in the order of the requests. One without a reply is followed by its
  // confirmation and the next waits for it: a host that holds them (a script runs) is sent no
  // more than one it has not carried out.
  const int window = own_reply && o.interval_ms == 0 ? o.window : 1;
  auto send = [&] {
    c.send_text(request.text);
    if (!own_reply) c.send_text(m.SettingsReqostr());
  };
  int confirmed = 0;
  // The answer to request [i] (from 0), the next one due.
  auto take_answer = [&](int i) {
    try {
      if (request.reply == Reply::kSettings) {
        print_settings(wait_settings_reply(c, "the settings reply"), o.json);
        return;
      }
      if (answered) {
        const std::string what = o.repeat == 1 ? std::string("the reply")
                                               : "the reply (" + std::to_string(i + 1) + " of " +
                                                     std::to_string(o.repeat) + ")";
        print_reading(read_data_reply(wait_reply(c, protocol::kDataReplyStart, 0, what)),
                      request.read, info.type, o.raw, o.json);
        return;
      }
      const std::string before =
          wait_confirmation(c, confirmation_wait, confirmed, o.repeat, request.script);
      ++confirmed;
      if (request.read != Read::kNone)
        report_forced_read(request, info, before, o.raw, o.json, i == 0);
      if (request.move) report_move(request, info, before, i == 0);
    } catch (const dranvek::MsgsError& e) {
      fail(kExitFailure, std::string("unreadable reply: ") + e.what());
    }
    if (!request.served.empty()) {
      const std::string line =
          o.json ? "{\"served\":" + json_string(request.served) + "}" : request.served;
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  };
  for (int sent = 0, done = 0; done < o.repeat;) {
    if (sent < o.repeat && sent - done < window) {
      if (sent > 0 && window == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
      send();
      ++sent;
      continue;
    }
    take_answer(done++);
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ExitError& e) {
    note(e.message);
    return e.code;
  } catch (const std::exception& e) {
    note(e.what());
    return kExitFailure;
  }
}

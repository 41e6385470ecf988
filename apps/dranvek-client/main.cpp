// dranvek-client: a command-line remote client of the robot control's server. It logs in,
// sends requests built with dranvek::Msgs and prints what the replies say.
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
#include "dranvek/Msgs.h"
#include "protocol/WireFormat.h"

namespace {

// Exit codes; part of the program's interface.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // lost connection, unreadable reply, other errors
constexpr int kExitUsage = 2;    // bad command line or password source
constexpr int kExitRefused = 3;  // could not connect, or the server turned the connection away
constexpr int kExitLogin = 4;    // the server refused the password
constexpr int kExitTimeout = 5;  // no answer within --timeout

constexpr std::size_t kMaxBuffered = 1 << 20;
constexpr std::size_t kKeptOnOverflow = 1 << 16;

constexpr const char* kHelp = R"(Usage: dranvek-client [OPTIONS] COMMAND [ARGS...]

Logs in to the robot control's server and sends one request (or the same request
repeatedly), printing what the replies say.

Options:
  --host H             server host name or address (default 127.0.0.1)
  --port P             server TCP port (default 4455)
  --password-file F    read the password from the first line of file F
  --timeout MS         longest wait for each answer of the server (default 5000)
  --repeat N           send the request N times (default 1)
  --interval MS        pause between repetitions (default 1000)
  --linger MS          for requests without a reply, stay connected this long after
                       the last one so the server takes it before the close (default 1000)
  -h, --help           show this text

The password comes from --password-file, else from the environment variable
DRANVEK_PASSWORD, else from a prompt on the terminal without echo. It is never
accepted on the command line. It is sent upper-cased, as the server expects.

Commands (channels are wire channels 0..23):
  move CH TARGET        move servo channel CH to TARGET (microseconds)
  position CH           read channel CH; prints CH:VALUE (e.g. 3:1500)
  sensor CH             read sensor channel CH; prints CH:VALUE
  on CH | off CH        switch output channel CH on or off
  run-internal N        start subroutine N (0..255) of the controller script of channel 0
  stop-internal         stop the controller script of channel 0
  run-script SLOT       run the control's script slot SLOT (0..5)
  stop-script           stop the running control script
  settings              read the channel settings; prints one line per channel,
                        CH:Servo, CH:Switch:on|off, CH:Sensor or CH:Unknown
  update-settings DEV,PORT,TYPE ...
                        set channels 1, 2, ... to device, port and type (each 0..255)
  image                 send an image request (for the host application)

The server decides by the channel's configured type: "sensor CH" and "off CH" are
the same text, which moves a servo channel to 0 and switches a switch channel off;
"position CH" switches a switch channel off. Only reads of sensor and servo
channels and "settings" get a reply; a read that gets none ends with exit code 5.

Examples:
  DRANVEK_PASSWORD=secret dranvek-client --host robot.local move 3 1500
  dranvek-client --password-file ~/.robotpw --repeat 10 --interval 500 sensor 4

Exit codes: 0 done, 1 connection lost or other failure, 2 usage error,
3 connection refused or turned away, 4 login failed, 5 timed out.
)";

struct ExitError {
  int code;
  std::string message;
};

[[noreturn]] void fail(int code, std::string message) { throw ExitError{code, std::move(message)}; }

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
  int repeat = 1;
  int interval_ms = 1000;
  int linger_ms = 1000;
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
    } else if (arg == "--host") {
      o.host = value("--host");
    } else if (arg == "--port") {
      o.port = std::to_string(parse_number<int>(value("--port"), 1, 65535, "--port"));
    } else if (arg == "--password-file") {
      o.password_file = value("--password-file");
    } else if (arg == "--timeout") {
      o.timeout_ms = parse_number<int>(value("--timeout"), 1, 3600000, "--timeout");
    } else if (arg == "--repeat") {
      o.repeat = parse_number<int>(value("--repeat"), 1, 1000000, "--repeat");
    } else if (arg == "--interval") {
      o.interval_ms = parse_number<int>(value("--interval"), 0, 3600000, "--interval");
    } else if (arg == "--linger") {
      o.linger_ms = parse_number<int>(value("--linger"), 0, 60000, "--linger");
    } else if (arg.rfind("--password", 0) == 0) {
      fail(kExitUsage,
           "a password is never taken from the command line: use --password-file F or "
           "DRANVEK_PASSWORD");
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail(kExitUsage, "unknown option " + std::string(arg) + " (see --help)");
    } else {
      o.command.emplace_back(arg);
    }
  }
  if (o.command.empty()) fail(kExitUsage, "no command given (see --help)");
  return o;
}

// What to send and which reply to wait for.
enum class Reply { kNone, kData, kSettings };
struct Request {
  std::string text;
  Reply reply = Reply::kNone;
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
  if (name == "move") {
    need(2, "move CH TARGET");
    return {
        m.ServoMvostr(channel_arg(cmd[1]), parse_number<int16_t>(cmd[2], -32768, 32767, "TARGET"))};
  }
  if (name == "position") {
    need(1, "position CH");
    return {m.ServoPosostr(channel_arg(cmd[1])), Reply::kData};
  }
  if (name == "sensor") {
    need(1, "sensor CH");
    return {m.SensorReqostr(channel_arg(cmd[1])), Reply::kData};
  }
  if (name == "on") {
    need(1, "on CH");
    return {m.SwitchOnostr(channel_arg(cmd[1]))};
  }
  if (name == "off") {
    need(1, "off CH");
    return {m.SwitchOffostr(channel_arg(cmd[1]))};
  }
  if (name == "run-internal") {
    need(1, "run-internal N");
    constexpr int kLast =
        protocol::kActionLastInternalScript - protocol::kActionFirstInternalScript;
    const int n = parse_number<int>(cmd[1], 0, kLast, "N");
    return {m.RunIntScrostr(static_cast<int16_t>(protocol::kActionFirstInternalScript + n))};
  }
  if (name == "stop-internal") {
    need(0, "stop-internal");
    return {m.StopIntScrostr()};
  }
  if (name == "run-script") {
    need(1, "run-script SLOT");
    constexpr int kLast =
        protocol::kActionLastExternalScript - protocol::kActionFirstExternalScript;
    const int slot = parse_number<int>(cmd[1], 0, kLast, "SLOT");
    return {m.RunExtScrostr(static_cast<int16_t>(protocol::kActionFirstExternalScript + slot))};
  }
  if (name == "stop-script") {
    need(0, "stop-script");
    return {m.StopExtScrostr()};
  }
  if (name == "settings") {
    need(0, "settings");
    return {m.SettingsReqostr(), Reply::kSettings};
  }
  if (name == "update-settings") {
    const std::string groups = protocol::build_settings_groups(
        settings_arg(std::vector<std::string>(cmd.begin() + 1, cmd.end())));
    if (!protocol::settings_update_survives_cutting(groups)) {
      fail(kExitUsage,
           "these settings contain byte 45 ('-') where the server would cut the request; "
           "they cannot be sent");
    }
    return {m.UpdateSettingsostr(groups)};
  }
  if (name == "image") {
    need(0, "image");
    return {m.ReqImageostr("")};
  }
  fail(kExitUsage, "unknown command \"" + name + "\" (see --help)");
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
    bool timed_out = false;
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      const int err = connect_with(fd, a, o.timeout_ms);
      if (err == 0) {
        fd_ = fd;
      } else {
        timed_out = err == ETIMEDOUT;
        last_error = std::strerror(err);
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    const std::string where = o.host + ":" + o.port;
    if (fd_ < 0 && timed_out) fail(kExitTimeout, "timed out connecting to " + where);
    if (fd_ < 0) fail(kExitRefused, "cannot connect to " + where + ": " + last_error);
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

  // Reads until [done] says the buffer holds what is wanted, the peer closes, or the timeout.
  template <typename Done>
  Wait wait_for(Done done) {
    const auto deadline = Clock::now() + timeout_;
    while (!done(buffer_)) {
      if (closed_) return Wait::kClosed;
      if (!read_some(deadline)) return Wait::kTimeout;
    }
    return Wait::kFound;
  }

  // Keeps reading (and discarding) for [ms], or until the peer closes.
  void linger(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!closed_ && read_some(deadline)) buffer_.clear();
  }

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
    fail(kExitTimeout, "timed out waiting for the server's login prompt");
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
    fail(kExitTimeout, "timed out waiting for the server's answer to the password");
  }
  if (answer == Connection::Wait::kClosed || contains(c.buffer(), protocol::kLoginRefused)) {
    fail(kExitLogin, "login failed: the server refused the password");
  }
  c.buffer().erase(0, c.buffer().find(protocol::kLoginAccepted) + protocol::kLoginAccepted.size());
}

// Cuts the first complete reply that starts with [start] off the buffer; the end marker is
// looked for only after the [skip] raw bytes that follow [start].
std::optional<std::string> take_reply(std::string& buffer, std::string_view start,
                                      std::size_t skip) {
  const std::size_t a = buffer.find(start);
  if (a == std::string::npos) return std::nullopt;
  const std::size_t e = buffer.find(protocol::kMessageEnd, a + start.size() + skip);
  if (e == std::string::npos) return std::nullopt;
  const std::size_t past = e + protocol::kMessageEnd.size();
  std::string reply = buffer.substr(a, past - a);
  buffer.erase(0, past);
  return reply;
}

std::string wait_reply(Connection& c, std::string_view start, std::size_t skip) {
  std::optional<std::string> reply;
  const auto got = c.wait_for([&](std::string& b) {
    reply = take_reply(b, start, skip);
    return reply.has_value();
  });
  if (got == Connection::Wait::kTimeout) fail(kExitTimeout, "timed out waiting for the reply");
  if (got == Connection::Wait::kClosed) {
    fail(kExitFailure, "the server closed the connection before replying");
  }
  return *reply;
}

// The library reads readings as 16-bit numbers, but the reply carries 32 bits: a position of
// 32768 quarter-microseconds or more is still shown rather than lost.
std::string read_data_reply(const std::string& reply) {
  try {
    return dranvek::Msgs().ServoPosistr(reply);
  } catch (const dranvek::MsgsError& e) {
    if (e.kind() != dranvek::MsgsError::Kind::kOverflow) throw;
    // An overflow means both separators were there, so the reply cuts.
    const std::optional<protocol::DataReplyCut> cut = protocol::cut_data_reply(reply);
    int32_t ch = 0;
    int32_t v = 0;
    const auto ok = [](std::string_view t, int32_t& out) {
      const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      return ec == std::errc() && ptr == t.data() + t.size();
    };
    if (!cut || !ok(cut->channel, ch) || !ok(cut->value, v)) throw;
    return std::to_string(ch) + ":" + std::to_string(v);
  }
}

void print_settings(const std::string& reply) {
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
    std::string line = std::to_string(devidx - 1) + ":" + type;
    if (type == "Switch") {
      // The state digit follows the type digit in the channel's group.
      line += cut->groups[static_cast<std::size_t>(devidx - 1)][1] == '1' ? ":on" : ":off";
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const Request request = build_request(o.command);
  const std::string password = read_password(o);
  Connection c(o);
  login(c, password);
  for (int i = 0; i < o.repeat; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
    c.send_text(request.text);
    try {
      if (request.reply == Reply::kData) {
        std::printf("%s\n", read_data_reply(wait_reply(c, protocol::kDataReplyStart, 0)).c_str());
        std::fflush(stdout);
      } else if (request.reply == Reply::kSettings) {
        // The raw count byte after the start marker may be '-'.
        print_settings(wait_reply(c, protocol::kSettingsReplyStart, 1));
      }
    } catch (const dranvek::MsgsError& e) {
      fail(kExitFailure, std::string("unreadable reply: ") + e.what());
    }
  }
  if (request.reply == Reply::kNone) c.linger(o.linger_ms);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ExitError& e) {
    std::fprintf(stderr, "dranvek-client: %s\n", e.message.c_str());
    return e.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dranvek-client: %s\n", e.what());
    return kExitFailure;
  }
}

// Helpers for tests that drive the real programs: a tessivo-host in a temporary working
// folder, the maestro-sim emulator as its own process, and blocking loopback clients that
// speak the wire protocol byte for byte.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::system_test {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kPassword = "Robot7";
inline constexpr const char* kWirePassword = "ROBOT7";
inline constexpr const char* kLoginPrompt = "sendchkpass";
inline constexpr const char* kLoginAccepted = "readytogo";

// Long runs (the 60 s load test, full sweeps) only when `make test-system` asks for them.
inline bool long_run() {
  const char* value = std::getenv("TESSIVO_SYSTEM_LONG");
  return value && std::string(value) == "1";
}

inline QByteArray read_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

inline bool write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return file.write(bytes) == bytes.size();
}

// Peak and current resident size of a process in kB, from /proc/<pid>/status.
struct Memory {
  long peak_kb = -1;     // VmHWM
  long current_kb = -1;  // VmRSS
};

inline Memory process_memory(qint64 pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") status >> m.peak_kb;
    if (key == "VmRSS:") status >> m.current_kb;
    status.ignore(1 << 12, '\n');
  }
  return m;
}

// CPU time (user + system) of a process in seconds, from /proc/<pid>/stat.
inline double process_cpu_seconds(qint64 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // Fields after the name start at state (3); utime is 14, stime 15.
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Sends all of [bytes] on socket [fd]; false when the connection fails first.
inline bool send_all(int fd, const QByteArray& bytes) {
  qsizetype sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

// A TCP connection to [port] on the loopback address, with Nagle's algorithm off: its
// descriptor, or -1.
inline int connect_to_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// A blocking TCP client on loopback. Every wait is bounded.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  bool connect_to(int port) {
    close();
    fd_ = connect_to_loopback(port);
    return fd_ >= 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  // Close with a reset instead of an orderly shutdown, as a crashed client would.
  void abort() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }

  bool send(const QByteArray& bytes) { return send_all(fd_, bytes); }

  // Reads until [text] has arrived; returns everything up to and including it and keeps the
  // rest. Empty on timeout or close.
  QByteArray read_until(const QByteArray& text, int timeout_ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const qsizetype at = buffer_.indexOf(text);
      if (at >= 0) {
        QByteArray head = buffer_.left(at + text.size());
        buffer_.remove(0, at + text.size());
        return head;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !fill(static_cast<int>(left))) return {};
    }
  }

  // One data or settings reply: the text up to its "-ss1".
  QByteArray read_reply(int timeout_ms = 10000) { return read_until("-ss1", timeout_ms); }

  // Everything that arrives within [ms].
  QByteArray read_for(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !fill(static_cast<int>(left))) break;
    }
    QByteArray all = buffer_;
    buffer_.clear();
    return all;
  }

  // True when the server has closed the connection within [ms].
  bool closed_by_peer(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char byte[4096];
        const ssize_t n = ::recv(fd_, byte, sizeof byte, 0);
        if (n <= 0) return true;
        buffer_.append(byte, n);
      }
    }
    return false;
  }

  bool login(int port, const QByteArray& password = kWirePassword) {
    if (!connect_to(port)) return false;
    if (read_until(kLoginPrompt).isEmpty()) return false;
    if (!send(password)) return false;
    return !read_until(kLoginAccepted).isEmpty();
  }

  int fd() const { return fd_; }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, n);
    return true;
  }

  int fd_ = -1;
  QByteArray buffer_;
};

// maestro-sim as a separate process; its first output line is the device path.
class SimProcess {
 public:
  ~SimProcess() { stop(); }

  bool start(const QStringList& args) {
    process_.start(TESSIVO_MAESTRO_SIM, args);
    if (!process_.waitForStarted(10000)) return false;
    for (int i = 0; i < 100 && !process_.canReadLine(); ++i) process_.waitForReadyRead(100);
    path_ = QString::fromUtf8(process_.readLine().trimmed());
    return !path_.isEmpty();
  }

  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  void kill() {
    process_.kill();
    process_.waitForFinished(5000);
  }

  const QString& path() const { return path_; }

 private:
  QProcess process_;
  QString path_;
};

// A tessivo-host in its own temporary working folder, its output collected in files so a
// chatty run never blocks on a full pipe.
class HostRun {
 public:
  HostRun() {
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env_.insert("QT_QPA_PLATFORM", "offscreen");
  }
  ~HostRun() { stop(); }

  bool valid() const { return dir_.isValid() && logs_.isValid(); }
  // Runs in every host process started from here, after the fork (to run it as another user).
  void set_child_modifier(std::function<void()> modifier) { child_modifier_ = std::move(modifier); }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString folder() const { return dir_.path(); }
  QProcess& process() { return host_; }
  qint64 pid() const { return host_.processId(); }

  // Writes the configuration and, unless [password] is empty, stores the password in it.
  bool configure(const QByteArray& ini, const QByteArray& password = kPassword) {
    if (!write_file(path("robot.ini"), ini)) return false;
    if (password.isEmpty()) return true;
    QByteArray said;
    return run_host({"--config", "robot.ini", "--set-password"}, password + "\n", &said) == 0;
  }

  // Runs the host once to its end (a tool invocation); returns its exit code.
  int run_host(const QStringList& args, const QByteArray& input, QByteArray* said = nullptr,
               int timeout_ms = 20000) {
    QProcess tool;
    tool.setProcessEnvironment(env_);
    tool.setWorkingDirectory(dir_.path());
    if (child_modifier_) tool.setChildProcessModifier(child_modifier_);
    tool.start(TESSIVO_HOST, args);
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(timeout_ms)) {
      tool.kill();
      tool.waitForFinished(5000);
      if (said) *said = "timed out";
      return -1;
    }
    if (said) *said = tool.readAllStandardOutput() + tool.readAllStandardError();
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
  }

  // Starts the host without waiting for it to listen; false when it did not start.
  bool launch(const QStringList& extra = {"--simulate"}) {
    host_.setProcessEnvironment(env_);
    host_.setWorkingDirectory(dir_.path());
    host_.setStandardOutputFile(logs_.filePath("host.out"));
    host_.setStandardErrorFile(logs_.filePath("host.err"));
    if (child_modifier_) host_.setChildProcessModifier(child_modifier_);
    host_.start(TESSIVO_HOST, QStringList{"--headless", "--config", "robot.ini"} + extra);
    return host_.waitForStarted(10000);
  }

  // Starts the host serving; returns its port or -1.
  int start(const QStringList& extra = {"--simulate"}) {
    if (!launch(extra)) return -1;
    const QByteArray marker = "Listening on port ";
    if (!wait_for_output(marker, 20000)) return -1;
    const QByteArray out = output();
    return out.mid(out.indexOf(marker) + marker.size()).split('\n').first().toInt();
  }

  QByteArray output() const { return read_file(logs_.filePath("host.out")); }
  QByteArray errors() const { return read_file(logs_.filePath("host.err")); }

  bool wait_for_output(const QByteArray& text, int ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if (output().contains(text)) return true;
      if (host_.state() == QProcess::NotRunning) return output().contains(text);
      QThread::msleep(20);
    }
    return false;
  }

  int count_in_output(const QByteArray& text) const { return output().count(text); }

  bool running() const { return host_.state() == QProcess::Running; }

  // SIGTERM and wait; true when the host ended by itself with exit code 0.
  bool terminate(int ms = 15000) {
    if (host_.state() == QProcess::NotRunning) return false;
    host_.terminate();
    if (!host_.waitForFinished(ms)) {
      host_.kill();
      host_.waitForFinished(5000);
      return false;
    }
    return host_.exitStatus() == QProcess::NormalExit && host_.exitCode() == 0;
  }

  void stop() {
    if (host_.state() == QProcess::NotRunning) return;
    terminate();
  }

 private:
  QTemporaryDir dir_;
  QTemporaryDir logs_;  // outside the working folder, which a test may make read-only
  QProcessEnvironment env_;
  std::function<void()> child_modifier_;
  QProcess host_;
};

// The configuration most tests start from: events on (so the output shows each request),
// a free port, channel 5 (wire channel 4) a sensor.
inline QByteArray base_config(int user_limit = 2, const QByteArray& extra = {}) {
  return "[RobotControl]\nEnable_Events=true\nTCP_Port=0\nChannel5_Type=2\nUser_Limit=" +
         QByteArray::number(user_limit) + "\n" + extra;
}

// The request texts of the wire format.
inline QByteArray request(int channel, int value, int type) {
  return "rr1-" + QByteArray::number(channel) + "--" + QByteArray::number(value) + "--" +
         QByteArray::number(type) + "-ss1";
}
inline QByteArray move_request(int channel, int target) { return request(channel, target, 0); }
inline QByteArray read_request(int channel) { return request(channel, 0, 2); }
inline QByteArray settings_request() { return request(24, 0, 0); }

}  // namespace tessivo::system_test

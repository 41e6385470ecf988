// The product's SerialPort on a QSerialPort: it opens the device, takes its lock and applies
// the line settings; the bytes go through the device's descriptor itself, one system call for
// each step of an exchange.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QFileInfo>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/LockFiles.h"
#include "maestro/LineSettings.h"
#include "maestro/SerialPort.h"

namespace tessivo {
namespace {

// Bytes reach the kernel at once; a line that takes longer than this is treated as failing.
constexpr int kWriteTimeoutMs = 1000;

QSerialPort::Parity to_qt_parity(char parity) {
  switch (parity) {
    case 'E':
      return QSerialPort::EvenParity;
    case 'O':
      return QSerialPort::OddParity;
    case 'M':
      return QSerialPort::MarkParity;
    case 'S':
      return QSerialPort::SpaceParity;
    default:
      return QSerialPort::NoParity;
  }
}

QSerialPort::StopBits to_qt_stop_bits(int stop_tenths) {
  if (stop_tenths == 15) return QSerialPort::OneAndHalfStop;
  if (stop_tenths == 20) return QSerialPort::TwoStop;
  return QSerialPort::OneStop;
}

// The lock file QSerialPort takes for the port [port_name] (its portName(): the device's path
// without "/dev/"): "LCK.." and the name with '/' as '_', in the first of its lock folders that
// is readable and either holds that file or is writable.
QString lock_file_of(const QString& port_name) {
  static const char* const kLockFolders[] = {"/var/lock",         "/etc/locks", "/var/spool/locks",
                                             "/var/spool/uucp",   "/tmp",       "/var/tmp",
                                             "/var/lock/lockdev", "/run/lock"};
  if (port_name.isEmpty()) return {};
  const QString name = "/LCK.." + QString(port_name).replace('/', '_');
  for (const char* folder : kLockFolders) {
    const QFileInfo info{QString::fromLatin1(folder)};
    const QString path = info.filePath() + name;
    if (info.isReadable() && (QFileInfo::exists(path) || info.isWritable())) return path;
  }
  return {};
}

constexpr const char* kDeviceGone = "the device went away";

// Whether the terminal behind [fd] has hung up: its device went away (a USB device unplugged,
// the far end of a pseudo-terminal closed). Reads there give no bytes and no error.
bool hung_up(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

class QtSerialPort final : public SerialPort {
 public:
  QtSerialPort() {
    // A terminal that hangs up reports POLLERR and POLLHUP, which an exception notifier is
    // told of; a working one never raises it (it has no priority data). QSerialPort itself
    // reads nothing from a hung-up terminal without an error, and its notifier then fires
    // without end.
    hangup_watch_.setEnabled(false);
    QObject::connect(&hangup_watch_, &QSocketNotifier::activated, &hangup_watch_, [this] {
      hangup_watch_.setEnabled(false);
      last_error_ = kDeviceGone;
      if (on_failure) on_failure();
    });
  }
  ~QtSerialPort() override { hangup_watch_.setEnabled(false); }

  bool set_settings(const std::string& settings_text) override {
    const auto settings = parse_settings_text(settings_text);
    if (!settings) {
      last_error_ = "refused line settings: " + settings_text;
      return false;
    }
    // Applied together so a refused part leaves every previous setting in force.
    const LineSettings previous = settings_;
    settings_ = *settings;
    if (!apply_settings()) {
      settings_ = previous;
      apply_settings();
      return false;
    }
    return true;
  }

  bool set_device(const std::string& device) override {
    if (port_.isOpen()) {
      last_error_ = "device changed while open";
      return false;
    }
    port_.setPortName(QString::fromLocal8Bit(device.data(), static_cast<qsizetype>(device.size())));
    return true;
  }

  // QSerialPort keeps its own unbounded write buffer; the size is only checked.
  bool set_transmit_buffer_size(int bytes) override { return bytes > 0; }

  bool set_no_handshaking() override { return port_.setFlowControl(QSerialPort::NoFlowControl); }

  bool open() override {
    port_.clearError();
    // A program that died while it had the port open, or while it opened it, leaves the
    // port's lock file behind: it is taken over rather than keeping the port shut.
    if (const QString lock = lock_file_of(port_.portName()); !lock.isEmpty())
      remove_abandoned_lock(lock);
    if (!port_.open(QIODevice::ReadWrite)) {
      last_error_ = port_.errorString().toStdString();
      // Settings the device refuses give way to the last ones it took.
      if (port_.error() != QSerialPort::UnsupportedOperationError || settings_ == opened_with_) {
        return false;
      }
      settings_ = opened_with_;
      apply_settings();
      port_.clearError();
      if (!port_.open(QIODevice::ReadWrite)) {
        last_error_ = port_.errorString().toStdString();
        return false;
      }
    }
    opened_with_ = settings_;
    // QSerialPort sets the tty raw; settings given while closed take effect now.
    if (!apply_settings() || !port_.setFlowControl(QSerialPort::NoFlowControl)) {
      last_error_ = port_.errorString().toStdString();
    }
    port_.clearError();
    wait_for_one_byte();
    // Without an event loop on the thread nothing is watched; the reads still find it.
    if (QAbstractEventDispatcher::instance() != nullptr) {
      hangup_watch_.setSocket(port_.handle());
      hangup_watch_.setEnabled(true);
    }
    return true;
  }

  void close() override {
    hangup_watch_.setEnabled(false);
    if (port_.isOpen()) port_.close();
    port_.clearError();
  }

  bool is_open() const override { return port_.isOpen(); }

  // Straight to the descriptor: the bytes are in the kernel when it returns, and the caller
  // may wait without running the event loop.
  bool write(const std::string& bytes) override {
    if (!port_.isOpen()) {
      last_error_ = "port not open";
      return false;
    }
    const int fd = static_cast<int>(port_.handle());
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail_errno();
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kWriteTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return fail_errno();
    }
    return true;
  }

  bool read_all(std::string& bytes) override {
    bytes.clear();
    if (!port_.isOpen()) {
      last_error_ = "port not open";
      return false;
    }
    // What QSerialPort's own notifier pulled in while the event loop ran comes first; it
    // came before anything still in the kernel.
    if (port_.bytesAvailable() > 0) {
      const QByteArray held = port_.readAll();
      bytes.assign(held.constData(), static_cast<std::size_t>(held.size()));
    }
    const int fd = static_cast<int>(port_.handle());
    char chunk[512];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;  // nothing more has come
      // With VMIN 1 a read of nothing is the end of the line: the terminal hung up.
      if (n == 0) {
        last_error_ = kDeviceGone;
      } else {
        fail_errno();
      }
      bytes.clear();
      return false;
    }
  }

  bool wait_for_input(int timeout_ms) override {
    if (!port_.isOpen()) return false;
    if (port_.bytesAvailable() > 0) return true;
    pollfd p{static_cast<int>(port_.handle()), POLLIN, 0};
    // A hung-up terminal is ready too: the read that follows finds it gone.
    return ::poll(&p, 1, std::max(timeout_ms, 0)) > 0;
  }

  std::string last_error() const override { return last_error_; }

 private:
  bool apply_settings() {
    const bool applied =
        port_.setBaudRate(settings_.baud) &&
        port_.setDataBits(static_cast<QSerialPort::DataBits>(settings_.data_bits)) &&
        port_.setParity(to_qt_parity(settings_.parity)) &&
        port_.setStopBits(to_qt_stop_bits(settings_.stop_tenths));
    wait_for_one_byte();
    return applied;
  }

  // QSerialPort sets VMIN 0, under which a read of an empty line and one of a hung-up line
  // both give nothing. With VMIN 1 the empty line gives EAGAIN (the descriptor does not block)
  // and only the hung-up one gives nothing, so one read tells them apart.
  void wait_for_one_byte() {
    if (!port_.isOpen()) return;
    const int fd = static_cast<int>(port_.handle());
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0 || (tio.c_cc[VMIN] == 1 && tio.c_cc[VTIME] == 0)) return;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
  }

  bool fail_errno() {
    const int error = errno;
    last_error_ = hung_up(static_cast<int>(port_.handle())) ? std::string(kDeviceGone)
                                                            : std::string(std::strerror(error));
    return false;
  }

  QSerialPort port_;
  QSocketNotifier hangup_watch_{QSocketNotifier::Exception};
  LineSettings settings_;
  LineSettings opened_with_;
  std::string last_error_;
};

}  // namespace

std::unique_ptr<SerialPort> make_serial_port() { return std::make_unique<QtSerialPort>(); }

std::string serial_lock_file(const std::string& device) {
  QSerialPort port;
  port.setPortName(QString::fromLocal8Bit(device.data(), static_cast<qsizetype>(device.size())));
  return lock_file_of(port.portName()).toLocal8Bit().toStdString();
}

bool SerialPort::wait_for_input(int timeout_ms) {
  if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

}  // namespace tessivo

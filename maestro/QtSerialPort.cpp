// The product's SerialPort on a QSerialPort.
#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QFileInfo>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QString>
#include <chrono>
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

// Errors that mean the line itself failed; a timeout of a zero wait is not one.
bool is_failure(QSerialPort::SerialPortError error) {
  return error != QSerialPort::NoError && error != QSerialPort::TimeoutError;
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

  bool write(const std::string& bytes) override {
    if (!port_.isOpen()) {
      last_error_ = "port not open";
      return false;
    }
    port_.clearError();
    const QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (port_.write(data) != data.size()) return fail();
    // Push the bytes out now: the caller may wait without running the event loop.
    while (port_.bytesToWrite() > 0) {
      if (!port_.waitForBytesWritten(kWriteTimeoutMs)) return fail();
    }
    return !is_failure(port_.error()) || fail();
  }

  bool read_all(std::string& bytes) override {
    bytes.clear();
    if (!port_.isOpen()) {
      last_error_ = "port not open";
      return false;
    }
    port_.clearError();
    // readAll() only returns what the event loop has pulled in; a zero wait pulls in the
    // rest without blocking.
    port_.waitForReadyRead(0);
    const QByteArray data = port_.readAll();
    if (is_failure(port_.error())) {
      fail();
      port_.clearError();
      return false;
    }
    port_.clearError();
    if (data.isEmpty() && hung_up(static_cast<int>(port_.handle()))) {
      last_error_ = kDeviceGone;
      return false;
    }
    bytes.assign(data.constData(), static_cast<size_t>(data.size()));
    return true;
  }

  bool wait_for_input(int timeout_ms) override {
    if (!port_.isOpen()) return false;
    const bool more = port_.waitForReadyRead(timeout_ms);
    port_.clearError();  // a timeout is no failure of the port
    return more;
  }

  std::string last_error() const override { return last_error_; }

 private:
  bool apply_settings() {
    return port_.setBaudRate(settings_.baud) &&
           port_.setDataBits(static_cast<QSerialPort::DataBits>(settings_.data_bits)) &&
           port_.setParity(to_qt_parity(settings_.parity)) &&
           port_.setStopBits(to_qt_stop_bits(settings_.stop_tenths));
  }

  bool fail() {
    last_error_ = hung_up(static_cast<int>(port_.handle())) ? std::string(kDeviceGone)
                                                            : port_.errorString().toStdString();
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

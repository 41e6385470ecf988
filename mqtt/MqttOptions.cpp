/*
 * Turns what the user gives for the MQTT bridge into checked settings: the broker's address, the
 * robot's name, the channels to read and the password. The two parsers fill an MqttOptions and
 * report bad text through a bool and an error string, while the password reader throws MqttError.
 * MqttBridge's start checks the name again and reads the password file only then, so the options
 * carry the file's path and not its content.
 */
#include "mqtt/MqttOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QSysInfo>
#include <cerrno>
#include <cstring>

#include "base/FileDescriptor.h"
#include "base/PasswordProtection.h"
#include "tessivo/ControlCore.h"

namespace tessivo::mqtt {

namespace {
constexpr int kMaxRobotNameChars = 64;
constexpr off_t kMaxPasswordFileBytes = 4096;
}  // namespace

bool parse_broker_address(const QString& text, MqttOptions& options, QString& error) {
  const QString t = text.trimmed();
  QString host = t;
  QString port_text;
  // Brackets keep an IPv6 address apart from its port: "[::1]:1883" has its ] at 4, which gives
  // the host "::1" and the port text "1883". Without brackets, only a single colon marks a port,
  // so a bare "fe80::1" stays whole as the host.
  if (t.startsWith(QLatin1Char('['))) {
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    if (close < 0) {
      error = QStringLiteral("\"%1\" opens a [ without closing it").arg(t);
      return false;
    }
    host = t.mid(1, close - 1);
    const QString rest = t.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(QLatin1Char(':'))) {
        error = QStringLiteral("\"%1\" has text after the ]").arg(t);
        return false;
      }
      port_text = rest.mid(1);
    }
  } else if (t.count(QLatin1Char(':')) == 1) {
    host = t.section(QLatin1Char(':'), 0, 0);
    port_text = t.section(QLatin1Char(':'), 1);
  }
  static const QRegularExpression kHost(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._:%-]{1,253}")));
  if (!kHost.match(host).hasMatch()) {
    error = QStringLiteral("\"%1\" is not a broker's host name or address").arg(t);
    return false;
  }
  quint16 port = 0;
  // A null text means that no port was given; port then stays 0, which no given port can be.
  if (!port_text.isNull()) {
    bool ok = false;
    const int value = port_text.toInt(&ok);
    if (!ok || value < 1 || value > 65535) {
      error = QStringLiteral("\"%1\" is not a port 1..65535").arg(port_text);
      return false;
    }
    port = static_cast<quint16>(value);
  }
  // Written only once host and port have both passed, so a refused address leaves the options as
  // they were.
  options.host = host;
  options.port = port;
  return true;
}

bool valid_robot_name(const QString& name, QString& error) {
  static const QRegularExpression kName(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]+")));
  if (name.isEmpty() || name.size() > kMaxRobotNameChars || !kName.match(name).hasMatch()) {
    error = QStringLiteral(
                "the robot name \"%1\" must be 1 to %2 letters, digits, '-' or '_' (it is a "
                "topic level, so no '/', '+' or '#')")
                .arg(name.left(80))
                .arg(kMaxRobotNameChars);
    return false;
  }
  return true;
}

QString default_robot_name() {
  QString name;
  for (QChar c : QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0)) {
    // isLetterOrNumber() also accepts letters beyond ASCII, which valid_robot_name() refuses;
    // hence the second test.
    if (c.isLetterOrNumber() && c.unicode() < 0x80)
      name += c;
    else if (c == QLatin1Char('-') || c == QLatin1Char('_'))
      name += c;
  }
  name = name.left(kMaxRobotNameChars);
  // A host name with no usable character still gives a valid name.
  return name.isEmpty() ? QStringLiteral("robot") : name;
}

bool parse_readings(const QString& text, MqttOptions& options, QString& error) {
  const QString t = text.trimmed().toLower();
  // Replaces any earlier choice. After a false return the options may be half filled: "1,99"
  // leaves channel 1 in the list.
  options.readings.clear();
  if (t.isEmpty() || t == QLatin1String("all")) {
    options.read_all = true;
    return true;
  }
  options.read_all = false;
  if (t == QLatin1String("none")) return true;
  for (const QString& part : t.split(QLatin1Char(','))) {
    bool ok = false;
    const int channel = part.trimmed().toInt(&ok);
    if (!ok || channel < 0 || channel >= kChannelCount) {
      error = QStringLiteral("\"%1\" is not a channel 0..23 (give all, none or a list)")
                  .arg(part.trimmed().left(40));
      return false;
    }
    // A repeated channel is kept once, at its first place: "3,1,3" gives 3, 1.
    if (!options.readings.contains(channel)) options.readings << channel;
  }
  return true;
}

QByteArray read_password_file(const QString& path) {
  const std::string name = path.toStdString();
  auto fail = [&name](const std::string& why) {
    return MqttError("the MQTT password file " + name + " " + why);
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test below
  // then refuses it.
  FileDescriptor fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw fail("is a symbolic link; name the file itself");
    throw fail(std::string("cannot be opened: ") + std::strerror(errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    throw fail(std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail("is not a regular file");
  if (st.st_uid != ::geteuid()) throw fail("belongs to another user");
  // Any group or other bit refuses the file: 0640 fails, 0600 and 0400 pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw fail("can be read or written by others; make it private with: chmod 600 " + name);
  if (st.st_size > kMaxPasswordFileBytes) throw fail("is too long for a password file");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t got = ::read(fd.get(), bytes.data(), bytes.size());
  if (got < 0) {
    wipe_secret(bytes);
    throw fail(std::string("cannot be read: ") + std::strerror(errno));
  }
  // The file may have shrunk since fstat, so only the bytes really read count.
  bytes.resize(static_cast<std::size_t>(got));
  // The password ends at the first CR or LF, so an editor's final newline is not part of it.
  const std::size_t end = bytes.find_first_of("\r\n");
  QByteArray password(bytes.data(),
                      static_cast<qsizetype>(end == std::string::npos ? bytes.size() : end));
  // Wiped before the empty check, so that the buffer is cleared on the throwing path too.
  wipe_secret(bytes);
  if (password.isEmpty()) throw fail("holds no password on its first line");
  return password;
}

}  // namespace tessivo::mqtt

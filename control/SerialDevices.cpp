// Finding the Maestro's serial ports: the kernel's tty class tells each port's USB interface
// and the vendor of the device it belongs to; the udev links by id give the names that stay
// the same from one plug-in to the next.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <map>

#include "tessivo/ControlCore.h"

namespace tessivo {

namespace {

constexpr const char* kMaestroVendor = "1ffb";
constexpr int kCommandInterface = 0;
// A sysfs attribute is a line of text; nothing longer is read from one.
constexpr qint64 kAttributeBytes = 256;

QString attribute(const QString& folder, const char* name) {
  QFile file(QDir(folder).filePath(QLatin1String(name)));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.read(kAttributeBytes)).trimmed();
}

// The trailing number of a device name, for "ttyACM2" before "ttyACM10".
int device_number(const QString& name) {
  static const QRegularExpression kTrailing(QStringLiteral("(\\d+)$"));
  const QRegularExpressionMatch match = kTrailing.match(name);
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The links in [by_id], by the name of the device each points to.
std::map<QString, QString> links_by_device(const QString& by_id) {
  std::map<QString, QString> links;
  const QDir folder(by_id);
  const QFileInfoList entries = folder.entryInfoList(QDir::System | QDir::Files, QDir::Name);
  for (const QFileInfo& entry : entries) {
    if (!entry.isSymLink()) continue;
    const QString target = QFileInfo(entry.symLinkTarget()).fileName();
    // The command port's link (if00) wins should two links name one device.
    if (!target.isEmpty() && !links.contains(target)) links[target] = entry.filePath();
  }
  return links;
}

}  // namespace

std::vector<MaestroPort> findMaestroPorts(const SerialDeviceFolders& folders) {
  const std::map<QString, QString> links = links_by_device(folders.by_id);
  std::vector<std::pair<QString, MaestroPort>> found;
  const QDir ttys(folders.tty_class);
  for (const QString& name : ttys.entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot)) {
    // device: the USB interface the port belongs to; its parent, the USB device.
    const QString interface_folder =
        QFileInfo(ttys.filePath(name + QStringLiteral("/device"))).canonicalFilePath();
    if (interface_folder.isEmpty()) continue;
    const QString usb_folder = QFileInfo(interface_folder).path();
    if (attribute(usb_folder, "idVendor")
            .compare(QLatin1String(kMaestroVendor), Qt::CaseInsensitive) != 0)
      continue;
    bool number_ok = false;
    const int interface = attribute(interface_folder, "bInterfaceNumber").toInt(&number_ok, 16);
    MaestroPort port;
    port.device = QDir(folders.dev).filePath(name);
    const auto link = links.find(name);
    port.path = link != links.end() ? link->second : port.device;
    port.product = attribute(usb_folder, "product");
    port.serial = attribute(usb_folder, "serial");
    port.command = number_ok && interface == kCommandInterface;
    found.emplace_back(name, port);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const int na = device_number(a.first);
    const int nb = device_number(b.first);
    return na != nb ? na < nb : a.first < b.first;
  });
  std::vector<MaestroPort> ports;
  for (auto& [name, port] : found) ports.push_back(std::move(port));
  return ports;
}

QString maestroPortText(const MaestroPort& port) {
  QString text = port.path;
  QStringList about;
  if (port.path != port.device) about << port.device;
  QString board = port.product;
  if (!port.serial.isEmpty())
    board += (board.isEmpty() ? QString() : QStringLiteral(", ")) + "serial " + port.serial;
  if (!board.isEmpty()) about << board;
  if (!about.isEmpty()) text += " (" + about.join(QStringLiteral("; ")) + ")";
  return text;
}

QString chooseMaestroCommandPort(const std::vector<MaestroPort>& ports, QString& why) {
  std::vector<const MaestroPort*> commands;
  for (const MaestroPort& port : ports)
    if (port.command) commands.push_back(&port);
  if (commands.size() == 1) {
    why.clear();
    return commands.front()->path;
  }
  if (commands.empty()) {
    why = ports.empty()
              ? QStringLiteral("no Maestro is plugged in (no USB serial port of vendor 1ffb)")
              : QStringLiteral("no Maestro command port is plugged in (only TTL ports: %1)")
                    .arg(maestroPortText(ports.front()));
    return {};
  }
  QStringList listed;
  for (const MaestroPort* port : commands) listed << "  " + maestroPortText(*port);
  why = QStringLiteral(
            "%1 Maestros are plugged in; name the command port of the one to use "
            "with --serial-device PATH or [Host] Device=PATH:\n%2")
            .arg(commands.size())
            .arg(listed.join('\n'));
  return {};
}

}  // namespace tessivo

// Finding the Maestro's ports in a tty class folder and a by-id folder laid out as the kernel
// and udev lay them out, made in a temporary folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

// One USB serial port as the system shows it.
struct FakePort {
  const char* name;       // ttyACM0
  // The rows write it in either case, "1ffb" or "1FFB", and both must count as the same vendor.
  const char* vendor;     // idVendor
  const char* usb;        // the USB device's folder name, shared by the ports of one board
  const char* interface;  // bInterfaceNumber
  // It is written to the USB device's folder, so ports with the same usb value must carry the same
  // serial; otherwise the last one written stays.
  const char* serial;
  const char* by_id;  // the link's name in /dev/serial/by-id; nullptr: none
};

// Each fake port gets this product name, even the ones that are no Maestro, so a port that is left
// out must have been told apart by something else, its vendor.
constexpr const char* kProduct = "Pololu Mini Maestro 12-Channel USB Servo Controller";

// The constructor builds the whole tree, and the tests then only read it. The folder goes away
// with the object, so paths from folders(), dev() and by_id() lead somewhere only while it lives.
class FakeSystem {
 public:
  explicit FakeSystem(const std::vector<FakePort>& ports, bool with_by_id = true) {
    const QDir root(dir_.path());
    root.mkpath("sys/class/tty");
    root.mkpath("dev/serial/by-id");
    // Making by-id first also makes dev, which the device files below need. rmdir takes away only
    // the last folder, so dev stays.
    if (!with_by_id) root.rmdir("dev/serial/by-id");
    for (const FakePort& p : ports) {
      const QString usb = "sys/devices/usb1/" + QString(p.usb);
      // With usb "1-1" and interface "02" this is sys/devices/usb1/1-1/1-1:1.02.
      const QString interface = usb + "/" + p.usb + ":1." + p.interface;
      root.mkpath(interface + "/tty/" + p.name);
      // The ports of one board write these three files again with the same content, since opening
      // for writing empties the file first.
      write(usb + "/idVendor", p.vendor);
      write(usb + "/product", kProduct);
      write(usb + "/serial", p.serial);
      write(interface + "/bInterfaceNumber", p.interface);
      // /sys/class/tty/NAME is a link to the port's folder, whose device link names the interface.
      QFile::link(root.filePath(interface + "/tty/" + p.name),
                  root.filePath("sys/class/tty/" + QString(p.name)));
      // The link is resolved from the port's own folder: one step up is tty, two steps up is the
      // interface's folder with bInterfaceNumber.
      QFile::link("../..", root.filePath(interface + "/tty/" + p.name + "/device"));
      // A plain file takes the place of the device node; these tests look at names and links and
      // never talk to it.
      write("dev/" + QString(p.name), "");
      if (with_by_id && p.by_id)
        QFile::link("../../" + QString(p.name),
                    root.filePath("dev/serial/by-id/" + QString(p.by_id)));
    }
  }

  SerialDeviceFolders folders() const {
    return {dir_.filePath("sys/class/tty"), dir_.filePath("dev/serial/by-id"),
            dir_.filePath("dev")};
  }
  QString dev(const QString& name) const { return dir_.filePath("dev/" + name); }
  QString by_id(const QString& name) const { return dir_.filePath("dev/serial/by-id/" + name); }

 private:
  // ASSERT_TRUE returns from its function, which a constructor does not allow, so it stands in
  // this helper. After a failed open the constructor goes on, but the test is marked as failed.
  // The added newline must not show up in what is found: the serial is expected as "00012345".
  void write(const QString& path, const char* text) {
    QFile file(QDir(dir_.path()).filePath(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.write("\n");
  }

  QTemporaryDir dir_;
};

constexpr const char* kCommandLink =
    "usb-Pololu_Corporation_Pololu_Mini_Maestro_12-Channel_USB_Servo_Controller_00012345-if00";
// The endings if00 and if02 match the interface numbers "00" and "02" of the ports that carry
// these links.
constexpr const char* kTtlLink =
    "usb-Pololu_Corporation_Pololu_Mini_Maestro_12-Channel_USB_Servo_Controller_00012345-if02";
constexpr const char* kSecondLink =
    "usb-Pololu_Corporation_Pololu_Mini_Maestro_12-Channel_USB_Servo_Controller_00067890-if00";

// One Maestro: its two ports, the command port first.
const std::vector<FakePort> kOneMaestro = {
    {"ttyACM0", "1ffb", "1-1", "00", "00012345", kCommandLink},
    {"ttyACM1", "1ffb", "1-1", "02", "00012345", kTtlLink},
};

TEST(SerialDevicesTest, FindsBothPortsOfAMaestroAndChoosesItsCommandPort) {
  std::vector<FakePort> ports = kOneMaestro;
  // Another USB serial device is no Maestro.
  ports.push_back({"ttyACM2", "2341", "1-2", "00", "XYZ", "usb-Arduino_Uno_XYZ-if00"});
  ports.push_back({"ttyUSB0", "0403", "1-3", "00", "FT1", nullptr});
  const FakeSystem system(ports);
  const std::vector<MaestroPort> found = findMaestroPorts(system.folders());
  // Ends the test here on a wrong count, as the lines below index the list.
  ASSERT_EQ(found.size(), 2u);
  // path is the by-id link where there is one, while device is the file under dev.
  EXPECT_EQ(found[0].path, system.by_id(kCommandLink));
  EXPECT_EQ(found[0].device, system.dev("ttyACM0"));
  EXPECT_TRUE(found[0].command);
  EXPECT_EQ(found[0].product, kProduct);
  EXPECT_EQ(found[0].serial, "00012345");
  EXPECT_EQ(found[1].device, system.dev("ttyACM1"));
  EXPECT_FALSE(found[1].command);

  // Text is put in beforehand to show that a successful choice empties it.
  QString why = "left over";
  EXPECT_EQ(chooseMaestroCommandPort(found, why), system.by_id(kCommandLink));
  EXPECT_TRUE(why.isEmpty());
  EXPECT_EQ(maestroPortText(found[0]), system.by_id(kCommandLink) + " (" + system.dev("ttyACM0") +
                                           "; " + kProduct + ", serial 00012345)");
}

TEST(SerialDevicesTest, ChoosesOnlyWhenThereIsExactlyOneCommandPort) {
  struct Row {
    const char* name;
    std::vector<FakePort> ports;
    bool with_by_id;
    const char* chosen;  // the device the chosen path names; nullptr: none chosen
    // Pieces that the explanation must contain, in any order; an empty list checks nothing here.
    std::vector<const char*> said;
  };
  std::vector<FakePort> two = kOneMaestro;
  // The vendor in capitals must still count. The two boards have four ports between them, yet the
  // message must speak of 2 Maestros.
  two.push_back({"ttyACM10", "1FFB", "1-4", "00", "00067890", kSecondLink});
  two.push_back({"ttyACM11", "1ffb", "1-4", "02", "00067890", nullptr});
  const std::vector<Row> rows = {
      {"none", {}, true, nullptr, {"no Maestro is plugged in", "vendor 1ffb"}},
      {"no by-id folder: the device itself", kOneMaestro, false, "ttyACM0", {}},
      {"only a TTL port", {kOneMaestro[1]}, true, nullptr, {"only TTL ports", "ttyACM1"}},
      {"two Maestros",
       two,
       true,
       nullptr,
       {"2 Maestros are plugged in", "--serial-device", kCommandLink, kSecondLink,
        "serial 00067890"}},
  };
  for (const Row& row : rows) {
    const FakeSystem system(row.ports, row.with_by_id);
    const std::vector<MaestroPort> found = findMaestroPorts(system.folders());
    QString why;
    const QString chosen = chooseMaestroCommandPort(found, why);
    if (row.chosen) {
      // The path is compared as it is, not followed through a link, so a row with a chosen device
      // needs a port without a by-id link.
      EXPECT_EQ(chosen, system.dev(row.chosen)) << row.name;
      EXPECT_TRUE(why.isEmpty()) << row.name;
    } else {
      EXPECT_TRUE(chosen.isEmpty()) << row.name << ": " << chosen.toStdString();
    }
    for (const char* part : row.said)
      EXPECT_TRUE(why.contains(part)) << row.name << ": " << why.toStdString();
  }
}

// The ports are given with 10 first, and sorting by text would keep them so, because "1" comes
// before "2"; only comparing the numbers puts ttyACM2 ahead.
TEST(SerialDevicesTest, ListsPortsInTheOrderOfTheirNumbers) {
  const FakeSystem system({{"ttyACM10", "1ffb", "1-4", "00", "B", nullptr},
                           {"ttyACM2", "1ffb", "1-1", "00", "A", nullptr}});
  const std::vector<MaestroPort> found = findMaestroPorts(system.folders());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device, system.dev("ttyACM2"));
  EXPECT_EQ(found[1].device, system.dev("ttyACM10"));
}

// Missing folders give an empty list, not an error.
TEST(SerialDevicesTest, FoldersThatAreNotThereFindNothing) {
  EXPECT_TRUE(findMaestroPorts({"/nonexistent/tty", "/nonexistent/by-id", "/nonexistent"}).empty());
}

}  // namespace
}  // namespace tessivo

// Shows the host window on a control connected to the Maestro emulator, with a client logged in
// that moves, switches and reads, and saves a picture of it to the file named by the first
// argument. Runs on any platform, the offscreen one included:
//   QT_QPA_PLATFORM=offscreen host_window_screenshot docs/host-window.png [docs/host-motion.png]
// The second picture shows the poses and sequences tab.
#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EventLogView.h"
#include "HostWindow.h"
#include "MotionPane.h"
#include "api/JsonRpc.h"
#include "api/Motion.h"
#include "support/CoreOnEmulator.h"
#include "tessivo/ControlCore.h"

namespace {

// A row that leaves out the last two fields gets 0 for both pulse limits; in the table below only
// "gripper" sets its own.
struct Channel {
  int type;
  int device;
  const char* name;
  int min_us = 0;
  int max_us = 0;
};

// The row index serves as both the channel number and the device port, so order matters.
// "distance" at index 4 and "light" at index 6 must keep their places, because the input timer in
// main feeds device 12 port 4 and device 13 port 6. The setup loop reads exactly eight rows.
const Channel kChannels[] = {
    {0, 12, "base"},     {0, 12, "shoulder"}, {0, 12, "elbow"}, {0, 13, "gripper", 900, 2100},
    {2, 12, "distance"}, {1, 12, "lamp"},     {2, 13, "light"}, {1, 13, "fan"},
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: host_window_screenshot OUTPUT.png [MOTION.png]\n");
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);
  const QString motion_output = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString();

  // Declared outside the try block so that the core and emulator outlive it. The references taken
  // below, the window and the timers all depend on this object until main returns.
  std::unique_ptr<tessivo::testing::CoreOnEmulator> on;
  try {
    on = std::make_unique<tessivo::testing::CoreOnEmulator>(tessivo::testing::CoreSetup{
        .devices = {12, 13}, .before_open = [](tessivo::ControlCore& core) {
          core.setEnable_Events(true);
          core.setChannel_Limit(8);
          core.setactivator(900);
          // Property names count from 1, while ports and setChannelOptions count from 0. For n = 3
          // this writes Channel4_Type = 0, Channel4_Dev = 13 and Channel4_Port = 3, then sets the
          // options of channel 3 with limits 900 to 2100.
          for (int n = 0; n < 8; ++n) {
            const Channel& c = kChannels[n];
            const QByteArray prefix = "Channel" + QByteArray::number(n + 1);
            core.setProperty(prefix + "_Type", c.type);
            core.setProperty(prefix + "_Dev", c.device);
            core.setProperty(prefix + "_Port", n);
            tessivo::ChannelOptions options_n;
            options_n.name = QString::fromLatin1(c.name);
            options_n.min_us = c.min_us;
            options_n.max_us = c.max_us;
            if (n == 1) options_n.speed = 40;
            if (n == 3) options_n.acceleration = 10;
            core.setChannelOptions(n, options_n);
          }
        }});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_window_screenshot: %s\n", e.what());
    return 1;
  }
  tessivo::ControlCore& core = on->core();
  tessivo::sim::MaestroSim& sim = on->sim();
  const std::string& device = on->device();
  core.setScriptname1("wave.ext");
  core.setPassword("Secret");
  // Port 0 asks the system for any free port, so the real number has to be read back with
  // listeningPort() once listening has started.
  core.setTCP_Port(0);
  core.TCP_Listen();

  tessivo::host::HostWindow window({core, {}, QStringLiteral("robot.ini"), [] {
                                      return QStringLiteral("MQTT: online, tessivo/arm/");
                                    }});
  window.append_line(QStringLiteral("Emulator on ") + QString::fromStdString(device));
  window.append_line(QStringLiteral("Listening on port %1").arg(core.listeningPort()));
  window.show();

  // The sensors read something that changes.
  QElapsedTimer clock;
  clock.start();
  QTimer inputs;
  // With t in seconds, the first input swings between 140 and 900 and the second stays within 120
  // to 480.
  QObject::connect(&inputs, &QTimer::timeout, [&] {
    const double t = clock.elapsed() / 1000.0;
    sim.set_input(12, 4, static_cast<int>(520 + 380 * std::sin(t * 1.3)));
    sim.set_input(13, 6, static_cast<int>(300 + 120 * std::sin(t * 0.5) + 60 * std::sin(t * 3)));
  });
  inputs.start(50);

  // A client that logs in and sends a few requests.
  QTcpSocket client;
  std::string received;
  // TCP may deliver the prompt in pieces, so the text is collected until the whole word has
  // arrived. Clearing it then keeps later data from matching the same prompt and sending the
  // password again.
  QObject::connect(&client, &QTcpSocket::readyRead, [&] {
    received += client.readAll().toStdString();
    if (received.find("sendchkpass") != std::string::npos) {
      received.clear();
      client.write("SECRET");
    }
  });
  client.connectToHost(QHostAddress::LocalHost, core.listeningPort());
  const std::vector<const char*> requests = {
      "rr1-0--1200--0-ss1", "rr1-1--1700--0-ss1", "rr1-5--1--0-ss1",  "rr1-4--0--2-ss1",
      "rr1-3--1500--0-ss1", "rr1-1--0--2-ss1",    "rr1-7--1--0-ss1",  "rr1-2--1350--10-ss1",
      "rr1-24--0--0-ss1",   "rr1-6--0--0-ss1",    "rr1-0--0--269-ss1"};
  std::size_t next = 0;
  QTimer send;
  // One request goes out per tick, in list order. The timer is never stopped, so the bounds check
  // is what ends the sending. The first leaves about 1250 ms after setup and the eleventh at about
  // 5750 ms.
  QObject::connect(&send, &QTimer::timeout, [&] {
    if (next < requests.size()) client.write(requests[next++]);
  });
  QTimer::singleShot(800, [&] { send.start(450); });
  // A byte where a command must start: device 13 reports the error.
  QTimer::singleShot(3000, [&] { core.invoke("MscommOutput", {QStringLiteral("\xAA\x0D\x05")}); });

  // Set by the delayed lambda and read after the event loop ends; it decides the exit code.
  bool saved = false;
  QTimer::singleShot(25000, [&] {
    window.log().set_wire_shown(true);
    // Handling one event can post others, such as layout and repaint after the log changes, so
    // several passes run before the grab.
    for (int i = 0; i < 20; ++i) app.processEvents();
    saved = window.grab().save(output);
    // The second picture is tried only if the first was saved, and its result replaces the first
    // in saved, so exit code 0 means that every requested picture was written.
    if (saved && !motion_output.isEmpty()) {
      // Two poses and a sequence of them, as a user would save them from the pane.
      tessivo::api::Motion& motion = tessivo::api::Motion::of(core);
      // An error here is only printed: the second picture is still taken and the exit code does
      // not reflect the failure.
      try {
        motion.save_pose(QStringLiteral("arm raised"), std::nullopt);
        core.moveChannel(1, 1100);
        core.moveChannel(2, 1900);
        motion.save_pose(QStringLiteral("arm lowered"), std::nullopt);
        // The steps refer to the poses by name, so these strings must match the ones saved above.
        motion.save_sequence(
            QStringLiteral("wave"),
            QJsonArray{QJsonObject{{"pose", "arm raised"}, {"ms", 600}},
                       QJsonObject{{"pose", "arm lowered"}, {"ms", 400}}});
      } catch (const tessivo::api::RpcError& e) {
        std::fprintf(stderr, "host_window_screenshot: %s\n", qPrintable(e.message));
      }
      // The poses and the sequence were added through the API rather than in the pane, so it is
      // reloaded before the grab.
      window.motion().reload();
      // Widgets are looked up by object name; if one is not found, its selection is skipped and
      // the picture is taken anyway.
      if (auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("LowerTabs")))
        tabs->setCurrentIndex(1);
      if (auto* list = window.findChild<QListWidget*>(QStringLiteral("Sequences")))
        list->setCurrentRow(0);
      for (int i = 0; i < 20; ++i) app.processEvents();
      saved = window.grab().save(motion_output);
    }
    app.quit();
  });
  app.exec();
  client.disconnectFromHost();
  core.TCP_Close();
  if (!saved) std::fprintf(stderr, "host_window_screenshot: no picture taken\n");
  return saved ? 0 : 1;
}

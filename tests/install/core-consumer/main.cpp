// An outside service that uses the installed control core without widgets: it runs under a
// QCoreApplication, sets properties, calls members by name and through the dispatch table,
// takes an event raised by a real client on loopback, and checks that neither Qt Gui nor Qt
// Widgets was loaded into the process.
#include <tessivo/ControlCore.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <cstdio>
#include <exception>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

template <typename Done>
bool wait_for(Done done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

int run() {
  tessivo::ControlCore core;
  QString last_disconnect;
  QObject::connect(
      &core, &tessivo::ControlCore::Disconnevent, &core,
      [&last_disconnect](QString& alldata) { last_disconnect = alldata; }, Qt::DirectConnection);

  check(core.setProperty("TCP_Port", 0), "setProperty TCP_Port");
  core.setUser_Limit(3);
  check(core.property("User_Limit").toInt() == 3, "User_Limit reads back 3");
  check(core.invoke(QStringLiteral("Company")).toString() == core.Company(),
        "a property read through the dispatch table");
  bool refused = false;
  try {
    core.ShowCompiler();
  } catch (const std::exception&) {
    refused = true;
  }
  check(refused, "ShowCompiler without the widget library is refused with an error");

  core.TCP_Listen();
  check(core.IsListening() == QStringLiteral("Listening"), "IsListening says Listening");
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, core.listeningPort());
  QByteArray received;
  QObject::connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
  check(wait_for([&] { return !received.isEmpty(); }), "the server sends its login prompt");
  client.write("not the password");
  check(wait_for([&] { return !last_disconnect.isEmpty(); }), "a refused login raises Disconnevent");
  core.TCP_Close();

  QFile maps(QStringLiteral("/proc/self/maps"));
  check(maps.open(QIODevice::ReadOnly), "read the process's maps");
  const QByteArray loaded = maps.readAll();
  check(!loaded.contains("libQt6Gui") && !loaded.contains("libQt6Widgets"),
        "neither Qt Gui nor Qt Widgets is loaded");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    const int rc = run();
    std::puts(rc == 0 ? "core consumer ok" : "core consumer FAILED");
    return rc;
  } catch (const std::exception& e) {
    std::printf("core consumer FAILED: %s\n", e.what());
    return 1;
  }
}

// An outside program that uses the installed control: it subclasses it, sets a property and
// calls methods by name, and takes its events on direct connections with by-reference
// arguments, one raised by a real client on loopback.
#include <tessivo/RobotControl.h>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaProperty>
#include <QTcpSocket>
#include <QVariant>
#include <cstdio>
#include <exception>

namespace {

class HostControl : public tessivo::RobotControl {
  Q_OBJECT
 public:
  QString last_disconnect;
  int messages = 0;

 public slots:
  void on_disconnect(QString& alldata) {
    last_disconnect = alldata;
    alldata = QStringLiteral("seen by host");
  }
  void on_message(QString& alldata) {
    ++messages;
    alldata.append(QStringLiteral("+host"));
  }
};

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

// Runs events until done() holds or ten seconds pass.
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
  HostControl control;
  QObject::connect(&control, &tessivo::RobotControl::Disconnevent, &control,
                   &HostControl::on_disconnect, Qt::DirectConnection);
  // The string form finds the signal by its name in the installed library's meta-object.
  check(QObject::connect(&control, SIGNAL(MsgArrived(QString&)), &control,
                         SLOT(on_message(QString&)), Qt::DirectConnection),
        "connect MsgArrived by name");

  check(control.setProperty("User_Limit", 3), "setProperty User_Limit");
  check(control.property("User_Limit").toInt() == 3, "property User_Limit reads back 3");
  check(control.setProperty("TCP_Port", 0), "setProperty TCP_Port");
  const QMetaObject& meta = *control.metaObject();
  const int last_rec = meta.indexOfProperty("TCP_Last_msg_Rec");
  check(last_rec >= 0 && !meta.property(last_rec).isWritable(), "TCP_Last_msg_Rec is read-only");

  // By-reference arguments: the handler's change reaches the one who raised the event.
  QString text = QStringLiteral("hello");
  emit control.MsgArrived(text);
  check(text == QStringLiteral("hello+host") && control.messages == 1,
        "MsgArrived handler changes its argument");

  check(QMetaObject::invokeMethod(&control, "TCP_Listen"), "invoke TCP_Listen by name");
  QString listening;
  check(QMetaObject::invokeMethod(&control, "IsListening", Q_RETURN_ARG(QString, listening)) &&
            listening == QStringLiteral("Listening"),
        "IsListening says Listening");
  const quint16 port = control.listeningPort();
  check(port != 0, "the system chose a port");
  check(control.invoke(QStringLiteral("TCP_Active_Connections")).toInt() == 0,
        "invoke TCP_Active_Connections through the dispatch table");

  // A real client that gives a wrong password is refused and raises Disconnevent.
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, port);
  QByteArray received;
  QObject::connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
  check(wait_for([&] { return !received.isEmpty(); }), "the server sends its login prompt");
  client.write("not the password");
  check(wait_for([&] { return !control.last_disconnect.isEmpty(); }),
        "a refused login raises Disconnevent");
  check(control.last_disconnect.startsWith(QStringLiteral("Validation Failed from ")),
        "Disconnevent says why");
  std::printf("Disconnevent: %s\n", qPrintable(control.last_disconnect));

  QMetaObject::invokeMethod(&control, "TCP_Close");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  try {
    const int rc = run();
    std::puts(rc == 0 ? "consumer ok" : "consumer FAILED");
    return rc;
  } catch (const std::exception& e) {
    std::printf("consumer FAILED: %s\n", e.what());
    return 1;
  }
}

#include "main.moc"

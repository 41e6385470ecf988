// tessivo-host as a user runs it: a separate headless process with the built-in emulator,
// driven over TCP as a remote client would.
#include <gtest/gtest.h>

#include <cstdio>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QTemporaryDir>
#include <QTest>

#include "pty_prompt.h"
#include "support/EventLoopWait.h"

namespace {

// Runs the host program as a separate process and judges it from outside: by its exit codes, its
// printed log, its replies over TCP and the web socket, and the files it leaves. Each test has its
// own temporary directory, which serves as working directory and holds robot.ini. Runs that end by
// themselves go through run_tool; the host that stays up is the member process, mostly launched by
// start_host and ended by the test or by TearDown. What that host prints is gathered in one
// growing buffer, which the waiting helpers extend and the tests search. Tests that log in first
// store a password with a tool run, then start the host, then connect to the port it printed.
class HostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no host is started without a
    // directory and a configuration.
    ASSERT_TRUE(dir.isValid());
    env = QProcessEnvironment::systemEnvironment();
    // Per-user settings that follow the XDG rules go into the temporary directory, apart from
    // those of the account running the tests.
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    QFile config(dir.filePath("robot.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // Port 0 lets the system pick a free port, so tests do not collide; start_host learns the
    // number from the log. The text ends inside [RobotControl], so a bare key appended by a test
    // still belongs to that section.
    config.write("[RobotControl]\nEnable_Events=true\nTCP_Port=0\nChannel5_Type=2\nUser_Limit=2\n");
    config.close();
  }

  // Runs after a failed ASSERT or a skip too, so a test may return early with the host still up.
  // The host is asked to terminate and given 10 s to end in its own way.
  void TearDown() override {
    if (host.state() != QProcess::NotRunning) {
      host.terminate();
      host.waitForFinished(10000);
    }
  }

  // Runs the program once to its end and returns its exit code. The text in out is standard output
  // followed by standard error, so it does not show how the two were interleaved; it replaces what
  // out held before.
  int run_tool(const QStringList& args, const QByteArray& input, QByteArray* out = nullptr) {
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(dir.path());
    tool.start(TESSIVO_HOST, args);
    tool.write(input);
    // Closing the channel gives the tool an end of input after the given bytes. With an empty
    // input it meets that end at once instead of waiting for a password.
    tool.closeWriteChannel();
    tool.waitForFinished(20000);
    if (out) *out = tool.readAllStandardOutput() + tool.readAllStandardError();
    return tool.exitCode();
  }

  // Starts the host and returns the port it listens on.
  int start_host(QStringList extra = {}) {
    // The environment is taken when the host starts, so a test that changes env must do so before
    // this call.
    host.setProcessEnvironment(env);
    host.setWorkingDirectory(dir.path());
    host.start(TESSIVO_HOST,
               QStringList{"--headless", "--simulate", "--config", "robot.ini"} + extra);
    if (!host.waitForStarted(10000)) return -1;
    const QByteArray marker = "Listening on port ";
    // At most 200 waits of 100 ms, about 20 s if the host prints nothing. All text read on the way
    // stays in output, so lines printed before the port can still be checked later.
    for (int i = 0; i < 200 && !output.contains(marker); ++i) {
      host.waitForReadyRead(100);
      output += host.readAllStandardOutput();
    }
    // The number is what stands between the marker and the line end: "Listening on port 40123"
    // gives 40123. A host that did not start or never printed the marker gives -1, which is why
    // callers ask for a port above 0.
    const int at = output.indexOf(marker);
    if (at < 0) return -1;
    return output.mid(at + marker.size()).split('\n').first().toInt();
  }

  // Searches the whole buffer, so text that was read earlier counts at once. To wait for a second
  // occurrence a test has to count or search from an offset. A wait cut short by new data still
  // counts as 50 ms, so ms is an upper bound.
  bool wait_for_output(const QByteArray& text, int ms = 10000) {
    for (int waited = 0; waited < ms && !output.contains(text); waited += 50) {
      host.waitForReadyRead(50);
      output += host.readAllStandardOutput();
    }
    // Looks once more, because the text may have come with the last read of the loop.
    return output.contains(text);
  }

  // The port of the web panel the host started with --web 127.0.0.1:0, once it says so; 0
  // when it does not.
  int web_port() {
    const QByteArray marker = "Web panel on http://127.0.0.1:";
    if (!wait_for_output(marker)) return 0;
    return output.mid(output.indexOf(marker) + marker.size()).split('/').first().toInt();
  }

  // Waits until the bytes are written, because no event loop runs here that would send Qt's write
  // buffer later.
  static void send(QTcpSocket& socket, const QByteArray& text) {
    socket.write(text);
    socket.waitForBytesWritten(5000);
  }

  // The file names mapped into the running host.
  QByteArray host_maps() {
    // On Linux this lists the files mapped into the process, shared libraries included. An empty
    // result means the list could not be read, and the tests that use it skip rather than fail.
    QFile maps(QString("/proc/%1/maps").arg(host.processId()));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
  }

  // Waits for the first bytes, then runs the event loop for 50 ms more so that a reply split over
  // several packets arrives whole. Silence gives an empty array after ms.
  static QByteArray receive(QTcpSocket& socket, int ms = 5000) {
    socket.waitForReadyRead(ms);
    QTest::qWait(50);
    return socket.readAll();
  }

  // Declared before host, hence destroyed after it: the directory is removed once the process
  // object is gone.
  QTemporaryDir dir;
  QProcessEnvironment env;
  QProcess host;
  // Standard output of host since its start. It is never emptied during a test, which lets checks
  // for absent text, such as a password, cover the whole run.
  QByteArray output;
};

TEST_F(HostProcess, ClientLogsInMovesAServoAndReadsASensor) {
  QByteArray said;
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n", &said), 0)
      << said.constData();
  QFile config(dir.filePath("robot.ini"));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  // The password must not stand in the file as it was typed.
  EXPECT_FALSE(config.readAll().contains("Robot7"));
  config.close();

  const int port = start_host();
  ASSERT_GT(port, 0) << output.constData();
  // The event log's words, with the device beside the text clients get.
  EXPECT_TRUE(wait_for_output("host       Serial port: Connected to Port#2 (/dev/pts/"))
      << output.constData();

  QTcpSocket client;
  client.connectToHost("127.0.0.1", static_cast<quint16>(port));
  ASSERT_TRUE(client.waitForConnected(5000));
  EXPECT_EQ(receive(client), "sendchkpass");
  // The TCP client sends the password in capitals although "Robot7" was stored; the web login in
  // later tests sends it as typed.
  send(client, "ROBOT7");
  EXPECT_EQ(receive(client), "readytogo");
  EXPECT_TRUE(wait_for_output("Client logged in from 127.0.0.1 (1 now)")) << output.constData();

  // The fields are wire channel, value and command: channel 3, 1500 us, command 0 for a move. Wire
  // channels count from 0, so 3 is Channel4 in the log and the configuration.
  send(client, "rr1-3--1500--0-ss1");
  EXPECT_TRUE(wait_for_output("client     move channel 3 (Channel4) to 1500 us\n"))
      << output.constData();

  // Command 2 reads the position back. The reply is in quarter microseconds, 1500 * 4 = 6000,
  // while the log gives the same reading as 1500 us.
  send(client, "rr1-3--0--2-ss1");
  EXPECT_EQ(receive(client, 10000), "cr1-3--6000--0-ss1");
  EXPECT_TRUE(wait_for_output("reply      read channel 3 (Channel4): 1500 us\n"))
      << output.constData();

  send(client, "rr1-4--0--0-ss1");  // wire channel 4 is Channel5, a sensor
  const QByteArray sensor = receive(client, 10000);
  EXPECT_TRUE(sensor.startsWith("cr1-4--")) << sensor.constData();
  // The reply can reach the client before the reading is in the data file, so the file gets a
  // moment.
  QTest::qWait(200);
  QFile log(dir.filePath("sensor_maestro_host.dat"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  // The prefix "cr1-4--" is 7 characters long, and the reading runs from there to "--0-ss1". A
  // reply of "cr1-4--512--0-ss1" gives 512, so the file has to end with ",4,512" and a line end.
  EXPECT_TRUE(
      log.readAll().endsWith(",4," + sensor.mid(7, sensor.indexOf("--0-ss1") - 7) + "\r\n"));

  client.disconnectFromHost();
  EXPECT_TRUE(wait_for_output("connection User Disconnected from 127.0.0.1"))
      << output.constData();
  // Neither the spelling sent by the client nor the one stored may show up anywhere in the log.
  EXPECT_FALSE(output.contains("ROBOT7"));
  EXPECT_FALSE(output.contains("Robot7"));
  // Every line has its time; the wire text only on demand.
  const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\w+ +\\S");
  for (const QByteArray& line : output.split('\n')) {
    // Splitting at line ends leaves an empty piece after the last one; it has no time stamp to
    // check.
    if (line.isEmpty()) continue;
    EXPECT_TRUE(stamped.match(QString::fromUtf8(line)).hasMatch()) << line.constData();
  }
  EXPECT_FALSE(output.contains("MsgArrived")) << output.constData();

  host.terminate();
  ASSERT_TRUE(host.waitForFinished(10000));
  // QProcess reports a process killed by a signal as a crash. A normal exit with code 0 therefore
  // shows that the host handled the terminate request and left by itself.
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 0);
}

TEST_F(HostProcess, WrongPasswordIsRefusedAndNotShown) {
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  const int port = start_host();
  ASSERT_GT(port, 0) << output.constData();
  QTcpSocket client;
  client.connectToHost("127.0.0.1", static_cast<quint16>(port));
  ASSERT_TRUE(client.waitForConnected(5000));
  EXPECT_EQ(receive(client), "sendchkpass");
  send(client, "GUESS1");
  EXPECT_EQ(receive(client), "Failed Validation");
  EXPECT_TRUE(wait_for_output("connection Validation Failed from 127.0.0.1"))
      << output.constData();
  // A refused password stays out of the log as well: a mistyped one may be close to the real one.
  EXPECT_FALSE(output.contains("GUESS1"));
}

TEST_F(HostProcess, BadConfigurationEndsWithAClearMessageAndKeepsTheFile) {
  QFile config(dir.filePath("robot.ini"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  // Only Com_Port is malformed. With --save on the command line the host would have a reason to
  // write the file, so the comparison at the end shows that a failed start leaves it byte for byte
  // as it was.
  const QByteArray text = "[RobotControl]\nCom_Port=two\nTCP_Port=5001\n";
  config.write(text);
  config.close();
  QByteArray said;
  EXPECT_EQ(run_tool({"--headless", "--simulate", "--config", "robot.ini", "--save"}, "", &said),
            3);
  EXPECT_TRUE(said.contains("Com_Port")) << said.constData();
  EXPECT_TRUE(said.contains("robot.ini")) << said.constData();
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  EXPECT_EQ(config.readAll(), text);
}

TEST_F(HostProcess, PortInUseIsReportedWithItsNumber) {
  // This host keeps running through the test and so keeps its port taken while the second one
  // tries to listen on it.
  const int port = start_host();
  ASSERT_GT(port, 0);
  QFile config(dir.filePath("second.ini"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("[RobotControl]\nTCP_Port=" + QByteArray::number(port) + "\n");
  config.close();
  QByteArray said;
  // Exit code 4 stands for the port that cannot be opened, apart from 3 for a bad configuration
  // and 2 for a usage error.
  EXPECT_EQ(run_tool({"--headless", "--simulate", "--config", "second.ini"}, "", &said), 4);
  EXPECT_TRUE(said.contains(QByteArray::number(port))) << said.constData();
}

TEST_F(HostProcess, WithoutPasswordTheHostSaysHowToSetOne) {
  QFile fresh(dir.filePath("fresh.ini"));
  ASSERT_TRUE(fresh.open(QIODevice::WriteOnly));
  fresh.write("[RobotControl]\nTCP_Port=0\n");
  fresh.close();
  // The extra options follow the default ones, so --config is given twice here, with fresh.ini
  // last.
  const int port = start_host({"--config", "fresh.ini"});
  ASSERT_GT(port, 0) << output.constData();
  host.terminate();
  host.waitForFinished(10000);
  // Standard error is not part of output: the helpers drain standard output alone, and QProcess
  // keeps the other stream until it is read here.
  const QByteArray errors = host.readAllStandardError();
  EXPECT_TRUE(errors.contains("no client can log in")) << errors.constData();
  EXPECT_TRUE(errors.contains("--set-password")) << errors.constData();
}

TEST_F(HostProcess, SetPasswordCreatesAMissingConfiguration) {
  EXPECT_EQ(run_tool({"--config", "new.ini", "--set-password"}, "Pw\n"), 0);
  QFile config(dir.filePath("new.ini"));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  const QByteArray text = config.readAll();
  EXPECT_TRUE(text.contains("Password=")) << text.constData();
  // A password stored as typed would appear as "Pw" right before a line end.
  EXPECT_FALSE(text.contains("Pw\n"));
  EXPECT_EQ(run_tool({"--config", "new.ini", "--set-password"}, ""), 2);  // nothing given
}

TEST_F(HostProcess, CtrlCAtThePasswordPromptLeavesTheTerminalEchoing) {
  // Needs a pseudo-terminal rather than run_tool's pipes, because echo is a terminal setting and
  // Ctrl-C becomes a signal there.
  const pty_prompt::Interrupted run = pty_prompt::interrupt_at_prompt(
      {TESSIVO_HOST, "--config", "robot.ini", "--set-password"}, dir.path().toStdString(),
      {"XDG_CONFIG_HOME=" + dir.filePath("config").toStdString()});
  EXPECT_NE(run.shown.find("Password: "), std::string::npos) << run.shown;
  ASSERT_TRUE(run.ended);
  // The program has to die of SIGINT itself, not exit with a code of its own, so that whoever
  // started it can tell it was interrupted. Echo must be back on by then.
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT);
  EXPECT_TRUE(run.echo_on);
  QFile config(dir.filePath("robot.ini"));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  // The configuration from SetUp has no password entry, and an interrupted prompt must not add
  // one.
  EXPECT_FALSE(config.readAll().contains("Password"));
}

// Without any display the window cannot open: a usage error is still a usage error, and the
// GUI start ends with a message rather than Qt's abort.
TEST_F(HostProcess, WithoutADisplayTheHostExplainsInsteadOfAborting) {
  // The platform variable goes too: a value such as offscreen would let the window start without a
  // display. The change is in env, so it holds for the three runs below.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  QByteArray said;
  EXPECT_EQ(run_tool({"--no-such-option"}, "", &said), 2);
  EXPECT_TRUE(said.contains("no-such-option")) << said.constData();
  // Valid options without --headless ask for the window, which is where the missing display
  // matters; the message has to point to the way out.
  EXPECT_EQ(run_tool({"--config", "robot.ini"}, "", &said), 6);
  EXPECT_TRUE(said.contains("--headless")) << said.constData();
  // The help, like the usage error above, has to work before any display is needed.
  EXPECT_EQ(run_tool({"--help"}, "", &said), 0);
  EXPECT_TRUE(said.contains("Exit codes")) << said.constData();
}

TEST_F(HostProcess, WindowStartsOnTheOffscreenPlatform) {
  QProcessEnvironment gui = env;
  gui.insert("QT_QPA_PLATFORM", "offscreen");
  host.setProcessEnvironment(gui);
  host.setWorkingDirectory(dir.path());
  // Started directly, because start_host always passes --headless.
  host.start(TESSIVO_HOST, {"--simulate", "--config", "robot.ini"});
  ASSERT_TRUE(wait_for_output("Listening on port ")) << output.constData();
  const QByteArray maps = host_maps();
  if (maps.isEmpty()) GTEST_SKIP() << "the host is not dumpable: its maps need root to read";
  // The window code and Qt Widgets appear as mapped libraries here; the headless test below uses
  // the same list to show their absence.
  EXPECT_TRUE(maps.contains("tessivo-host-window.so"));
  EXPECT_TRUE(maps.contains("libQt6Widgets"));
  host.terminate();
  ASSERT_TRUE(host.waitForFinished(10000));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 0);
  const QByteArray errors = host.readAllStandardError();
  // "qt.qpa" is the logging category of Qt's platform layer, so its absence shows that the
  // offscreen platform loaded without complaint.
  EXPECT_FALSE(errors.contains("qt.qpa")) << errors.constData();
}

// A headless host runs the control core alone: neither Qt Gui nor Qt Widgets, nor the window
// module, is loaded, whatever platform the environment names.
TEST_F(HostProcess, HeadlessHostLoadsNoGuiLibrary) {
  // Names a usable platform on purpose: it must be --headless, not a missing display, that keeps
  // the window libraries out.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  ASSERT_GT(start_host(), 0) << output.constData();
  const QByteArray maps = host_maps();
  if (maps.isEmpty()) GTEST_SKIP() << "the host is not dumpable: its maps need root to read";
  // Proves that the list is a real one before anything is concluded from names that are not in it.
  ASSERT_TRUE(maps.contains("libQt6Core"));
  EXPECT_TRUE(maps.contains("libtessivo-core"));
  // "libtessivo.so" is written with its suffix so that it does not match libtessivo-core, which
  // has to be there.
  for (const char* library : {"libQt6Gui", "libQt6Widgets", "libtessivo.so", "tessivo-host-window"})
    EXPECT_FALSE(maps.contains(library)) << library;
}

TEST_F(HostProcess, ASerialDeviceThatDoesNotOpenIsNamed) {
  const QString absent = dir.filePath("no-such-tty");
  host.setProcessEnvironment(env);
  host.setWorkingDirectory(dir.path());
  // Without --simulate the host tries the named device. It must still listen for clients when that
  // device does not open.
  host.start(TESSIVO_HOST, {"--headless", "--config", "robot.ini", "--serial-device", absent});
  ASSERT_TRUE(wait_for_output("Listening on port ")) << output.constData();
  EXPECT_TRUE(output.contains("Serial port: Not Connected (" + absent.toUtf8() + ")"))
      << output.constData();
  host.terminate();
  ASSERT_TRUE(host.waitForFinished(10000));
  const QByteArray errors = host.readAllStandardError();
  EXPECT_TRUE(errors.contains(absent.toUtf8())) << errors.constData();
  // And the Maestro ports there are, if any.
  EXPECT_TRUE(errors.contains("No Maestro is plugged in") ||
              errors.contains("Maestro command ports plugged in"))
      << errors.constData();
}

// [Host] Device names the device as --serial-device does; the option wins.
TEST_F(HostProcess, TheConfiguredDeviceIsOpenedAndTheOptionOverridesIt) {
  // Neither device exists. The name in the "Not Connected" line tells which of the two the host
  // tried.
  const QString configured = dir.filePath("configured-tty");
  QFile config(dir.filePath("robot.ini"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("[RobotControl]\nTCP_Port=0\n[Host]\nDevice=" + configured.toUtf8() + "\n");
  config.close();
  const QString given = dir.filePath("given-tty");
  // One start of the host: the options added to the command line, and the device its log must
  // name.
  struct Row {
    QStringList extra;
    QString named;
  };
  for (const Row& row : {Row{{}, configured}, Row{{"--serial-device", given}, given}}) {
    SCOPED_TRACE(row.named.toStdString());
    // A process of its own for each row, since TearDown looks after host alone; it is ended and
    // waited for at the foot of the loop.
    QProcess run;
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(dir.path());
    run.start(TESSIVO_HOST, QStringList{"--headless", "--config", "robot.ini"} + row.extra);
    ASSERT_TRUE(run.waitForStarted(10000));
    QByteArray said;
    for (int i = 0; i < 200 && !said.contains("Listening on port "); ++i) {
      run.waitForReadyRead(100);
      said += run.readAllStandardOutput();
    }
    EXPECT_TRUE(said.contains("Listening on port ")) << said.constData();
    EXPECT_TRUE(said.contains("Serial port: Not Connected (" + row.named.toUtf8() + ")"))
        << said.constData();
    run.terminate();
    ASSERT_TRUE(run.waitForFinished(10000));
  }
}

// auto takes the one Maestro's command port; without one it says so and ends (exit 5), rather
// than run on a device nobody named.
TEST_F(HostProcess, AutoWithoutAMaestroSaysSoAndEnds) {
  // With a real Maestro present, auto would find it and the expected failure could not occur. The
  // entries are links to device nodes, which QDir lists only when asked for system files.
  if (!QDir("/dev/serial/by-id").entryList({"*Pololu*"}, QDir::System).isEmpty())
    GTEST_SKIP() << "a Maestro is plugged in here";
  // Asks for auto in both ways: by the option, and by the Device key in a file. The empty list
  // stands for the second.
  for (const QStringList& how : {QStringList{"--serial-device", "auto"}, QStringList{}}) {
    if (how.isEmpty()) {
      // The file object ends with this block, which closes and flushes it before the host reads
      // the configuration.
      QFile config(dir.filePath("auto.ini"));
      ASSERT_TRUE(config.open(QIODevice::WriteOnly));
      config.write("[RobotControl]\nTCP_Port=0\n[Host]\nDevice=auto\n");
    }
    QByteArray said;
    const QStringList arguments =
        QStringList{"--headless", "--config", how.isEmpty() ? "auto.ini" : "robot.ini"} + how;
    EXPECT_EQ(run_tool(arguments, "", &said), 5) << said.constData();
    EXPECT_TRUE(said.contains("serial device auto: no Maestro is plugged in (no USB serial port "
                              "of vendor 1ffb)"))
        << said.constData();
  }
}

// A logged-in client of the running host.
struct HostClient {
  QTcpSocket socket;
  // The greeting has to arrive before the password is sent. A timeout or any other text at either
  // step gives false, so a test can assert on the whole exchange.
  bool login(int port, const QByteArray& password) {
    socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
    if (!socket.waitForConnected(5000) || !socket.waitForReadyRead(5000)) return false;
    if (socket.readAll() != "sendchkpass") return false;
    socket.write(password);
    socket.waitForBytesWritten(5000);
    return socket.waitForReadyRead(5000) && socket.readAll() == "readytogo";
  }
  void send(const QByteArray& request) {
    socket.write(request);
    socket.waitForBytesWritten(5000);
  }
  // Collects until the text ends with the closing mark of a reply or the time is up, and returns
  // whatever came. Replies are not matched to requests, so an earlier reply left unread would be
  // returned here first.
  QByteArray ask(const QByteArray& request, int ms = 10000) {
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (!got.endsWith("-ss1") && t.elapsed() < ms) {
      socket.waitForReadyRead(50);
      got += socket.readAll();
    }
    return got;
  }
};

TEST_F(HostProcess, HostSettingsChooseTheTimingAndTheChannelsOwnRanges) {
  QFile config(dir.filePath("robot.ini"));
  ASSERT_TRUE(config.open(QIODevice::Append));
  // Channel4 is wire channel 3, the one the requests below use.
  config.write("[Host]\nTiming=fast\n[Channel4]\nName=wrist\nMin=1000\nMax=2000\n");
  config.close();
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  const int port = start_host();
  ASSERT_GT(port, 0) << output.constData();
  HostClient client;
  ASSERT_TRUE(client.login(port, "ROBOT7"));
  client.send("rr1-3--2400--0-ss1");  // no reply; the read after it is served in order
  EXPECT_EQ(client.ask("rr1-3--0--2-ss1"), "cr1-3--8000--0-ss1");  // clamped to 2000 us

  // The command line wins over [Host]; a timing that does not exist is a usage error.
  QByteArray said;
  // The same word is exit code 2 as an option but 3 as a [Host] setting, as the next test checks.
  EXPECT_EQ(run_tool({"--headless", "--config", "robot.ini", "--timing", "quick"}, "", &said), 2);
  EXPECT_TRUE(said.contains("compatible or fast")) << said.constData();
}

TEST_F(HostProcess, ABadHostSettingEndsTheStartNamingIt) {
  // Every entry breaks one rule: an unknown word, text where a number belongs, Min above Max, a
  // negative value, or a value above the limit.
  for (const QByteArray& bad :
       {QByteArray("[Host]\nTiming=quick\n"), QByteArray("[Channel4]\nMin=low\n"),
        QByteArray("[Channel4]\nMin=2000\nMax=1000\n"), QByteArray("[Host]\nLoginDeadline=-1\n"),
        QByteArray("[Host]\nSerialRetryMax=-1\n"), QByteArray("[Host]\nSerialRetryMax=3601\n"),
        QByteArray("[Host]\nSerialRetryMax=soon\n")}) {
    QFile config(dir.filePath("bad.ini"));
    // Truncating removes the previous entry, so that each start fails for its own setting.
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("[RobotControl]\nTCP_Port=0\n" + bad);
    config.close();
    QByteArray said;
    EXPECT_EQ(run_tool({"--headless", "--simulate", "--config", "bad.ini"}, "", &said), 3)
        << bad.constData();
    EXPECT_TRUE(said.contains("bad.ini")) << said.constData();
  }
}

TEST_F(HostProcess, SigtermDuringALongDelayEndsTheHostPromptlyAndSaves) {
  QFile script(dir.filePath("script1.ext"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Two delays of 32767 ms make 65.5 s, far longer than the limits below, so a host that waited
  // for the script to finish would fail the test.
  script.write("M1 1500;\r\nD 32767;\r\nD 32767;\r\nE\r\n");
  script.close();
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  const int port = start_host({"--save"});
  ASSERT_GT(port, 0) << output.constData();
  HostClient client;
  ASSERT_TRUE(client.login(port, "ROBOT7"));
  // Command 270 runs the script of slot 0, which is script1.ext.
  client.send("rr1-0--0--270-ss1");
  ASSERT_TRUE(wait_for_output(
      "client     run script slot 0 (script1.ext) on the device of channel 0 (Channel1)"))
      << output.constData();
  // The log tells whose run it is.
  EXPECT_TRUE(wait_for_output("Script script1.ext started (by client 127.0.0.1)"))
      << output.constData();
  QTest::qWait(500);  // well into the first D
  QElapsedTimer stopping;
  stopping.start();
  host.terminate();
  ASSERT_TRUE(host.waitForFinished(10000));
  EXPECT_LT(stopping.elapsed(), 5000);  // not the script's 65 s
  // Reads what the host printed while it was ending; nothing has collected it since the last wait.
  output += host.readAllStandardOutput();
  EXPECT_TRUE(output.contains("Stopped")) << output.constData();
  EXPECT_TRUE(output.contains("Script ended: stopped")) << output.constData();
  EXPECT_EQ(host.exitCode(), 0);
  QFile saved(dir.filePath("robot.ini"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // Saving on the way out must keep the keys the file already had.
  EXPECT_TRUE(saved.readAll().contains("Enable_Events=true"));
}

// A client that comes while a script waits in a long D is taken, greeted and logged in, over
// TCP and over the web, and its stop ends the script at once; what else it asks waits for the
// script's end (TCP) or is refused as a web call during a run is.
TEST_F(HostProcess, DuringALongDelayANewClientLogsInAndItsStopEndsTheScript) {
  QFile script(dir.filePath("script1.ext"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("M1 1500;\r\nD 32767;\r\nD 32767;\r\nE\r\n");
  script.close();
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  const int port = start_host({"--web", "127.0.0.1:0"});
  ASSERT_GT(port, 0) << output.constData();
  const int web = web_port();
  ASSERT_GT(web, 0) << output.constData();
  HostClient runner;
  ASSERT_TRUE(runner.login(port, "ROBOT7"));

  // Run is the number of starts expected so far. Counting them keeps the second run from being
  // satisfied by the log line of the first, which is still in the buffer.
  const auto start_run = [&](int run) {
    runner.send("rr1-0--0--270-ss1");
    const QByteArray started = "Script script1.ext started";
    for (int waited = 0; waited < 10000 && output.count(started) < run; waited += 50) {
      host.waitForReadyRead(50);
      output += host.readAllStandardOutput();
    }
    // Well into the first D (a new client is taken also between statements).
    QTest::qWait(300);
    return output.count(started) == run;
  };
  // True when the text in before was printed at or after the offset from, and the script's end
  // came later still. The offset hides the end of an earlier run, which would otherwise match.
  const auto ended_after = [&](const QByteArray& before, qsizetype from) {
    const QByteArray stopped = "Script ended: stopped";
    for (int waited = 0; waited < 10000 && output.indexOf(stopped, from) < 0; waited += 50) {
      host.waitForReadyRead(50);
      output += host.readAllStandardOutput();
    }
    const qsizetype said = output.indexOf(before, from);
    const qsizetype ended = output.indexOf(stopped, from);
    return said >= 0 && ended > said;
  };

  {
    SCOPED_TRACE("tcp");
    ASSERT_TRUE(start_run(1));
    // Taken while the script is running, so that the login and the stop looked for below belong to
    // this run.
    const qsizetype from = output.size();
    HostClient late;
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(late.login(port, "ROBOT7"));  // greeted and taken inside the D
    std::printf("[ figure ] a TCP login during D 32767 took %lld ms\n",
                static_cast<long long>(took.elapsed()));
    // A read and the stop in one text: the stop ends the script, the read is answered after.
    const QByteArray reply = late.ask("rr1-4--0--2-ss1rr1-0--0--269-ss1", 15000);
    // Only the read has an answer to give; the stop, command 269, shows in the log instead.
    EXPECT_TRUE(reply.startsWith("cr1-4--")) << reply.constData();
    EXPECT_TRUE(ended_after("Client logged in from 127.0.0.1 (2 now)", from))
        << output.constData();
    late.socket.disconnectFromHost();
    // Waits until the host has counted the late client out before the web part begins.
    ASSERT_TRUE(wait_for_output("Client logged out from 127.0.0.1 (1 now)")) << output.constData();
  }
  {
    SCOPED_TRACE("web");
    ASSERT_TRUE(start_run(2));
    const qsizetype from = output.size();
    QElapsedTimer took;
    took.start();
    QWebSocket panel;
    QStringList answers;
    // QWebSocket delivers text by signal and has no blocking read, so the answers are gathered
    // here while run_until turns the event loop.
    QObject::connect(&panel, &QWebSocket::textMessageReceived,
                     [&](const QString& text) { answers << text; });
    panel.open(QUrl(QString("ws://127.0.0.1:%1/rpc").arg(web)));
    ASSERT_TRUE(tessivo::testing::run_until(
        [&] { return panel.state() == QAbstractSocket::ConnectedState; }, 10000));
    // Sends one call and waits for the list to grow. The calls are made one at a time, so the
    // newest text is taken as the answer; an empty string means none came in 10 s.
    const auto call = [&](const QString& text) {
      const qsizetype before = answers.size();
      panel.sendTextMessage(text);
      tessivo::testing::run_until([&] { return answers.size() > before; }, 10000);
      return answers.size() > before ? answers.last() : QString();
    };
    EXPECT_TRUE(call(R"({"jsonrpc":"2.0","id":1,"method":"login","params":{"password":"Robot7"}})")
                    .contains("\"result\""));
    std::printf("[ figure ] a web panel's upgrade and login during D 32767 took %lld ms\n",
                static_cast<long long>(took.elapsed()));
    // Refused at once: the script runs, and the call does not ask to wait.
    EXPECT_TRUE(call(R"({"jsonrpc":"2.0","id":2,"method":"channel.move",)"
                     R"("params":{"channel":1,"us":1400}})")
                    .contains("-32012"));
    // The stop is accepted where the move was refused, and it answers before the script has ended;
    // the log check below waits for the end itself.
    EXPECT_TRUE(call(R"({"jsonrpc":"2.0","id":3,"method":"script.stop"})")
                    .contains(R"("stopping":true)"));
    EXPECT_TRUE(ended_after("Web login from 127.0.0.1", from)) << output.constData();
    panel.close();
  }
}

// Channel options a front-end sets at run time are written to [ChannelN] by --save, beside what
// the file held: the rest of it as it was, an unchanged hand-written key as written.
TEST_F(HostProcess, ChannelOptionsSetAtRunTimeAreSaved) {
  QFile config(dir.filePath("robot.ini"));
  ASSERT_TRUE(config.open(QIODevice::Append));
  // Channel2 and [Host] are written by hand and not touched by the call below, so they show
  // whether saving keeps what it did not change.
  config.write("[Channel2]\nName=elbow\nHome=1500\n[Host]\nLoginFailures=7\n");
  config.close();
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  ASSERT_GT(start_host({"--save", "--web", "127.0.0.1:0"}), 0) << output.constData();
  const int web = web_port();
  ASSERT_GT(web, 0) << output.constData();

  QWebSocket socket;
  QStringList answers;
  QObject::connect(&socket, &QWebSocket::textMessageReceived,
                   [&](const QString& text) { answers << text; });
  socket.open(QUrl(QString("ws://127.0.0.1:%1/rpc").arg(web)));
  // Same idea as in the test above: 200 turns of 25 ms, about 5 s, for one answer.
  const auto call = [&](const QString& text) {
    const qsizetype before = answers.size();
    socket.sendTextMessage(text);
    for (int i = 0; i < 200 && answers.size() == before; ++i) QTest::qWait(25);
    return answers.size() > before ? answers.last() : QString();
  };
  for (int i = 0; i < 200 && socket.state() != QAbstractSocket::ConnectedState; ++i)
    QTest::qWait(25);
  ASSERT_EQ(socket.state(), QAbstractSocket::ConnectedState);
  EXPECT_TRUE(call(R"({"jsonrpc":"2.0","id":1,"method":"login","params":{"password":"Robot7"}})")
                  .contains("\"result\""));
  // The web channel counts from 0, like the wire: channel 2 here is saved under Channel3.
  const QString set = call(
      R"({"jsonrpc":"2.0","id":2,"method":"channel.setOptions",)"
      R"("params":{"channel":2,"name":"gripper","min_us":1000,"max_us":1800,"speed":0}})");
  EXPECT_TRUE(set.contains("\"result\"")) << set.toStdString();
  socket.close();

  host.terminate();
  // The file is written as the host ends, so it is read only after the process is gone.
  ASSERT_TRUE(host.waitForFinished(10000));
  EXPECT_EQ(host.exitCode(), 0);
  QSettings saved(dir.filePath("robot.ini"), QSettings::IniFormat);
  EXPECT_EQ(saved.value("Channel3/Name").toString(), "gripper");
  EXPECT_EQ(saved.value("Channel3/Min").toInt(), 1000);
  EXPECT_EQ(saved.value("Channel3/Max").toInt(), 1800);
  EXPECT_EQ(saved.value("Channel3/Speed").toInt(), 0);  // 0 is no limit, not the default
  // Home was not among the options set, so no value may be invented for it.
  EXPECT_FALSE(saved.contains("Channel3/Home"));
  EXPECT_EQ(saved.value("Channel2/Name").toString(), "elbow");
  EXPECT_EQ(saved.value("Channel2/Home").toInt(), 1500);
  EXPECT_EQ(saved.value("Host/LoginFailures").toInt(), 7);
  EXPECT_TRUE(saved.value("RobotControl/Enable_Events").toBool());
  EXPECT_FALSE(saved.contains("Channel4/Name"));  // nothing for channels left as they were
}

// --log-wire: the control's own event texts, each on a wire line before the words told of it.
TEST_F(HostProcess, TheWireTextIsPrintedOnDemandBeforeItsWords) {
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  const int port = start_host({"--log-wire"});
  ASSERT_GT(port, 0) << output.constData();
  HostClient client;
  ASSERT_TRUE(client.login(port, "ROBOT7"));
  client.send("rr1-3--1500--0-ss1");
  const QByteArray words = "client     move channel 3 (Channel4) to 1500 us\n";
  ASSERT_TRUE(wait_for_output(words)) << output.constData();
  // No further wait is needed: the wire line comes before the words, and those have already been
  // read.
  const qsizetype wire = output.indexOf("wire       MsgArrived rr1-3--1500--0-ss1\n");
  ASSERT_GE(wire, 0) << output.constData();
  EXPECT_LT(wire, output.indexOf(words)) << output.constData();
  EXPECT_EQ(client.ask("rr1-3--0--2-ss1"), "cr1-3--6000--0-ss1");
  EXPECT_TRUE(wait_for_output("reply      read channel 3 (Channel4): 1500 us\n"))
      << output.constData();
  EXPECT_TRUE(wait_for_output("wire       RecMsgProcessed true")) << output.constData();
  EXPECT_TRUE(output.contains("wire       Com_Connected Connected to Port#2\n")) << output.constData();
}

TEST_F(HostProcess, LongClientTextIsCutInTheEventLine) {
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  const int port = start_host({"--log-wire"});
  ASSERT_GT(port, 0) << output.constData();
  HostClient client;
  ASSERT_TRUE(client.login(port, "ROBOT7"));
  // 20000 bytes without a request in them: the host must neither print them in full nor take them
  // for a command.
  client.socket.write(QByteArray(20000, 'x'));
  client.socket.waitForBytesWritten(5000);
  ASSERT_TRUE(wait_for_output("bytes in all)")) << output.constData();
  EXPECT_TRUE(wait_for_output("client     text without a complete request\n")) << output.constData();
  // Gives later lines time to appear, so that the length check covers them too.
  QTest::qWait(300);
  output += host.readAllStandardOutput();
  // The limit holds for the wire lines as well, which would otherwise carry the client's text
  // whole.
  for (const QByteArray& line : output.split('\n')) EXPECT_LT(line.size(), 400) << line.left(80).constData();
}

// One JSON-RPC call over the host's web panel socket; the answer, or an empty object.
QJsonObject web_call(QWebSocket& socket, int id, const QString& method, const QJsonObject& params) {
  QJsonObject answer;
  const QMetaObject::Connection seen =
      QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Picks the answer by its id, so other messages are passed over. A message without an id
        // reads as 0, which is why callers number their calls from 1.
        if (message.value("id").toInt() == id) answer = message;
      });
  socket.sendTextMessage(QString::fromUtf8(
      QJsonDocument(
          QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
          .toJson(QJsonDocument::Compact)));
  // On a timeout the object stays empty, and a caller's check for "result" then fails.
  tessivo::testing::run_until([&] { return !answer.isEmpty(); }, 10000);
  // The handler writes into a local variable, so it must be disconnected before the function
  // returns; a later message would otherwise reach a variable that is gone.
  QObject::disconnect(seen);
  return answer;
}

// A Maestro sends every servo home on an error, and home is off as a Maestro leaves the
// factory: the host's log says so when it reads the error. Wire channel 3 is set on Maestro
// channel 30, which a Maestro does not have: a move there is an error on the board.
TEST_F(HostProcess, AnErrorTheMaestroReportsIsLoggedWithWhatItDidToTheServos) {
  QFile config(dir.filePath("robot.ini"));
  ASSERT_TRUE(config.open(QIODevice::Append));
  // Has no section header: it continues [RobotControl], with which the file from SetUp ends.
  config.write("Channel4_Port=30\n");
  config.close();
  ASSERT_EQ(run_tool({"--config", "robot.ini", "--set-password"}, "Robot7\n"), 0);
  const int port = start_host({"--web", "127.0.0.1:0"});
  ASSERT_GT(port, 0) << output.constData();
  const int web = web_port();
  ASSERT_GT(web, 0) << output.constData();

  HostClient client;
  ASSERT_TRUE(client.login(port, "ROBOT7"));
  // Puts servo 0 at a known position, 1500 us or 6000 quarters, so that its loss after the error
  // can be seen.
  client.send("rr1-0--1500--0-ss1");
  EXPECT_EQ(client.ask("rr1-0--0--2-ss1"), "cr1-0--6000--0-ss1");
  QWebSocket socket;
  socket.open(QUrl(QString("ws://127.0.0.1:%1/rpc").arg(web)));
  ASSERT_TRUE(tessivo::testing::run_until(
      [&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000));
  ASSERT_TRUE(web_call(socket, 1, "login", {{"password", "Robot7"}}).contains("result"));
  // No error yet: nothing to tell.
  EXPECT_EQ(web_call(socket, 2, "device.errors", {{"device", 12}}).value("result")["bits"], 0);

  client.send("rr1-3--1500--0-ss1");
  // The read is served after the bad move, so it already shows the effect: a position of 0 means
  // that the servo gets no pulses.
  EXPECT_EQ(client.ask("rr1-0--0--2-ss1"), "cr1-0--0--0-ss1") << "the error turned servo 0 off";
  const QJsonObject errors = web_call(socket, 3, "device.errors", {{"device", 12}});
  // 16 is bit 4 alone, the error that the log line below calls a serial protocol error.
  EXPECT_EQ(errors.value("result")["bits"], 16) << QJsonDocument(errors).toJson().constData();
  ASSERT_TRUE(wait_for_output("Maestro 12 reported")) << output.constData();
  EXPECT_TRUE(
      output.contains("Maestro 12 reported an error: serial protocol error; on the board "
                      "every servo has gone to its home position (off by default: no "
                      "pulses)\n"))
      << output.constData();
  // The error has been told once, so asking again gives no bits.
  EXPECT_EQ(web_call(socket, 4, "device.errors", {{"device", 12}}).value("result")["bits"], 0);
  socket.close();
  host.terminate();
  ASSERT_TRUE(host.waitForFinished(10000));
  output += host.readAllStandardOutput();
  // One error makes one line, although the errors were asked for again after it.
  EXPECT_EQ(output.count("reported"), 1) << output.constData();
}

}  // namespace

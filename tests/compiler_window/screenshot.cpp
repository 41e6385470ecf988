// Shows the compiler window with a script loaded, compiled and paused at a breakpoint of a run
// against the Maestro emulator, and saves a picture of it to the file named by the first
// argument. Runs on any platform, the offscreen one included:
//   QT_QPA_PLATFORM=offscreen compiler_window_screenshot docs/compiler-window.png
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/Clock.h"
#include "compiler_window/CompilerDialog.h"
#include "compiler_window/CompilerSession.h"
#include "compiler_window/CompilerWindow.h"
#include "compiler_window/WindowRuntime.h"
#include "support/CoreOnEmulator.h"
#include "tessivo/ControlCore.h"

namespace {

// main sets its breakpoints by statement number in this script, so adding or reordering statements
// moves them. The S line asks for 500 or more on channel 4; the emulator is set up to read 640
// there, so its condition holds.
const char kWave[] =
    "; wave the arm twice, then rest\r\n"
    ":wave;\r\n"
    "M 1 1500;            ; arm to the middle\r\n"
    "D 300;\r\n"
    "M 2 1200 3 1800;     ; wrist and hand\r\n"
    "S 4 GE 500 M 0 2000; ; reach out when something is near\r\n"
    "D 300;\r\n"
    "G wave;\r\n"
    "E\r\n";

// True only if the file opened and all bytes were taken; a short write returns a smaller count and
// so gives false.
bool write(const QString& folder, const char* name, const QByteArray& bytes) {
  QFile file(folder + "/" + QString::fromLatin1(name));
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Built before argc is checked, because QApplication takes argc by reference and removes Qt's
  // own options, such as -platform, from it.
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: compiler_window_screenshot OUTPUT.png\n");
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);

  std::unique_ptr<tessivo::testing::CoreOnEmulator> on;
  try {
    on = std::make_unique<tessivo::testing::CoreOnEmulator>(tessivo::testing::CoreSetup{
        .readings = {{12, 4, 640}}, .timing = QStringLiteral("compatible")});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compiler_window_screenshot: %s\n", e.what());
    return 1;
  }
  tessivo::ControlCore& core = on->core();
  tessivo::set_compiler_maestro([&core](const char* member, const QVariantList& args) {
    core.invoke(QString::fromLatin1(member), args);
  });

  const QString folder = on->folder();
  const QByteArray other = ":step;\r\nM1 1500;\r\nD500;\r\nE\r\n";
  if (!write(folder, "wave.ext", kWave) || !write(folder, "walk.ext", other) ||
      !write(folder, "greeting.ext", other)) {
    return 1;
  }
  const tessivo::FixedClock clock(QDateTime(QDate(2024, 1, 30), QTime(15, 7, 9)));
  tessivo::set_compiler_window_clock(&clock);

  tessivo::ShowCompiler();
  auto* dialog = static_cast<tessivo::CompilerDialog*>(tessivo::open_compiler_window());
  auto* files = dialog->findChild<QListWidget*>(QStringLiteral("File1"));
  // By name wave.ext comes after greeting.ext and walk.ext, so the last row is the right one as
  // long as the list is in name order.
  files->setCurrentRow(files->count() - 1);
  dialog->findChild<QPushButton*>(QStringLiteral("Command3"))->click();
  dialog->findChild<QPushButton*>(QStringLiteral("Command1"))->click();
  dialog->toggle_breakpoint(dialog->session().statement_line(6));
  dialog->toggle_breakpoint(dialog->session().statement_line(8));

  // Once the run waits at its breakpoint: the picture, then the run is stopped.
  bool saved = false;
  QTimer at_pause;
  QObject::connect(&at_pause, &QTimer::timeout, [&] {
    if (!dialog->debugger().paused()) return;
    // Stopped first, or processEvents below could let the timer fire again and enter this handler
    // a second time. Those rounds let pending layout and painting finish before the grab.
    at_pause.stop();
    for (int i = 0; i < 20; ++i) app.processEvents();
    saved = dialog->grab().save(output);
    dialog->findChild<QPushButton*>(QStringLiteral("StopButton"))->click();
  });
  at_pause.start(5);
  dialog->findChild<QPushButton*>(QStringLiteral("RunButton"))->click();
  // Upper limit for the wait: if no breakpoint is reached or the save fails, saved stays false and
  // the program ends with 1 after 30 seconds.
  QTimer::singleShot(30000, &app, &QApplication::quit);
  QTimer done;
  QObject::connect(&done, &QTimer::timeout, [&] {
    if (saved && !dialog->debugger().running()) app.quit();
  });
  done.start(20);
  app.exec();

  // The window goes first, while the clock and the core it uses still exist. The clock pointer and
  // the function that refers to core are then dropped before those locals are destroyed.
  tessivo::CloseCompiler();
  tessivo::set_compiler_window_clock(nullptr);
  tessivo::set_compiler_maestro({});
  core.Close_Com_Port();
  if (!saved) std::fprintf(stderr, "compiler_window_screenshot: no picture taken\n");
  return saved ? 0 : 1;
}

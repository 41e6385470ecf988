// Shows the compiler window with a compiled script and saves a picture of it to the file
// named by the first argument (run on a real display, e.g. under xvfb-run).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>

#include "compiler_window/CompilerDialog.h"
#include "compiler_window/CompilerWindow.h"
#include "compiler_window/WindowClock.h"
#include "base/ControlState.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: compiler_window_screenshot OUTPUT.png\n");
    return 2;
  }
  QTemporaryDir folder;
  const QByteArray script = ":wave;\r\nM1 1500;\r\nD500;\r\nM2 1200 3 1800;\r\nE;\r\n";
  for (const char* name : {"walk.ext", "wave.ext", "greeting.ext"}) {
    QFile file(folder.filePath(QString::fromLatin1(name)));
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size()) return 1;
  }
  tessivo::control_state().working_folder = folder.path().toStdString();
  const tessivo::FixedWindowClock clock(QDateTime(QDate(2024, 1, 30), QTime(15, 7, 9)));
  tessivo::set_compiler_window_clock(&clock);

  tessivo::ShowCompiler();
  auto* dialog = static_cast<tessivo::CompilerDialog*>(tessivo::open_compiler_window());
  auto* files = dialog->findChild<QListWidget*>(QStringLiteral("File1"));
  files->setCurrentRow(files->count() - 1);
  dialog->findChild<QPushButton*>(QStringLiteral("Command3"))->click();
  dialog->findChild<QPushButton*>(QStringLiteral("Command1"))->click();
  for (int i = 0; i < 20; ++i) app.processEvents();
  const bool saved = dialog->grab().save(QString::fromLocal8Bit(argv[1]));
  tessivo::CloseCompiler();
  tessivo::set_compiler_window_clock(nullptr);
  return saved ? 0 : 1;
}

// tessivo-host: the host form of the robot control, as a window or headless service.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "HostOptions.h"
#include "HostSession.h"
#include "HostWindow.h"
#include "control/ControlState.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop; a running script is told to stop first, since it
// runs inside a tick and would otherwise hold the loop.
void install_signal_handlers(QApplication& app) {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char buffer[16];
    while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    tessivo::control_state().engine.stop_requested = true;
    app.quit();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The options as the program will read them, before Qt takes its own from the command line:
// help, usage errors, --headless and --set-password need no display. A usage error found
// here is reported after the (then offscreen) application starts.
bool wants_display(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  std::string ignored;
  bool help = false;
  const std::optional<tessivo::host::HostOptions> options =
      tessivo::host::parse_host_options(arguments, ignored, help);
  return options && !options->headless && !options->set_password;
}

// Qt aborts when its window system is missing; say what to do instead.
bool display_available(int argc, char** argv) {
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0) return true;
  }
  return false;
}

// Services often run without a session's runtime folder; give Qt the one it would pick
// anyway, so that it does not warn about it on every start.
void ensure_runtime_dir() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
  const QByteArray dir = "/tmp/runtime-" + QByteArray::number(::getuid());
  if (::mkdir(dir.constData(), 0700) == 0 || errno == EEXIST) qputenv("XDG_RUNTIME_DIR", dir);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessivo::host;
  ensure_runtime_dir();
  if (!wants_display(argc, argv)) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (!display_available(argc, argv)) {
    std::cerr << "tessivo-host: no display to open the window on (DISPLAY and WAYLAND_DISPLAY "
                 "are not set); run with --headless, or set QT_QPA_PLATFORM\n";
    return kExitDisplay;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("tessivo-host");

  std::string message;
  bool help = false;
  const std::optional<HostOptions> options = parse_host_options(app.arguments(), message, help);
  if (!options) {
    (help ? std::cout : std::cerr) << message;
    return help ? kExitOk : kExitUsage;
  }

  if (options->set_password) {
    std::string error;
    const int code = set_password(*options, error);
    if (code != kExitOk)
      std::cerr << "tessivo-host: " << error << "\n";
    else
      std::cerr << "Password stored protected in " << options->config << "\n";
    return code;
  }

  install_signal_handlers(app);
  HostSession session(*options);
  std::unique_ptr<HostWindow> window;
  // Lines from the start, before the window exists, reach its log once it does.
  QStringList early;
  auto to_window = [&window, &early](const QString& text) {
    if (window)
      window->append_line(text);
    else
      early << text;
  };
  const bool gui = !options->headless;
  session.on_notice = [gui, &to_window](const QString& text) {
    std::cerr << text.toStdString() << std::endl;
    if (gui) to_window(text);
  };
  session.on_line = [gui, &to_window](const QString& line) {
    std::cout << line.toStdString() << std::endl;
    if (gui) to_window(line);
  };

  std::string error;
  if (const int code = session.start(error); code != kExitOk) {
    std::cerr << "tessivo-host: " << error << "\n";
    session.stop();
    return code;
  }
  if (!options->headless) {
    window = std::make_unique<HostWindow>(session);
    for (const QString& line : early) window->append_line(line);
    window->show();
  }
  app.exec();
  session.stop();
  window.reset();
  std::cout << "Stopped" << std::endl;
  return kExitOk;
}

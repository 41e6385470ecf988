// tessivo-host: the host form of the robot control, as a window or headless service. Headless,
// it runs the control core under a QCoreApplication and never loads Qt Gui or Widgets; the
// window comes from a module that only a windowed host loads.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "HostOptions.h"
#include "HostFrontEnd.h"
#include "HostSession.h"
#include "base/ControlState.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop; a running script is told to stop first, since it
// runs inside a tick and would otherwise hold the loop.
void install_signal_handlers(QCoreApplication& app) {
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
// here is reported once the (then windowless) application has started.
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
  HostFrontEnd* front_end = nullptr;
  if (wants_display(argc, argv)) {
    if (!display_available(argc, argv)) {
      std::cerr << "tessivo-host: no display to open the window on (DISPLAY and WAYLAND_DISPLAY "
                   "are not set); run with --headless, or set QT_QPA_PLATFORM\n";
      return kExitDisplay;
    }
    std::string error;
    front_end = load_window_front_end(error);
    if (front_end == nullptr) {
      std::cerr << "tessivo-host: " << error << "\n";
      return kExitDisplay;
    }
  }
  const std::unique_ptr<QCoreApplication> app =
      front_end ? front_end->make_application(argc, argv)
                : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication::setApplicationName("tessivo-host");

  std::string message;
  bool help = false;
  const std::optional<HostOptions> options = parse_host_options(app->arguments(), message, help);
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

  install_signal_handlers(*app);
  HostSession session(*options);
  session.on_notice = [front_end](const QString& text) {
    std::cerr << text.toStdString() << std::endl;
    if (front_end) front_end->append_line(text);
  };
  session.on_line = [front_end](const QString& line) {
    std::cout << line.toStdString() << std::endl;
    if (front_end) front_end->append_line(line);
  };

  std::string error;
  if (const int code = session.start(error); code != kExitOk) {
    std::cerr << "tessivo-host: " << error << "\n";
    session.stop();
    return code;
  }
  if (front_end) {
    front_end->open_window({session.control(),
                            [&session](std::string& save_error) { return session.save(save_error); },
                            QString::fromStdString(options->config)});
  }
  app->exec();
  session.stop();
  if (front_end) front_end->close_window();
  std::cout << "Stopped" << std::endl;
  return kExitOk;
}

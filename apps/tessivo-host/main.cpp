// tessivo-host: the host form of the robot control, as a window or headless service. Headless,
// it runs the control core under a QCoreApplication and never loads Qt Gui or Widgets; the
// window comes from a module that only a windowed host loads.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "HostFrontEnd.h"
#include "HostOptions.h"
#include "HostSession.h"
#include "base/PasswordProtection.h"
#include "base/Waits.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int signal_pipe[2] = {-1, -1};
// The first stop signal's number. The host then ends as soon as the step of its start under way
// is done, or at once when it serves: it closes what it opened and removes the lock files it
// holds on the way out, as on any stop.
volatile std::sig_atomic_t stop_signalled = 0;
// Set only while nothing is held that a stop would leave behind and the program may wait for
// long (the password read of --set-password): a stop signal then ends the program at once, by
// that signal, as it would without a handler.
volatile std::sig_atomic_t stop_at_once = 0;

extern "C" void on_stop_signal(int signal_number) {
  if (stop_at_once != 0) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    ::raise(signal_number);  // delivered as the handler returns
    return;
  }
  const int saved_errno = errno;
  if (stop_signalled == 0) stop_signalled = signal_number;
  tessivo::request_stop_from_signal();  // reaches a running script even inside a tick
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved_errno;
}

// Installed first thing, before any file or device is opened or locked, so that no moment of
// the start is without them.
void install_stop_signals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the defaults stay
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kStopSignals) sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kStopSignals) ::sigaction(signal_number, &action, nullptr);
}

// SIGINT, SIGTERM and SIGHUP end the event loop; a running script is told to stop first,
// since it runs inside a tick and would otherwise hold the loop.
void watch_stop_signals(QCoreApplication& app, tessivo::host::HostSession& session) {
  if (signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, &session] {
    char buffer[16];
    while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    session.stop_script();
    app.quit();
  });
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
  // The host holds the password in memory: no core dump, and no other process of the user
  // (a debugger, /proc/PID/mem), gets to read it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  install_stop_signals();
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
    const int code = set_password(*options, error, [](bool reading) {
      stop_at_once = reading ? 1 : 0;
      // A stop that came before the prompt ends the program now, as one at the prompt does.
      if (reading && stop_signalled != 0) on_stop_signal(stop_signalled);
    });
    if (code != kExitOk) {
      std::cerr << "tessivo-host: " << error << "\n";
    } else {
      std::cerr << "Password stored protected in " << options->config << "\n";
      if (options->new_key)
        std::cerr << "It is protected with a new key in " << tessivo::password_key_path()
                  << "; passwords protected with the old key must be set again.\n";
    }
    return code;
  }

  HostSession session(*options);
  watch_stop_signals(*app, session);
  session.stop_asked = [] { return stop_signalled != 0; };
  session.on_notice = [front_end](const QString& text) {
    std::cerr << text.toStdString() << std::endl;
    if (front_end) front_end->append_line(text);
  };
  session.on_line = [front_end](const QString& line) {
    std::cout << tessivo::host::log_line(QDateTime::currentDateTime(), "host", line).toStdString()
              << std::endl;
    if (front_end) front_end->append_line(line);
  };
  session.on_event_line = [](const QString& line) { std::cout << line.toStdString() << std::endl; };

  std::string error;
  if (const int code = session.start(error); code != kExitOk) {
    std::cerr << "tessivo-host: " << error << "\n";
    session.stop();
    return code;
  }
  // A stop signal during the start ends the host here; one from now on ends the event loop.
  if (stop_signalled == 0) {
    if (front_end) {
      front_end->open_window(
          {session.control(),
           [&session](std::string& save_error) { return session.save(save_error); },
           QString::fromStdString(options->config), [&session] { return session.mqtt_status(); }});
    }
    app->exec();
  }
  session.stop();
  if (front_end) front_end->close_window();
  std::cout << "Stopped" << std::endl;
  return kExitOk;
}

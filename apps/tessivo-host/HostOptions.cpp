#include "HostOptions.h"

#include <QCommandLineParser>

namespace tessivo::host {

std::optional<HostOptions> parse_host_options(const QStringList& arguments, std::string& message,
                                              bool& help) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Hosts a RobotControl: the serial link to the Maestro controllers and the TCP server "
      "remote clients log in to.\n\n"
      "Exit codes: 0 stopped normally (SIGINT or SIGTERM), 2 usage error or no password given, "
      "3 configuration file unreadable or a value that does not convert, 4 cannot listen on "
      "the TCP port, 5 the emulator did not start, 6 no display for the window.");
  const QCommandLineOption config(
      "config",
      "INI property bag, section [RobotControl] (default robot.ini; created with defaults when "
      "missing).",
      "FILE", "robot.ini");
  const QCommandLineOption headless("headless", "No window; one line per event on stdout.");
  const QCommandLineOption simulate("simulate", "Start the built-in Maestro emulator and use it.");
  const QCommandLineOption device("serial-device", "Use this serial device whatever Com_Port says.",
                                  "PATH");
  const QCommandLineOption save("save", "Write the settings back to the config file on exit.");
  const QCommandLineOption password(
      "set-password",
      "Read a password (terminal without echo, or stdin), store it protected in "
      "the config file, and exit.");
  const QCommandLineOption help_option({"h", "help"}, "Show this help.");
  parser.addOptions({config, headless, simulate, device, save, password, help_option});

  if (!parser.parse(arguments)) {
    message = parser.errorText().toStdString() + "\n\n" + parser.helpText().toStdString();
    return std::nullopt;
  }
  if (parser.isSet(help_option)) {
    help = true;
    message = parser.helpText().toStdString();
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) {
    message = "unexpected argument: " + parser.positionalArguments().first().toStdString() +
              "\n\n" + parser.helpText().toStdString();
    return std::nullopt;
  }
  HostOptions options;
  options.config = parser.value(config).toStdString();
  options.headless = parser.isSet(headless);
  options.simulate = parser.isSet(simulate);
  options.save = parser.isSet(save);
  options.set_password = parser.isSet(password);
  options.serial_device = parser.value(device).toStdString();
  if (options.simulate && !options.serial_device.empty()) {
    message = "--simulate and --serial-device name two different devices; give one of them\n";
    return std::nullopt;
  }
  return options;
}

}  // namespace tessivo::host

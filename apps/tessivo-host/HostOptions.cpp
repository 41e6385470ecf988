#include "HostOptions.h"

#include <QCommandLineParser>

namespace tessivo::host {

std::optional<HostOptions> parse_host_options(const QStringList& arguments, std::string& message,
                                              bool& help) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Hosts a RobotControl: the serial link to the Maestro controllers and the TCP server "
      "remote clients log in to.");
  const QCommandLineOption config("config", "INI property bag, section [RobotControl].", "FILE",
                                  "robot.ini");
  const QCommandLineOption headless("headless", "No window; one line per event on stdout.");
  const QCommandLineOption simulate("simulate", "Start the built-in Maestro emulator and use it.");
  const QCommandLineOption device("serial-device", "Use this serial device whatever Com_Port says.",
                                  "PATH");
  const QCommandLineOption save("save", "Write the settings back to the config file on exit.");
  const QCommandLineOption password(
      "set-password", "Read a password (terminal without echo, or stdin), store it protected in "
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
    message = "--simulate and --serial-device name two different devices; give one of them";
    return std::nullopt;
  }
  return options;
}

}  // namespace tessivo::host

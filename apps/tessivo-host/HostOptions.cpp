/*
 * Turns the command line into HostOptions, or into a message and no options. The parser's own
 * errors come first, then help and version, then stray arguments, and last the values and
 * combinations the parser cannot judge; the first check that fails ends the parse. Nothing is
 * printed here and the program is not ended: that is left to the caller, who tells a requested
 * text from a usage error by [help]. That flag is only ever set to true, so it must be false on
 * entry.
 */
#include "HostOptions.h"

#include <QCommandLineParser>

#include "common/Version.h"
#include "mqtt/MqttOptions.h"
#include "web/WebOptions.h"

namespace tessivo::host {
namespace {

// The unknown option [name] as the command line wrote it: "--x" or "-x", without a value.
QString as_written(const QStringList& arguments, const QString& name) {
  // Starts at 1 to pass over the program's name. Cutting at the first '=' lets "--colour=red"
  // match the name "colour".
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString written = arguments[i].section('=', 0, 0);
    if (written == "--" + name || written == "-" + name) return written;
  }
  // No argument matches when short options were written together: for "-xy" the parser reports
  // "x", which stands nowhere by itself. The name is then rebuilt, with one dash for a single
  // letter and two for a longer name.
  return (name.size() == 1 ? "-" : "--") + name;
}

}  // namespace

std::optional<HostOptions> parse_host_options(const QStringList& arguments, std::string& message,
                                              bool& help) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Hosts a RobotControl: the serial link to the Maestro controllers and the TCP server "
      "remote clients log in to.\n\n"
      "Exit codes: 0 stopped normally (SIGINT, SIGTERM or SIGHUP), 2 usage error or no password "
      "given, 3 configuration file unreadable or not a regular file, a value that does not "
      "convert, or the password key refused, 4 cannot listen on the TCP port, 5 the emulator "
      "did not start, or --serial-device auto (or [Host] Device=auto) found no Maestro or "
      "several, 6 no display for the window, 7 cannot serve the web panel (its address, "
      "certificate or key), 8 cannot start the MQTT "
      "bridge (its broker address, robot name, password file or TLS files). A stop signal during "
      "the start ends the host once the step under way is done, as a later one does (exit 0); "
      "at the password prompt of --set-password it ends it at once, by that signal.");
  // The one option with a default value: left out, it still yields robot.ini, while the other
  // options that take a value yield an empty string.
  const QCommandLineOption config(
      "config",
      "INI property bag, section [RobotControl] (default robot.ini; created with defaults when "
      "missing).",
      "FILE", "robot.ini");
  const QCommandLineOption headless(
      "headless",
      "No window; one line per event on stdout, with its time, in the words of the window's "
      "event log.");
  const QCommandLineOption log_wire(
      "log-wire",
      "Also print the control's own event texts behind those words, as the wire carries them "
      "(MsgArrived, RecMsgProcessed, Disconnevent, Com_Connected).");
  const QCommandLineOption simulate("simulate", "Start the built-in Maestro emulator and use it.");
  const QCommandLineOption device(
      "serial-device",
      "Use this serial device whatever Com_Port says (overrides [Host] Device). auto: the "
      "command port of the one Maestro plugged in (USB vendor 1ffb, its first interface); with "
      "none or several the host lists what it sees and exits with code 5. Whichever device it "
      "is, when it goes away "
      "the host opens it again as soon as it is back (looking after 0.5 s, then twice as long "
      "each time up to [Host] SerialRetryMax seconds, 10 by default; 0: not at all).",
      "PATH|auto");
  const QCommandLineOption save(
      "save",
      "Write the settings back to the config file on exit (the file is written anew: "
      "comments in it are not kept).");
  const QCommandLineOption password(
      "set-password",
      "Read a password (terminal without echo, or stdin), store it protected in "
      "the config file, and exit. The file is written anew: comments in it are not kept.");
  const QCommandLineOption new_key(
      "new-key",
      "With --set-password: first make a new password key in place of the old one (a damaged "
      "or refused key, or one that may have been seen). Passwords protected with the old key, "
      "in this or any other configuration, must then be set again.");
  const QCommandLineOption timing(
      "timing",
      "compatible (the default): the poll and the fixed waits existing clients were built "
      "with; fast: requests served as they arrive, Maestro exchanges ended as soon as the "
      "reply is in. Overrides [Host] Timing.",
      "MODE");
  // Help and version are declared as ordinary options and answered further down, so that their
  // text goes back through message like every other outcome.
  const QCommandLineOption help_option({"h", "help"}, "Show this help.");
  const QCommandLineOption version_option("version", "Print the version and exit.");
  const QCommandLineOption web(
      "web",
      "Serve the web panel and its JSON-RPC API on [ADDRESS:]PORT (the address defaults to "
      "127.0.0.1; see docs/api.md). Overrides [Host] Web.",
      "[ADDRESS:]PORT");
  const QCommandLineOption mqtt(
      "mqtt",
      "Bridge the robot to the MQTT broker at HOST[:PORT] (port 1883, or 8883 with TLS), under "
      "the topics tessivo/<robot>/ (see docs/mqtt.md). Overrides [Host] Mqtt.",
      "HOST[:PORT]");
  parser.addOptions({config, headless, log_wire, simulate, device, save, password, new_key, timing,
                     web, mqtt, help_option, version_option});

  // parse() reports a failure to the caller, where process() would print the error and exit by
  // itself.
  const bool parsed = parser.parse(arguments);
  // An unknown option gets one short line naming the first such option. It is tested before help,
  // so "--help" next to a misspelt option still gives the error.
  if (!parsed && !parser.unknownOptionNames().isEmpty()) {
    message = "tessivo-host: unknown option '" +
              as_written(arguments, parser.unknownOptionNames().first()).toStdString() +
              "'; try --help\n";
    return std::nullopt;
  }
  // Other parse failures, such as an option missing its value, get Qt's error text followed by the
  // whole help.
  if (!parsed) {
    message = parser.errorText().toStdString() + "\n\n" + parser.helpText().toStdString();
    return std::nullopt;
  }
  // Answered before the remaining checks, so "--help" works beside a stray argument or a bad
  // value.
  if (parser.isSet(help_option)) {
    help = true;
    message = parser.helpText().toStdString();
    return std::nullopt;
  }
  if (parser.isSet(version_option)) {
    help = true;
    message = std::string("tessivo-host ") + tessivo::apps::kVersion + "\n";
    return std::nullopt;
  }
  // The host takes no positional arguments; refusing them catches a file name given without
  // --config, which would otherwise be ignored while robot.ini is used.
  if (!parser.positionalArguments().isEmpty()) {
    message = "unexpected argument: " + parser.positionalArguments().first().toStdString() +
              "\n\n" + parser.helpText().toStdString();
    return std::nullopt;
  }
  HostOptions options;
  options.config = parser.value(config).toStdString();
  options.headless = parser.isSet(headless);
  options.log_wire = parser.isSet(log_wire);
  options.simulate = parser.isSet(simulate);
  options.save = parser.isSet(save);
  options.set_password = parser.isSet(password);
  options.new_key = parser.isSet(new_key);
  options.serial_device = parser.value(device).toStdString();
  options.timing = parser.value(timing).toStdString();
  options.web = parser.value(web).toStdString();
  // Tests whether the option was given, not whether its text is empty, so "--web=" goes through
  // the address check too instead of passing for an option left out. The parsed result is dropped:
  // the options carry the text as written, and the check serves to report a bad address as a usage
  // error.
  if (parser.isSet(web)) {
    web::WebOptions checked;
    QString why;
    if (!web::parse_listen_address(parser.value(web), checked, why)) {
      message = "--web: " + why.toStdString() + "\n";
      return std::nullopt;
    }
  }
  options.mqtt = parser.value(mqtt).toStdString();
  // Checked in the same way as --web, with the broker's own address rules; here too only the text
  // is kept.
  if (parser.isSet(mqtt)) {
    mqtt::MqttOptions checked;
    QString why;
    if (!mqtt::parse_broker_address(parser.value(mqtt), checked, why)) {
      message = "--mqtt: " + why.toStdString() + "\n";
      return std::nullopt;
    }
  }
  // The comparison is exact, so "Fast" is refused. An empty value given on purpose is refused as
  // well, although an empty timing in the options stands for one not given.
  if (parser.isSet(timing) && options.timing != "compatible" && options.timing != "fast") {
    message = "--timing takes compatible or fast, not \"" + options.timing + "\"\n";
    return std::nullopt;
  }
  // The rule goes one way: --set-password alone is fine, but --new-key alone has no password to
  // store under the new key.
  if (options.new_key && !options.set_password) {
    message = "--new-key goes with --set-password\n\n" + parser.helpText().toStdString();
    return std::nullopt;
  }
  // Only the command line is compared here; a device named in the configuration file does not
  // clash with --simulate at this point. "auto" counts as a device like any path.
  if (options.simulate && !options.serial_device.empty()) {
    message = "--simulate and --serial-device name two different devices; give one of them\n";
    return std::nullopt;
  }
  return options;
}

}  // namespace tessivo::host

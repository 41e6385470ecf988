// tessivo-script: lets a script author check and try a script file without the server.
//   tessivo-script check FILE   prints the compile listing; exit 0 compiled, 1 failed,
//                               2 usage error or unreadable file.
//   tessivo-script run FILE ... compiles FILE and runs it against a Maestro (RunCommand.h).

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RunCommand.h"
#include "common/Version.h"
#include "script/ScriptCompiler.h"
#include "base/ScriptEngineState.h"
#include "script/ScriptLoader.h"

namespace tessivo::script_tool {
namespace {

// The device the listing is compiled for; it does not change the listing.
constexpr int16_t kCheckDevice = 12;

constexpr const char* kUsage =
    "usage: tessivo-script check FILE\n"
    "       tessivo-script run FILE (--serial-device PATH | --simulate) [--device N]\n"
    "                          [--timing compatible|fast]\n"
    "       tessivo-script --help | --version\n"
    "  check FILE   compile FILE and print its listing; exit 0 when it compiled,\n"
    "               1 when it did not, 2 on a usage error or an unreadable file\n"
    "  run FILE     compile FILE and run it against a Maestro, printing each statement\n"
    "               on standard output as it starts: its compiled line index and its\n"
    "               listing description, e.g. \"3. Move 2 Servos/Motors\"\n"
    "    --serial-device PATH  the Maestro's serial device, e.g. /dev/ttyACM0\n"
    "    --simulate            use the built-in Maestro emulator instead\n"
    "    --device N            the Maestro device number the script starts on, 0 to 127\n"
    "                          (default 12); K lines switch it as in the control\n"
    "    --timing MODE         compatible (default): every Maestro exchange waits 200 ms,\n"
    "                          as in the control; fast: it ends once the reply is in.\n"
    "                          The script's own delays are kept in both\n"
    "               Ctrl-C (SIGINT), SIGTERM and SIGHUP stop the script at its next step\n"
    "               (a running D delay is cut short); the same signal a second time ends\n"
    "               the program at once.\n"
    "               Exit 0 when the script ran to its end; 1 when FILE did not compile\n"
    "               (the listing is printed on standard output and nothing is run);\n"
    "               2 on a usage error, an unreadable file, a serial device that does not\n"
    "               open or a serial line that fails during the run; 130 when stopped by\n"
    "               Ctrl-C, 143 by SIGTERM, 129 by SIGHUP\n";

}  // namespace

int usage_error(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "tessivo-script: %s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int unknown_option(const std::string& option) {
  std::fprintf(stderr, "tessivo-script: unknown option '%s'; try --help\n", option.c_str());
  return kExitUsage;
}

namespace {

// Loads [path] as the control loads a script file; reports failure on standard error.
bool load_for_user(tessivo::ScriptEngineState& engine, const std::string& path) {
  std::string error;
  if (tessivo::load_script_file(engine, path, &error)) return true;
  std::fprintf(stderr, "tessivo-script: cannot read %s: %s\n", path.c_str(), error.c_str());
  return false;
}

int run_check(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage_error("check takes exactly one FILE");
  auto engine = std::make_unique<tessivo::ScriptEngineState>();
  if (!load_for_user(*engine, args[0])) return kExitUsage;
  tessivo::compiler_parse(*engine, kCheckDevice);
  std::fwrite(engine->listing.data(), 1, engine->listing.size(), stdout);
  if (std::fflush(stdout) != 0) {
    std::perror("tessivo-script: writing the listing");
    return kExitUsage;
  }
  return engine->compile_ok ? kExitOk : kExitFailed;
}

struct Subcommand {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Subcommand kSubcommands[] = {
    {"check", run_check},
    {"run", run_script},
};

}  // namespace
}  // namespace tessivo::script_tool

int main(int argc, char** argv) {
  using namespace tessivo::script_tool;
  if (argc < 2) return usage_error("");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("tessivo-script %s\n", tessivo::apps::kVersion);
    return kExitOk;
  }
  if (command.size() > 1 && command[0] == '-') return unknown_option(std::string(command));
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const Subcommand& sub : kSubcommands) {
    if (sub.name == command) return sub.run(args);
  }
  return usage_error("unknown command '" + std::string(command) + "'");
}

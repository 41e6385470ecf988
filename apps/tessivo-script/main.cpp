// tessivo-script: lets a script author check and try a script file without the server.
//   tessivo-script check FILE   prints what the compiler met as FILE:LINE:COL: error|warning:
//                               reason lines and a summary; --listing the listing (CheckCommand.h).
//   tessivo-script run FILE ... compiles FILE and runs it against a Maestro (RunCommand.h).
//   tessivo-script lsp          the language server for editors (LanguageServer.h).

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CheckCommand.h"
#include "LanguageServer.h"
#include "RunCommand.h"
#include "common/Version.h"

namespace tessivo::script_tool {
namespace {

// One string serves both `--help`, on standard output, and usage errors, on standard error. It
// goes out through fputs, not as a printf format, so a percent sign added here would print as it
// stands. The exit codes quoted at the end must stay in step with the kExit constants and with
// run_script, which returns 128 plus the signal number for SIGTERM (128 + 15 = 143) and SIGHUP
// (128 + 1 = 129).
constexpr const char* kUsage =
    "usage: tessivo-script check [--json] [--werror] [--listing] FILE\n"
    "       tessivo-script run FILE (--serial-device PATH | --simulate) [--device N]\n"
    "                          [--timing compatible|fast]\n"
    "       tessivo-script lsp\n"
    "       tessivo-script --help | --version\n"
    "  check FILE   compile FILE and print what the compiler met, one\n"
    "               FILE:LINE:COLUMN: error: reason\n"
    "               (or warning:) a line in the order of the file, then a summary.\n"
    "               Exit 0 when nothing was dropped (warnings only), 1 on an error (a\n"
    "               line not compiled, or a compile that fails), 2 on a usage error or an\n"
    "               unreadable file\n"
    "    --json     print the problems as JSON records instead (with the listing)\n"
    "    --werror   warnings fail the check too (exit 1)\n"
    "    --listing  print the compile listing instead, as earlier versions did: exit 0\n"
    "               when it compiled, 1 when it did not\n"
    "  lsp          serve editors: the Language Server Protocol on standard input and\n"
    "               output (diagnostics, hover, completion, go to a label)\n"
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

// Outside the unnamed namespace because run_script, in another source file, reports its argument
// errors through it too.
int usage_error(const std::string& message) {
  // The message may quote what the user typed, so it is passed as an argument to "%s" and never as
  // the format itself.
  if (!message.empty()) std::fprintf(stderr, "tessivo-script: %s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// run_script prints the same wording for its own unknown options without calling this, so a change
// of text has to be made in both places.
int unknown_option(const std::string& option) {
  std::fprintf(stderr, "tessivo-script: unknown option '%s'; try --help\n", option.c_str());
  return kExitUsage;
}

namespace {

// Descriptors 0 and 1 are standard input and output. The latter carries the framed protocol
// messages, so any other text printed there would corrupt the stream; the usage error goes to
// standard error.
int run_lsp(const std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("lsp takes no arguments");
  return run_language_server(0, 1);
}

struct Subcommand {
  std::string_view name;
  // Gets the words after the subcommand's name; its result becomes the exit status of the process.
  int (*run)(const std::vector<std::string>& args);
};

// A new subcommand needs a row here and its own lines in kUsage, which is not built from this
// table. A name starting with '-' would never be reached, as main takes such words as options
// first.
constexpr Subcommand kSubcommands[] = {
    {"check", run_check},
    {"run", run_script},
    {"lsp", run_lsp},
};

}  // namespace
}  // namespace tessivo::script_tool

int main(int argc, char** argv) {
  using namespace tessivo::script_tool;
  // Must precede the read of argv[1], which names no command when argc is below 2.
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
  // Has to follow the tests for `--help`, `-h` and `--version`, which it would otherwise reject. A
  // lone "-" is too short for it and ends as an unknown command.
  if (command.size() > 1 && command[0] == '-') return unknown_option(std::string(command));
  // For `tessivo-script run a.txt --simulate` argc is 4 and args holds "a.txt" and "--simulate";
  // with the command alone, the range is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const Subcommand& sub : kSubcommands) {
    if (sub.name == command) return sub.run(args);
  }
  return usage_error("unknown command '" + std::string(command) + "'");
}

// tessivo-script: lets a script author check a script file without a robot.
//   tessivo-script check FILE   prints the compile listing; exit 0 compiled, 1 failed,
//                               2 usage error or unreadable file.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/ScriptCompiler.h"
#include "script/ScriptEngineState.h"
#include "script/ScriptLoader.h"

namespace {

constexpr int kExitCompiled = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The device the listing is compiled for; it does not change the listing.
constexpr int16_t kCheckDevice = 12;

constexpr const char* kUsage =
    "usage: tessivo-script check FILE\n"
    "  check FILE   compile FILE and print its listing; exit 0 when it compiled,\n"
    "               1 when it did not, 2 on a usage error or an unreadable file\n";

int usage_error(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "tessivo-script: %s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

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
  return engine->compile_ok ? kExitCompiled : kExitFailed;
}

struct Subcommand {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Subcommand kSubcommands[] = {
    {"check", run_check},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return kExitCompiled;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const Subcommand& sub : kSubcommands) {
    if (sub.name == command) return sub.run(args);
  }
  return usage_error("unknown command '" + std::string(command) + "'");
}

// The `run` subcommand of tessivo-script: compiles a script file and runs it against a Maestro
// on a serial device or on the built-in emulator, printing each statement as it runs.
#pragma once

#include <string>
#include <vector>

namespace tessivo::script_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

// Prints [message] (when not empty) and the usage text on standard error; returns kExitUsage.
int usage_error(const std::string& message);

// Says on one line of standard error that [option] is unknown; returns kExitUsage.
int unknown_option(const std::string& option);

// `run FILE [--serial-device PATH | --simulate] [--device N]`; [args] follow the word "run".
int run_script(const std::vector<std::string>& args);

}  // namespace tessivo::script_tool

// maestro-sim: a Pololu-protocol Maestro emulator on a pseudo-terminal. Prints the device
// path on the first line of standard output and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Version.h"
#include "sim/MaestroSim.h"

namespace {

// Returned by main for a bad command line, and the same 2 that the exit codes in the usage text
// promise.
constexpr int kUsageError = 2;
constexpr int kMaxReading = 0xFFFF;
constexpr int kMaxHomeUs = 4095;  // a target of 4 x 4095 still fits the two 7-bit data bytes

const char* const kUsage =
    "usage: maestro-sim [--devices 12,13] [--input CH=VALUE ...] [--home CH=HOME ...] [--log FILE]\n"
    "  --devices   device numbers to answer (0..127, comma-separated; default 12)\n"
    "  --input     make channel CH (0..23) an input that reads VALUE (0..65535)\n"
    "  --home      where servo channel CH goes on Go Home and on every error (a bad frame,\n"
    "              a channel out of range): \"off\" (its pulses stop and its position reads 0;\n"
    "              the default, as a Maestro leaves the factory), \"ignore\" (it keeps its\n"
    "              position) or US microseconds (1..4095; reached under its speed and\n"
    "              acceleration). CH is a channel (0..23), a range such as 0-5, or \"all\"; a\n"
    "              later --home wins for the channels it names\n"
    "  --log       record every received frame in hex, one per line\n"
    "  --version   print the version and exit\n"
    "Prints the terminal's device path on the first line of standard output and serves\n"
    "until SIGINT or SIGTERM.\n"
    "Exit codes: 0 stopped by SIGINT or SIGTERM, 1 the terminal or the log could not be\n"
    "opened, 2 usage error.\n";

// Accepts a whole decimal number within low..high and nothing else. from_chars skips no leading
// blanks, and the end check refuses trailing text, so "12x", " 12" and "" all give nullopt. A
// number too big for an int comes back as an error in ec and is refused too.
std::optional<int> number_in(std::string_view text, int low, int high) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Reads the list piece by piece up to each comma, so an empty piece fails: "12,,13" and "12," are
// both refused. Clearing first makes a --devices replace whatever the options held before it.
// After a failure the list may hold the numbers read so far, which does no harm because main then
// exits.
bool parse_devices(std::string_view text, std::vector<int>& devices) {
  devices.clear();
  while (true) {
    const size_t comma = text.find(',');
    const auto number = number_in(text.substr(0, comma), 0, tessivo::sim::kMaxDeviceNumber);
    if (!number) return false;
    devices.push_back(*number);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// Appends, so repeated --input options add up in command-line order. Both halves are checked
// before anything is stored; "3=" fails because the text after the sign is empty.
bool parse_input(std::string_view text, std::vector<std::pair<int, int>>& inputs) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  const auto channel = number_in(text.substr(0, eq), 0, tessivo::sim::kSimChannels - 1);
  const auto value = number_in(text.substr(eq + 1), 0, kMaxReading);
  if (!channel || !value) return false;
  inputs.emplace_back(*channel, *value);
  return true;
}

// The channels of a --home: "7", "0-5" or "all".
std::optional<std::pair<int, int>> channel_span(std::string_view text) {
  constexpr int kLast = tessivo::sim::kSimChannels - 1;
  if (text == "all") return std::make_pair(0, kLast);
  // Without a dash, substr(0, npos) is the whole text, so "7" becomes the span 7..7. With one,
  // both ends must be channel numbers and the second not below the first: "0-5" passes, while
  // "5-0", "-5" and "1-2-3" do not.
  const size_t dash = text.find('-');
  const auto first = number_in(text.substr(0, dash), 0, kLast);
  if (dash == std::string_view::npos) {
    if (!first) return std::nullopt;
    return std::make_pair(*first, *first);
  }
  const auto last = number_in(text.substr(dash + 1), 0, kLast);
  if (!first || !last || *last < *first) return std::nullopt;
  return std::make_pair(*first, *last);
}

// Turns one --home into an entry for each channel of its span: "0-5=1500" appends six pairs, (0,
// 6000) to (5, 6000). Entries are appended and not merged, which keeps them in command-line order.
bool parse_home(std::string_view text, std::vector<std::pair<int, int>>& homes) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  const auto channels = channel_span(text.substr(0, eq));
  const std::string_view value = text.substr(eq + 1);
  std::optional<int> home;
  if (value == "off") {
    home = tessivo::sim::kHomeOff;
  } else if (value == "ignore") {
    home = tessivo::sim::kHomeIgnore;
  } else if (const auto us = number_in(value, 1, kMaxHomeUs)) {
    home = *us * 4;  // quarter-microseconds
  }
  // Both halves must be good before the loop appends, so a bad option leaves homes as it was.
  if (!channels || !home) return false;
  for (int channel = channels->first; channel <= channels->second; ++channel)
    homes.emplace_back(channel, *home);
  return true;
}

// Writes to standard error, since the first line of standard output is read as the device path.
// Returning the code lets main report and leave in one statement.
int usage_error(const std::string& message) {
  std::cerr << "maestro-sim: " << message << "\n" << kUsage;
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  tessivo::sim::SimOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "maestro-sim " << tessivo::apps::kVersion << "\n";
      return 0;
    }
    const bool known = arg == "--devices" || arg == "--input" || arg == "--home" || arg == "--log";
    // A mistyped option gets a one-line hint. A stray word or a lone "-" falls through to the next
    // check and gets the full usage text.
    if (!known && arg.size() > 1 && arg[0] == '-') {
      std::cerr << "maestro-sim: unknown option '" << arg << "'; try --help\n";
      return kUsageError;
    }
    if (arg != "--devices" && arg != "--input" && arg != "--home" && arg != "--log") {
      return usage_error("unknown option " + std::string(arg));
    }
    if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    // The next argument is the value whatever it looks like, and i moves past it so the loop does
    // not take it for an option.
    const std::string_view value = argv[++i];
    if (arg == "--devices" && !parse_devices(value, options.devices)) {
      return usage_error("bad device list " + std::string(value));
    }
    if (arg == "--input" && !parse_input(value, options.inputs)) {
      return usage_error("bad input " + std::string(value) + " (want CH=VALUE)");
    }
    if (arg == "--home" && !parse_home(value, options.homes)) {
      return usage_error("bad home " + std::string(value) +
                         " (want CH=off, CH=ignore or CH=US; CH a channel, a range or all)");
    }
    if (arg == "--log") options.log_path = value;
  }

  // Block the stop signals before the serving thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tessivo::sim::MaestroSim sim(options);
  try {
    // endl flushes, which matters when standard output is a pipe: the path would otherwise sit in
    // the buffer while main waits in sigwait, and the reader would not learn where to connect.
    std::cout << sim.start() << std::endl;
  } catch (const tessivo::sim::SimError& error) {
    std::cerr << "maestro-sim: " << error.what() << "\n";
    return 1;
  }
  int received = 0;
  // A stop signal that arrives between the blocking above and this call stays pending and is
  // picked up here, so an early Ctrl-C is not lost.
  sigwait(&stop_signals, &received);
  sim.stop();
  return 0;
}

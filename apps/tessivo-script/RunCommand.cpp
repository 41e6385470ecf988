#include "RunCommand.h"

#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "base/Waits.h"
#include "control/MaestroScriptRuntime.h"
#include "maestro/MaestroCommands.h"
#include "maestro/SerialLink.h"
#include "maestro/SerialPort.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptLoader.h"
#include "script/ScriptStatements.h"
#include "sim/MaestroSim.h"

namespace tessivo::script_tool {
namespace {

constexpr int16_t kDefaultStartDevice = 12;
constexpr int kMaxDeviceNumber = 127;  // a Pololu device number is 7 bits
// A long D line is slept in slices of this length so that Ctrl-C cuts it short.
constexpr int32_t kInterruptibleSliceMs = 20;

// The stop signal that came (SIGINT, SIGTERM or SIGHUP), 0 while none has.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int signal_number) {
  g_interrupted = signal_number;
  request_stop_from_signal();  // a wait of the running step ends early
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct RunOptions {
  std::string file;
  std::string serial_device;
  bool simulate = false;
  int16_t device = kDefaultStartDevice;
  TimingMode timing = TimingMode::Compatible;
};

std::optional<int16_t> parse_device(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > kMaxDeviceNumber) return std::nullopt;
  return static_cast<int16_t>(value);
}

constexpr std::string_view kUnknownOption = "unknown option ";

// Fills [options] from [args]; returns an error message, empty when the arguments are usable.
std::string parse_run_options(const std::vector<std::string>& args, RunOptions& options) {
  bool have_file = false;
  bool have_serial = false;
  bool have_device = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--name VALUE" and "--name=VALUE" both work for the options with a value.
    auto value_of = [&](std::string_view name, std::string& value) -> std::optional<bool> {
      if (arg == name) {
        if (i + 1 >= args.size()) return false;
        value = args[++i];
        return true;
      }
      if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
          arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
      }
      return std::nullopt;
    };
    std::string value;
    if (arg == "--simulate") {
      options.simulate = true;
    } else if (auto got = value_of("--serial-device", value)) {
      if (!*got) return "--serial-device needs a PATH";
      if (value.empty()) return "--serial-device needs a non-empty PATH";
      if (have_serial) return "--serial-device given twice";
      have_serial = true;
      options.serial_device = value;
    } else if (auto got_device = value_of("--device", value)) {
      if (!*got_device) return "--device needs a number N";
      const std::optional<int16_t> device = parse_device(value);
      if (!device) return "--device takes a device number 0 to 127, not '" + value + "'";
      if (have_device) return "--device given twice";
      have_device = true;
      options.device = *device;
    } else if (auto got_timing = value_of("--timing", value)) {
      if (!*got_timing) return "--timing needs compatible or fast";
      if (value == "compatible") {
        options.timing = TimingMode::Compatible;
      } else if (value == "fast") {
        options.timing = TimingMode::Fast;
      } else {
        return "--timing takes compatible or fast, not '" + value + "'";
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return std::string(kUnknownOption) + "'" + arg + "'";
    } else {
      if (have_file) return "run takes exactly one FILE";
      have_file = true;
      options.file = arg;
    }
  }
  if (!have_file) return "run needs a FILE";
  if (options.simulate && have_serial) {
    return "--simulate and --serial-device name two different Maestros; give one of them";
  }
  if (!options.simulate && !have_serial) return "run needs --serial-device PATH or --simulate";
  return {};
}

// The control's runtime with what a program run from a terminal needs on top: Ctrl-C and a
// failing serial line request a stop, so that at most the statement under way (or about to
// start, when it came during the yield) still runs; Ctrl-C also cuts a delay short.
class ToolRuntime : public ScriptRuntime {
 public:
  ToolRuntime(ControlState& state, ScriptRuntime& inner) : state_(state), inner_(inner) {}

  bool line_failed() const { return line_failed_; }

  void maestro_set_target(int16_t servo, int16_t dev, int32_t data, int16_t term) override {
    inner_.maestro_set_target(servo, dev, data, term);
    after_call();
  }
  void maestro_set_speed(int16_t servo, int16_t dev, int32_t data, int16_t term) override {
    inner_.maestro_set_speed(servo, dev, data, term);
    after_call();
  }
  void maestro_set_targets(int16_t dev, int16_t count, int16_t first, int16_t term) override {
    inner_.maestro_set_targets(dev, count, first, term);
    after_call();
  }
  MultiTargetBuffer& multi_target_buffer() override { return inner_.multi_target_buffer(); }
  int32_t maestro_get_pos(int16_t servo, int16_t dev, int16_t term) override {
    const int32_t reading = inner_.maestro_get_pos(servo, dev, term);
    after_call();
    return reading;
  }
  int32_t maestro_get_script(int16_t script, int16_t dev, int16_t term) override {
    const int32_t status = inner_.maestro_get_script(script, dev, term);
    after_call();
    return status;
  }
  void maestro_restart_scripts(int16_t script, int16_t dev, int16_t term) override {
    inner_.maestro_restart_scripts(script, dev, term);
    after_call();
  }
  void maestro_stop_scripts(int16_t servo, int16_t dev, int32_t data, int16_t term) override {
    inner_.maestro_stop_scripts(servo, dev, data, term);
    after_call();
  }

  void waitnow(int32_t valu1) override {
    if (valu1 <= kInterruptibleSliceMs) {
      inner_.waitnow(valu1);
    } else {
      for (int32_t left = valu1; left > 0 && g_interrupted == 0; left -= kInterruptibleSliceMs) {
        inner_.waitnow(std::min(left, kInterruptibleSliceMs));
      }
    }
    after_call();
  }

  void yield() override {
    inner_.yield();
    after_call();
  }

  LocalDateTime local_now() override { return inner_.local_now(); }

 private:
  // Requests the stop from within the step, so that the executor's stop test right after
  // the step sees it and no later statement starts.
  void after_call() {
    if (g_interrupted != 0) state_.engine.stop_requested = true;
    if (!state_.port_open) {
      line_failed_ = true;
      state_.engine.stop_requested = true;
    }
  }

  ControlState& state_;
  ScriptRuntime& inner_;
  bool line_failed_ = false;
};

// Catches SIGINT, SIGTERM and SIGHUP for the duration of a run: each stops the script at its
// next step. SA_RESETHAND: the same signal a second time ends the program at once, should a
// step hang.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      sigaction(kStopSignals[i], &action, &previous_[i]);
  }
  ~InterruptGuard() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction previous_[std::size(kStopSignals)]{};
};

// The emulator serves the starting device and every device a K line switches to, so that
// every step of the program is answered.
sim::SimOptions emulator_options(const ScriptEngineState& engine, int16_t device) {
  sim::SimOptions options;
  options.devices = {device};
  for (int16_t i = 1; i <= engine.compiled_count; ++i) {
    const CompiledLine& line = engine.compiled_lines[static_cast<std::size_t>(i)];
    if (line.letter != "K") continue;
    if (std::find(options.devices.begin(), options.devices.end(), line.number) ==
        options.devices.end())
      options.devices.push_back(line.number);
  }
  return options;
}

void print_step(int16_t line_index, const CompiledLine& record) {
  std::string text = std::to_string(line_index);
  text += ". ";
  text += describe_record(record);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);  // an author watching through a pipe sees each step as it starts
}

}  // namespace

int run_script(const std::vector<std::string>& args) {
  RunOptions options;
  if (const std::string error = parse_run_options(args, options); !error.empty()) {
    // An unknown option is said on one line; the other errors come with the usage text.
    if (error.rfind(kUnknownOption, 0) == 0) {
      std::fprintf(stderr, "tessivo-script: %s; try --help\n", error.c_str());
      return kExitUsage;
    }
    return usage_error(error);
  }

  // QSerialPort needs an application object; no display is used.
  int qt_argc = 1;
  char qt_name[] = "tessivo-script";
  char* qt_argv[] = {qt_name, nullptr};
  QCoreApplication app(qt_argc, qt_argv);

  // The tool's own control state: no control core runs here.
  const auto owned_state = std::make_unique<ControlState>();
  ControlState& state = *owned_state;
  run_creation_step(state);
  state.current_device = options.device;
  state.timing = options.timing;

  std::string load_error;
  if (!load_script_file(state.engine, options.file, &load_error)) {
    std::fprintf(stderr, "tessivo-script: cannot read %s: %s\n", options.file.c_str(),
                 load_error.c_str());
    return kExitUsage;
  }
  compiler_parse(state.engine, options.device);
  if (!state.engine.compile_ok) {
    std::fwrite(state.engine.listing.data(), 1, state.engine.listing.size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "tessivo-script: %s did not compile; nothing was run\n",
                 options.file.c_str());
    return kExitFailed;
  }

  std::unique_ptr<sim::MaestroSim> emulator;
  std::string device_path = options.serial_device;
  if (options.simulate) {
    emulator = std::make_unique<sim::MaestroSim>(emulator_options(state.engine, options.device));
    try {
      device_path = emulator->start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tessivo-script: cannot start the Maestro emulator: %s\n", e.what());
      return kExitUsage;
    }
  }

  ControlProperties props(state);
  SerialLink link(state, props, make_serial_port());
  link.set_device_override(device_path);
  link.Open_Com_Port();
  if (!state.port_open) {
    std::fprintf(stderr, "tessivo-script: cannot open serial device %s: %s\n", device_path.c_str(),
                 link.port().last_error().c_str());
    return kExitUsage;
  }

  MaestroCommands maestro(state, link);
  MaestroScriptRuntime maestro_runtime(state, maestro);
  ToolRuntime runtime(state, maestro_runtime);
  {
    InterruptGuard guard;
    compiler_proc(state.engine, runtime, print_step);
  }
  link.Close_Com_Port();

  if (runtime.line_failed()) {
    std::fprintf(stderr, "tessivo-script: the serial line to %s failed; the script was stopped\n",
                 device_path.c_str());
    return kExitUsage;
  }
  if (const int signal_number = g_interrupted; signal_number != 0) {
    if (signal_number == SIGINT) {
      std::fputs("tessivo-script: interrupted; the script was stopped\n", stderr);
      return kExitInterrupted;
    }
    std::fprintf(stderr, "tessivo-script: interrupted by %s; the script was stopped\n",
                 signal_number == SIGTERM ? "SIGTERM" : "SIGHUP");
    return 128 + signal_number;  // as shells report a program the signal ended
  }
  return kExitOk;
}

}  // namespace tessivo::script_tool

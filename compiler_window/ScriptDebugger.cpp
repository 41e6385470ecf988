#include "compiler_window/ScriptDebugger.h"

#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <utility>

#include "base/ControlState.h"
#include "base/Waits.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptStatements.h"

namespace tessivo {
namespace {

// How often a pause looks for a stop asked elsewhere (a client's request, a signal).
constexpr int kPauseWatchMs = 20;

// Ends a run from a pause without running the statement it waited before.
struct StoppedInPause {};

}  // namespace

ScriptDebugger::ScriptDebugger(ControlState& state) : state_(state) {}

ScriptDebugger::Outcome ScriptDebugger::run(Pace pace, std::string* failure) {
  ScriptEngineState& engine = state_.engine;
  // Never touch a running program.
  if (!engine.engine_idle) return Outcome::Refused;
  if (!compiler_maestro()) return Outcome::Unavailable;
  if (!engine.compile_ok || engine.compiled_count < 1) return Outcome::NotCompiled;

  WindowRuntime runtime(state_, compiler_maestro());
  runtime.on_exchange = [this](const MaestroExchange& exchange) {
    if (view.exchange) view.exchange(exchange);
  };
  runtime.on_wait = [this](int32_t ms) {
    if (view.wait) view.wait(ms);
  };
  pace_ = pace;
  ran_since_resume_ = 0;
  running_ = true;
  struct EndOfRun {
    bool& running;
    ~EndOfRun() { running = false; }
  } end_of_run{running_};
  // What the run sends is told as a script's, as for every run.
  const OriginScope origin(state_, WorkOrigin::Kind::Script, "the compiler window's run");
  try {
    compiler_proc(engine, runtime, [this](int16_t index, const CompiledLine& record) {
      before_statement(index, record);
    });
  } catch (const StoppedInPause&) {
    return Outcome::Stopped;
  } catch (const std::exception& error) {
    if (failure != nullptr) *failure = error.what();
    return Outcome::Failed;
  }
  return engine.stop_requested ? Outcome::Stopped : Outcome::Finished;
}

void ScriptDebugger::before_statement(int16_t index, const CompiledLine& record) {
  if (view.statement) view.statement(index, describe_record(record));
  const bool step_due = pace_ == Pace::Step && ran_since_resume_ > 0;
  if (step_due || breakpoints_.count(index) != 0) pause(index);
  ++ran_since_resume_;
}

void ScriptDebugger::pause(int16_t index) {
  paused_at_ = index;
  ++pause_count_;
  resumed_ = false;
  QEventLoop loop;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &loop, [this, &loop] {
    if (script_stop_wanted(state_)) loop.quit();
  });
  watch.start(kPauseWatchMs);
  pause_loop_ = &loop;
  if (view.paused) view.paused(index);
  // A stop asked by the paused handler itself ends the pause at once.
  if (!script_stop_wanted(state_) && !resumed_) loop.exec();
  pause_loop_ = nullptr;
  // Anything but a resume ends the run here, the application's quit among it.
  if (!resumed_) {
    state_.engine.stop_requested = true;
    throw StoppedInPause{};
  }
  ran_since_resume_ = 0;
  if (view.resumed) view.resumed();
}

void ScriptDebugger::resume(Pace pace) {
  if (!pause_loop_) return;
  pace_ = pace;
  resumed_ = true;
  pause_loop_->quit();
}

bool ScriptDebugger::stop() {
  if (state_.engine.engine_idle) return false;
  state_.engine.stop_requested = true;
  if (pause_loop_) pause_loop_->quit();
  return true;
}

}  // namespace tessivo

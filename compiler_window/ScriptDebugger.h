// Runs of the compiled program from the compiler window: Run, Step and Stop, breakpoints, the
// statement a run is at, and the Maestro frames it sends and replies it reads. A run follows the
// engine's rules: it is refused while another script runs, and a stop ends it before its next
// statement, whoever asked for it (the window's Stop, a client's stop request, closing the
// window, a signal to the host).
#pragma once

#include <QPointer>
#include <functional>
#include <set>
#include <string>

#include "compiler_window/WindowRuntime.h"

class QEventLoop;

namespace tessivo {

struct ControlState;

class ScriptDebugger {
 public:
  enum class Pace {
    Run,   // on to the next breakpoint or the end
    Step,  // one statement, then a pause before the next
  };
  enum class Outcome {
    Finished,     // ran to its end
    Stopped,      // a stop ended it
    Refused,      // another script runs: nothing started
    NotCompiled,  // the engine holds no compiled program
    Unavailable,  // the window has no way to the control's Maestro operations
    Failed,       // a Maestro operation threw; the run ended there
  };

  // What the window shows of a run. Any of them may be empty.
  struct View {
    // A statement is about to run: its compiled index and listing description.
    std::function<void(int16_t index, const std::string& description)> statement;
    // The run waits before statement [index] until it is resumed or stopped.
    std::function<void(int16_t index)> paused;
    std::function<void()> resumed;
    std::function<void(const MaestroExchange& exchange)> exchange;
    std::function<void(int32_t ms)> wait;
  };

  explicit ScriptDebugger(ControlState& state);

  View view;

  // Runs the compiled program of the engine from its first statement at [pace] and returns once
  // the run has ended. The thread's events are served before every statement as in every run,
  // and a pause serves them in an event loop of its own until it ends. [failure] receives the
  // error of a Failed run.
  Outcome run(Pace pace, std::string* failure = nullptr);

  bool running() const { return running_; }
  bool paused() const { return pause_loop_ != nullptr; }
  // The statement a paused run waits before (0 when none is paused), and how many pauses this
  // debugger's runs have made so far.
  int16_t paused_at() const { return paused() ? paused_at_ : 0; }
  int pause_count() const { return pause_count_; }

  // A paused run goes on at [pace]. Nothing happens when none is paused.
  void resume(Pace pace);
  // Asks the running script, this debugger's or any other on the thread, to stop before its next
  // statement, and ends a pause. False when no script runs.
  bool stop();

  // Compiled statement indexes a run pauses before.
  std::set<int16_t>& breakpoints() { return breakpoints_; }

 private:
  void before_statement(int16_t index, const CompiledLine& record);
  void pause(int16_t index);

  ControlState& state_;
  std::set<int16_t> breakpoints_;
  Pace pace_ = Pace::Run;
  int ran_since_resume_ = 0;
  bool running_ = false;
  bool resumed_ = false;
  int16_t paused_at_ = 0;
  int pause_count_ = 0;
  QPointer<QEventLoop> pause_loop_;
};

}  // namespace tessivo

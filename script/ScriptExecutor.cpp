/*
 * Steps through the compiled program one record at a time, with `program_counter` deciding what
 * runs next. `compiler_proc` resets the run state, then loops: it checks the counter and the stop
 * flag, yields, and builds a `Step` for the record the counter points at. `Step::run` picks a
 * handler by the record's letter. The handler must leave the counter on the next line to run,
 * because the loop does not advance it. The GoSub stack, the GoTo countdown and the current device
 * live in the engine state, so they carry over from one step to the next.
 */
#include "script/ScriptExecutor.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "script/ScriptScan.h"

namespace tessivo {
namespace {

constexpr int16_t kNoTerminator = 0;

// Keeps `engine_idle` honest when the runtime throws out of a step.
class IdleOnExit {
 public:
  explicit IdleOnExit(ScriptEngineState& engine) : engine_(engine) {}
  // Runs on the plain returns of `compiler_proc` as well as on a throw, so no exit has to set the
  // flag itself.
  ~IdleOnExit() { engine_.engine_idle = true; }
  // A copy would set the flag when it is destroyed, while the run is still going on.
  IdleOnExit(const IdleOnExit&) = delete;
  IdleOnExit& operator=(const IdleOnExit&) = delete;

 private:
  ScriptEngineState& engine_;
};

// One statement, run from the record at [line_index]. The record is looked up again at every
// use: a compile during one of the step's yields or Maestro calls may move the program.
class Step {
 public:
  Step(ScriptEngineState& engine, ScriptRuntime& runtime, int16_t device, int16_t line_index)
      : e_(engine), rt_(runtime), device_(device), line_index_(line_index) {}

  void run();

 private:
  const CompiledLine& line() const {
    return std::as_const(e_.compiled_lines)[static_cast<std::size_t>(line_index_)];
  }
  // One past the last line is what the loop in `compiler_proc` takes as the end of the run.
  void end_script() { e_.program_counter = static_cast<int16_t>(e_.compiled_count + 1); }
  void next() { ++e_.program_counter; }
  // The target is not checked here; `compiler_proc` ends the run when the counter is below 1 or
  // above `compiled_count`.
  void jump(int32_t target) { e_.program_counter = static_cast<int16_t>(target); }

  // GoSub: remember the line after this one; deeper than the stack allows ends the script.
  void gosub(int32_t target) {
    ++e_.gosub_depth;
    e_.gosub_stack[static_cast<std::size_t>(e_.gosub_depth)] =
        static_cast<int16_t>(e_.program_counter + 1);
    jump(target);
    // Has to follow the jump, since both write the counter and the end of the script must win.
    if (e_.gosub_depth > kMaxGosubDepth) end_script();
  }

  bool sensor_condition();
  void move_pairs();
  void speed_pairs();
  void multiple_targets();
  void sensor_branch();
  void busy_test();
  void clock_test();
  void go_to();
  void return_from_gosub();

  ScriptEngineState& e_;
  ScriptRuntime& rt_;
  int16_t device_;
  int16_t line_index_;
};

bool Step::sensor_condition() {
  const int32_t reading = rt_.maestro_get_pos(line().number, device_, kNoTerminator);
  // Fetched after the reading: a reference taken before the Maestro call could dangle once a
  // compile moves the program.
  const CompiledLine& record = line();
  if (equals_ignore_case(record.compare_word, "GE")) return reading >= record.compare_value;
  if (equals_ignore_case(record.compare_word, "LT")) return reading < record.compare_value;
  if (equals_ignore_case(record.compare_word, "EQ")) return reading == record.compare_value;
  return false;
}

void Step::move_pairs() {
  const int count = std::min<int>(line().item_count, kMaxLineItems);
  for (int k = 1; k <= count; ++k) {
    // Items count from 1. The item is looked up anew on each turn because the yield below may let
    // a compile move the records.
    const LineItem& item = line().items[static_cast<std::size_t>(k)];
    rt_.maestro_set_target(item.channel, device_, item.value, kNoTerminator);
    rt_.yield();
  }
}

void Step::speed_pairs() {
  const int count = std::min<int>(line().item_count, kMaxLineItems);
  for (int k = 1; k <= count; ++k) {
    const LineItem& item = line().items[static_cast<std::size_t>(k)];
    rt_.maestro_set_speed(item.channel, device_, item.value, kNoTerminator);
    rt_.yield();
  }
}

// One multiple-target command; a count above the buffer's 24 entries sends the first 24.
void Step::multiple_targets() {
  // A negative count becomes 0, so the loop is skipped and the command goes out with a count of 0.
  const int count = std::clamp<int>(line().item_count, 0, kMaxMultiTargets);
  for (int k = 1; k <= count; ++k) {
    rt_.multi_target_buffer()[static_cast<std::size_t>(k)] =
        line().items[static_cast<std::size_t>(k)].value;
    rt_.yield();
  }
  rt_.maestro_set_targets(device_, static_cast<int16_t>(count), line().first_channel,
                          kNoTerminator);
}

void Step::sensor_branch() {
  // The branches for G and J return at once because they set the counter themselves; the other
  // actions fall through to `next()`.
  if (!sensor_condition()) return next();
  const LineItem& item = line().items[1];
  if (is_one(item.action, 'G')) return jump(item.value);
  if (is_one(item.action, 'J')) return gosub(item.value);
  if (is_one(item.action, 'P')) {
    rt_.maestro_restart_scripts(static_cast<int16_t>(item.value), device_, kNoTerminator);
  } else {
    // Whatever is not G, J or P stops the Maestro scripts here, whereas `busy_test` asks for an
    // explicit H.
    rt_.maestro_stop_scripts(0, device_, 0, kNoTerminator);
  }
  next();
}

void Step::busy_test() {
  // The action is taken only when the Maestro call returns 0; any other value moves on to the next
  // line.
  if (rt_.maestro_get_script(line().number, device_, kNoTerminator) != 0) return next();
  const LineItem& item = line().items[1];
  if (is_one(item.action, 'G')) return jump(item.value);
  if (is_one(item.action, 'J')) return gosub(item.value);
  if (is_one(item.action, 'D')) {
    rt_.waitnow(item.value);
  } else if (is_one(item.action, 'P')) {
    rt_.maestro_restart_scripts(static_cast<int16_t>(item.value), device_, kNoTerminator);
  } else if (is_one(item.action, 'H')) {
    rt_.maestro_stop_scripts(0, device_, 0, kNoTerminator);
  }
  next();
}

void Step::clock_test() {
  // The clock is read once per run of the statement. It does not wait for the time to come; a
  // script that wants to wait has to loop back here.
  const LocalDateTime now = rt_.local_now();
  if (!clock_matches(now, line().time_unit, line().label)) return next();
  const LineItem& item = line().items[1];
  if (is_one(item.action, 'G')) return jump(item.value);
  if (is_one(item.action, 'J')) return gosub(item.value);
  next();
}

void Step::go_to() {
  const int16_t target = line().number;
  // Limits repeated jumps to one target. With `max_goto_loops` 3, the first GoTo loads 3 and
  // jumps, the next two count down to 2 and 1 and jump, and the fourth reaches 0 and falls
  // through. A GoTo to another target reloads the countdown. Jumps taken by the sensor, busy and
  // clock tests do not count.
  if (e_.last_goto_target == target) {
    --e_.goto_countdown;
  } else {
    e_.goto_countdown = e_.max_goto_loops;
  }
  if (e_.goto_countdown > 0) {
    e_.last_goto_target = target;
    return jump(target);
  }
  // `last_goto_target` stays as it is, so further GoTos to this target keep falling through.
  // Holding the count at 0 stops it from running ever further below zero.
  e_.goto_countdown = 0;
  next();
}

void Step::return_from_gosub() {
  // A return without an open GoSub is skipped like an empty statement.
  if (e_.gosub_depth < 1) return next();
  e_.program_counter = e_.gosub_stack[static_cast<std::size_t>(e_.gosub_depth)];
  --e_.gosub_depth;
}

void Step::run() {
  // I lines store their condition word as the letter and run by it like any other line.
  const std::string& word = line().letter;
  // A letter field that is not exactly one character long becomes NUL and takes the default case,
  // which just moves on.
  const char letter = word.size() == 1 ? word[0] : '\0';
  switch (letter) {
    case 'S':
      if (line().if_form) return sensor_branch();
      if (sensor_condition()) {
        if (line().action_kind == 0) move_pairs();
        if (line().action_kind == 1) multiple_targets();
        if (line().action_kind == 2) speed_pairs();
      }
      return next();
    case 'B':
      return busy_test();
    case 'G':
      return go_to();
    case 'J':
      return gosub(line().number);
    case 'R':
      return return_from_gosub();
    case 'M':
      move_pairs();
      return next();
    case 'A':
      multiple_targets();
      return next();
    case 'V':
      speed_pairs();
      return next();
    case 'D':
      rt_.waitnow(line().number);
      return next();
    case 'O':
      return clock_test();
    case 'K':
      // This step keeps the device it was built with; `compiler_proc` reads the new one for the
      // next step.
      e_.script_device = line().number;
      return next();
    case 'N':
      // A countdown already under way keeps its value; the new limit counts from the next reload
      // in `go_to`.
      e_.max_goto_loops = line().number;
      return next();
    case 'P':
      rt_.maestro_restart_scripts(line().number, device_, kNoTerminator);
      return next();
    case 'H':
      rt_.maestro_stop_scripts(0, device_, 0, kNoTerminator);
      return next();
    case 'F':
      // Forgets the last target, so the next GoTo starts with a full countdown even if it goes to
      // the same place.
      e_.last_goto_target = 0;
      return next();
    case 'E':
      return end_script();
    default:
      return next();
  }
}

std::string two_digits(int value) {
  char text[3] = {'0', '0', '\0'};
  // Keeps the last two digits and makes a negative value positive: 2024 gives 24, and -5 gives 95.
  const int v = ((value % 100) + 100) % 100;
  text[0] = static_cast<char>('0' + v / 10);
  text[1] = static_cast<char>('0' + v % 10);
  return text;
}

}  // namespace

std::string format_clock_text(const LocalDateTime& now) {
  return two_digits(now.year) + ":" + two_digits(now.month) + ":" + two_digits(now.day) + " " +
         two_digits(now.hour) + ":" + two_digits(now.minute) + ":" + two_digits(now.second);
}

bool clock_matches(const LocalDateTime& now, const std::string& time_unit,
                   const std::string& time_text) {
  const std::string clock = format_clock_text(now);
  std::string_view cut;
  // The offsets follow the fixed layout of the clock text. From "24:03:07 14:05:09", H cuts
  // "14:05:09", M cuts "05:09" and S cuts "09".
  if (is_one(time_unit, 'H')) {
    cut = std::string_view(clock).substr(9, 8);
  } else if (is_one(time_unit, 'M')) {
    cut = std::string_view(clock).substr(12, 5);
  } else if (is_one(time_unit, 'S')) {
    cut = std::string_view(clock).substr(15, 2);
  } else {
    return false;  // only I lines with an O condition word get here
  }
  // Only the start has to agree, so with H the text "14:05" matches during that whole minute.
  return starts_with_ignore_case(cut, time_text);
}

void compiler_proc(ScriptEngineState& engine, ScriptRuntime& runtime, const StepTrace& trace) {
  engine.engine_idle = false;
  IdleOnExit idle_on_exit(engine);
  // `script_device` and `max_goto_loops` are not reset here; the run starts with the values the
  // engine holds.
  engine.last_goto_target = 0;
  engine.stop_requested = false;
  engine.program_counter = 1;
  engine.gosub_depth = 0;
  for (;;) {
    if (engine.program_counter > engine.compiled_count || engine.stop_requested) return;
    const int16_t device = engine.script_device;  // a K takes effect from the next step
    runtime.yield();
    // A stop asked while the yield served events ends the run before the next step.
    if (engine.stop_requested) return;
    // Read after the yield, since events served there may have changed the counter or the program.
    const int16_t pc = engine.program_counter;
    if (pc < 1 || pc > engine.compiled_count) {
      // A compile during the yield replaced the program with a shorter one.
      engine.program_counter = static_cast<int16_t>(engine.compiled_count + 1);
      continue;
    }
    if (trace) trace(pc, std::as_const(engine.compiled_lines)[static_cast<std::size_t>(pc)]);
    Step(engine, runtime, device, pc).run();
  }
}

}  // namespace tessivo

// The script executor: runs the compiled program from its first line until it ends or a stop
// is requested, yielding before every statement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/ScriptEngineState.h"
#include "script/ScriptRuntime.h"

namespace tessivo {

// Called just before a statement runs, with its compiled line index and record.
using StepTrace = std::function<void(int16_t line_index, const CompiledLine& record)>;

// Runs the program of [engine] through [runtime]. The caller compiles first (`compile_ok`).
// `engine_idle` is false for the duration of the call, also if [runtime] throws.
void compiler_proc(ScriptEngineState& engine, ScriptRuntime& runtime, const StepTrace& trace = {});

// The clock text "YY:MM:DD hh:mm:ss" that `O` lines are tested against.
std::string format_clock_text(const LocalDateTime& now);

// Whether the clock text matches the time text [time_text] for [time_unit] "H", "M" or "S".
bool clock_matches(const LocalDateTime& now, const std::string& time_unit,
                   const std::string& time_text);

}  // namespace tessivo

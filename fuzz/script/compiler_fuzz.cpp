// Fuzzes compiler_parse with any bytes split into lines (through the loader's splitter, fed
// in pieces), optionally stretching line 1 beyond the 16-bit line length. Checks that a
// compile on a used engine equals one on an engine with a different history, and runs what
// compiles against a runtime that stops long runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "script/ScriptCompiler.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptLoader.h"

namespace {

using namespace tessivo;

class BoundedRuntime : public ScriptRuntime {
 public:
  explicit BoundedRuntime(ScriptEngineState& engine) : engine_(engine) {}
  void maestro_set_target(int16_t, int16_t, int32_t, int16_t) override {}
  void maestro_set_speed(int16_t, int16_t, int32_t, int16_t) override {}
  void maestro_set_targets(int16_t, int16_t count, int16_t, int16_t) override {
    if (count < 0 || count > kMaxMultiTargets) std::abort();
  }
  MultiTargetBuffer& multi_target_buffer() override { return buffer_; }
  int32_t maestro_get_pos(int16_t ch, int16_t, int16_t) override { return ch % 3 == 0 ? -1 : ch; }
  int32_t maestro_get_script(int16_t n, int16_t, int16_t) override { return n % 2; }
  void maestro_restart_scripts(int16_t, int16_t, int16_t) override {}
  void maestro_stop_scripts(int16_t, int16_t, int32_t, int16_t) override {}
  void waitnow(int32_t) override {}
  void yield() override {
    if (++yields_ > 3000) engine_.stop_requested = true;
  }
  LocalDateTime local_now() override { return {2026, 1, 2, 12, 2, static_cast<int>(yields_ % 60)}; }

 private:
  ScriptEngineState& engine_;
  MultiTargetBuffer buffer_{};
  long yields_ = 0;
};

void load(ScriptEngineState& engine, std::string_view text, std::size_t piece, bool stretch) {
  ScriptLineSplitter splitter(engine);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!splitter.feed(text.substr(at, piece))) break;
  }
  splitter.finish();
  if (stretch && engine.source_line_count >= 1 && !engine.source_lines[1].empty()) {
    std::string& first = engine.source_lines[1];
    while (first.size() <= static_cast<std::size_t>(kMaxLineLength)) first += first;
  }
}

void dirty(ScriptEngineState& engine) {
  std::string pairs = "M";
  for (int c = 1; c <= 99; ++c) pairs += std::to_string(c) + " " + std::to_string(c) + " ";
  engine.source_line_count = 4;
  engine.source_lines[1] = pairs + ";";
  engine.source_lines[2] = "I S1 EQ 1 G x;";
  engine.source_lines[3] = ":x;";
  engine.source_lines[4] = "O h 12:00 J x;";
  compiler_parse(engine, 3);
}

// Every record slot either engine holds and every label entry compare equal as read: slots an
// earlier program left behind must read as never written.
bool same_records(const ScriptEngineState& a, const ScriptEngineState& b) {
  if (a.compiled_count != b.compiled_count || a.listing != b.listing) return false;
  const std::size_t records = std::max(a.compiled_lines.size(), b.compiled_lines.size());
  for (std::size_t i = 1; i < records; ++i) {
    const CompiledLine& x = a.compiled_lines[i];
    const CompiledLine& y = b.compiled_lines[i];
    if (x.letter != y.letter || x.number != y.number || x.item_count != y.item_count ||
        x.label != y.label || x.compare_word != y.compare_word ||
        x.compare_value != y.compare_value || x.if_form != y.if_form ||
        x.action_kind != y.action_kind || x.first_channel != y.first_channel ||
        x.time_unit != y.time_unit) {
      return false;
    }
    if (x.items_used != y.items_used) return false;
    const std::size_t items = std::max(x.items.size(), y.items.size());
    for (std::size_t k = 1; k < items; ++k) {
      const LineItem& p = x.items[k];
      const LineItem& q = y.items[k];
      if (p.channel != q.channel || p.value != q.value || p.action != q.action ||
          p.label != q.label) {
        return false;
      }
    }
  }
  if (a.label_count != b.label_count) return false;
  const std::size_t labels = std::max(a.label_table.size(), b.label_table.size());
  for (std::size_t i = 1; i < labels; ++i) {
    if (a.label_table[i].name != b.label_table[i].name ||
        a.label_table[i].line != b.label_table[i].line) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static auto* engine = new ScriptEngineState();
  static auto* other = new ScriptEngineState();
  if (size < 2) return 0;
  const bool stretch = (data[0] & 1) != 0;
  const bool run = (data[0] & 2) != 0;
  const std::size_t piece = 1 + data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  load(*engine, text, piece, stretch);
  compiler_parse(*engine, 12);
  if (engine->compiled_count < 0 || engine->compiled_count > kMaxCompiledLines) std::abort();
  if (engine->compile_ok &&
      engine->compiled_lines[static_cast<std::size_t>(engine->compiled_count)].letter != "E") {
    std::abort();
  }

  // The diagnostics: in the order of the file, on a line that was read (or the one after the
  // last, for lines left unread), and an error whenever the compile fails.
  bool any_error = false;
  for (std::size_t i = 0; i < engine->diagnostics.size(); ++i) {
    const ScriptDiagnostic& d = engine->diagnostics[i];
    if (d.line < 1 || d.line > std::max<int>(engine->source_line_count, 1) + 1) std::abort();
    if (d.column < 1 || d.end_column <= d.column || d.reason.empty()) std::abort();
    if (i > 0) {
      const ScriptDiagnostic& p = engine->diagnostics[i - 1];
      if (p.line > d.line || (p.line == d.line && p.column > d.column)) std::abort();
    }
    any_error = any_error || d.severity == DiagnosticSeverity::Error;
  }
  if (!engine->compile_ok && !any_error) std::abort();

  dirty(*other);
  load(*other, text, piece, stretch);
  compiler_parse(*other, 12);
  if (!same_records(*engine, *other)) std::abort();

  if (run && engine->compile_ok) {
    BoundedRuntime runtime(*engine);
    compiler_proc(*engine, runtime);
    if (!engine->engine_idle) std::abort();
  }
  return 0;
}

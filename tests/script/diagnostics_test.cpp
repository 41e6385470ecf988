// The compiler's diagnostics: for every bad script of the shared table, exactly the expected
// records, at the same lines and columns whether the file ends its lines with LF, CR LF or CR;
// the related line of a label problem; the limits on lines and their length.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"
#include "support/ScriptDiagnosticCases.h"

namespace tessivo {
namespace {

using testing::diagnostic_cases;
using testing::DiagnosticCase;
using testing::with_line_ends;

std::unique_ptr<ScriptEngineState> compiled(const std::string& text) {
  auto engine = std::make_unique<ScriptEngineState>();
  ScriptLineSplitter splitter(*engine);
  splitter.feed(text);
  splitter.finish();
  compiler_parse(*engine, 12);
  return engine;
}

std::vector<std::string> shown(const ScriptEngineState& engine) {
  std::vector<std::string> out;
  for (const ScriptDiagnostic& d : engine.diagnostics) {
    out.push_back(std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
                  (d.severity == DiagnosticSeverity::Error ? "error" : "warning") + ": " +
                  d.reason);
  }
  return out;
}

class DiagnosticTable : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(DiagnosticTable, GivesExactlyTheExpectedRecordsWhateverTheLineEnds) {
  const DiagnosticCase& c = GetParam();
  for (const char* line_end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(line_end[0] == '\r' ? (line_end[1] ? "CR LF" : "CR") : "LF");
    const auto engine = compiled(with_line_ends(c.text, line_end));
    EXPECT_EQ(shown(*engine), c.expected);
    // Each record carries its line as written, and a span that starts on it.
    for (const ScriptDiagnostic& d : engine->diagnostics) {
      ASSERT_GE(d.line, 1);
      const std::string line =
          d.line <= engine->source_line_count
              ? std::as_const(engine->source_lines)[static_cast<std::size_t>(d.line)]
              : std::string();
      EXPECT_EQ(d.text, line);
      EXPECT_GE(d.column, 1);
      EXPECT_LE(d.column, static_cast<int>(line.size()) + 1);
      EXPECT_GT(d.end_column, d.column);
    }
  }
}

// An error means the compile dropped a line or failed; a script with warnings alone compiles.
TEST_P(DiagnosticTable, ErrorsAreWhatTheListingDropsOrAFailedCompile) {
  const DiagnosticCase& c = GetParam();
  const auto engine = compiled(c.text);
  bool any_error = false;
  for (const ScriptDiagnostic& d : engine->diagnostics)
    any_error = any_error || d.severity == DiagnosticSeverity::Error;
  if (!engine->compile_ok) {
    EXPECT_TRUE(any_error);
  }
  if (!any_error) {
    EXPECT_TRUE(engine->compile_ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, DiagnosticTable, ::testing::ValuesIn(diagnostic_cases()),
                         [](const ::testing::TestParamInfo<DiagnosticCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Diagnostics, LabelProblemsNameTheLabelsLine) {
  const auto engine = compiled("G loop ;\n:top;\n:TOP;\n:loop;\nE");
  ASSERT_EQ(engine->diagnostics.size(), 2u);
  const ScriptDiagnostic& missing = engine->diagnostics[0];
  EXPECT_EQ(missing.line, 1);
  EXPECT_EQ(missing.related_line, 4);  // the label spelt without the space
  const ScriptDiagnostic& doubled = engine->diagnostics[1];
  EXPECT_EQ(doubled.line, 3);
  EXPECT_EQ(doubled.severity, DiagnosticSeverity::Warning);
  EXPECT_EQ(doubled.related_line, 2);
  EXPECT_EQ(doubled.reason, "label 'TOP' is defined again: jumps go to the first, on line 2");
}

TEST(Diagnostics, LinesPastTheLimitAndOverlongLinesAreErrors) {
  std::string text;
  for (int i = 1; i < kMaxSourceLines; ++i) text += "D 1;\n";
  text += "E\nM 0 1500;\n";
  const auto engine = compiled(text);
  EXPECT_TRUE(engine->compile_ok);  // line 2001 is not read
  ASSERT_EQ(engine->diagnostics.size(), 1u);
  EXPECT_EQ(engine->diagnostics[0].line, kMaxSourceLines + 1);
  EXPECT_EQ(engine->diagnostics[0].reason,
            "the script has more than 2000 lines: the lines from here on are not read");
  // Exactly 2000 lines, the last one ended: nothing is lost.
  std::string full;
  for (int i = 1; i < kMaxSourceLines; ++i) full += "D 1;\r\n";
  EXPECT_TRUE(compiled(full + "E\r\n")->diagnostics.empty());

  const std::string long_line = "M 0 1500" + std::string(40000, ' ') + ";";
  const auto overlong = compiled("D 1;\n" + long_line + "\nE");
  ASSERT_EQ(overlong->diagnostics.size(), 1u);
  EXPECT_EQ(overlong->diagnostics[0].line, 2);
  EXPECT_EQ(overlong->diagnostics[0].reason,
            "the line has 40009 characters, more than 32767: it is not compiled");
}

TEST(Diagnostics, AScriptLoadedFromAFileKnowsWhetherLinesWereLeftUnread) {
  // The loader reads one piece past the limit to learn it.
  ScriptEngineState engine;
  ScriptLineSplitter splitter(engine);
  for (int i = 0; i < kMaxSourceLines; ++i) EXPECT_EQ(splitter.feed("D 1;\r"), i + 1 < kMaxSourceLines);
  EXPECT_FALSE(splitter.feed("\n"));  // the LF of the last line's CR LF
  EXPECT_FALSE(engine.source_lines_dropped);
  splitter.feed("E");
  EXPECT_TRUE(engine.source_lines_dropped);
}

TEST(Diagnostics, ACompileStartsThemAfresh) {
  auto engine = compiled("Q;\nE");
  EXPECT_FALSE(engine->diagnostics.empty());
  ScriptLineSplitter splitter(*engine);
  splitter.feed("D 1;\nE");
  splitter.finish();
  compiler_parse(*engine, 12);
  EXPECT_TRUE(engine->diagnostics.empty());
}

}  // namespace
}  // namespace tessivo

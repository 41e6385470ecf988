// tessivo-script check on the table of bad scripts: the listing on standard output exactly as
// the compiler writes it, the diagnostics in compiler format on standard error, the JSON records
// of --json, the exit codes of errors, warnings and --werror, and --listing alone.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <memory>

#include "ScriptTool.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"
#include "support/ScriptDiagnosticCases.h"

namespace tessivo::testing {
namespace {

// Runs the script tool as a separate process on cases from a shared table and compares its output
// and exit code with what is expected. write_case puts a script into a temporary directory with
// the wanted line ends, and run_script_tool starts the tool on that path. Diagnostics are held
// against the table's expected lines, while listings are held against listing_of, which compiles
// the same text inside the test. Both sides must therefore get the same line ends.
QString write_case(const QTemporaryDir& dir, const DiagnosticCase& c, const std::string& line_end) {
  const QString path = dir.filePath(QString::fromLatin1(c.name) + ".ext");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.write(QByteArray::fromStdString(with_line_ends(c.text, line_end)));
  return path;
}

// Gives the reference listing. The splitter was handed the engine and must be finished before
// compiler_parse works on it; device 12 is the one assumed for the tool's own listing.
std::string listing_of(const std::string& text) {
  ScriptEngineState engine;
  ScriptLineSplitter splitter(engine);
  splitter.feed(text);
  splitter.finish();
  compiler_parse(engine, 12);
  return engine.listing;
}

// Looks for the severity inside the expected text, so a case with warnings alone counts as having
// no error and should exit with 0.
bool has_error(const DiagnosticCase& c) {
  for (const std::string& e : c.expected)
    if (e.find(": error: ") != std::string::npos) return true;
  return false;
}

class CheckTable : public ::testing::TestWithParam<DiagnosticCase> {
 protected:
  QTemporaryDir dir_;
};

TEST_P(CheckTable, PrintsTheDiagnosticsInCompilerFormatAndTheListingOnRequest) {
  const DiagnosticCase& c = GetParam();
  // The second pass writes to the same path; opening with WriteOnly truncates the file, so nothing
  // of the first pass remains.
  for (const char* line_end : {"\n", "\r\n"}) {
    const QString path = write_case(dir_, c, line_end);
    const ToolRun listed = run_script_tool({"check", "--listing", path});
    EXPECT_EQ(listed.out.toStdString(), listing_of(with_line_ends(c.text, line_end)));
    const ToolRun run = run_script_tool({"check", path});
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    // Output that ends with a line feed leaves an empty last piece: "a\nb\n" splits into a, b and
    // an empty one, which is checked and removed.
    QList<QByteArray> lines = run.out.split('\n');
    ASSERT_FALSE(lines.isEmpty());
    ASSERT_TRUE(lines.last().isEmpty()) << "every line ends";
    lines.removeLast();
    // One line for each expected diagnostic and a summary line at the end. A different number
    // stops the test before the loop indexes the list.
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(c.expected.size()) + 1) << run.out.toStdString();
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(lines[static_cast<qsizetype>(i)].toStdString(),
                path.toStdString() + ":" + c.expected[i]);
    }
    EXPECT_TRUE(lines.last().contains(" error") && lines.last().contains(" warning"))
        << lines.last().toStdString();
    EXPECT_EQ(run.exit_code, has_error(c) ? 1 : 0);
  }
}

TEST_P(CheckTable, JsonGivesTheSameRecords) {
  const DiagnosticCase& c = GetParam();
  const QString path = write_case(dir_, c, "\r\n");
  const ToolRun run = run_script_tool({"check", "--json", path});
  EXPECT_EQ(run.exit_code, has_error(c) ? 1 : 0);
  EXPECT_TRUE(run.err.isEmpty());
  const QJsonObject result = QJsonDocument::fromJson(run.out).object();
  EXPECT_EQ(result.value("file").toString(), path);
  EXPECT_EQ(result.value("listing").toString().toStdString(),
            listing_of(with_line_ends(c.text, "\r\n")));
  const QJsonArray records = result.value("diagnostics").toArray();
  ASSERT_EQ(records.size(), static_cast<qsizetype>(c.expected.size()));
  for (qsizetype i = 0; i < records.size(); ++i) {
    const QJsonObject r = records[i].toObject();
    // Puts the record back into the form line:column: severity: reason, so both output formats are
    // held against the same table text.
    const std::string shown = std::to_string(r.value("line").toInt()) + ":" +
                              std::to_string(r.value("column").toInt()) + ": " +
                              r.value("severity").toString().toStdString() + ": " +
                              r.value("reason").toString().toStdString();
    EXPECT_EQ(shown, c.expected[static_cast<std::size_t>(i)]);
    // The end lies past the start, so the marked range covers at least one column; a missing
    // end_column reads as 0.
    EXPECT_GT(r.value("end_column").toInt(), r.value("column").toInt());
    EXPECT_TRUE(r.value("text").isString());
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, CheckTable, ::testing::ValuesIn(diagnostic_cases()),
                         [](const ::testing::TestParamInfo<DiagnosticCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique.
                           return std::string(info.param.name);
                         });

TEST(Check, WerrorFailsOnWarningsAndListingKeepsTheOldExitStatus) {
  QTemporaryDir dir;
  const auto find = [](const char* name) -> const DiagnosticCase& {
    for (const DiagnosticCase& c : diagnostic_cases())
      if (std::string(c.name) == name) return c;
    // A name that is not in the table throws, so the test fails instead of checking nothing.
    throw std::runtime_error("no case");
  };
  const QString warned = write_case(dir, find("warnings_only"), "\n");
  EXPECT_EQ(run_script_tool({"check", warned}).exit_code, 0);
  EXPECT_EQ(run_script_tool({"check", "--werror", warned}).exit_code, 1);
  const QString clean = write_case(dir, find("clean"), "\n");
  EXPECT_EQ(run_script_tool({"check", "--werror", clean}).exit_code, 0);

  // A dropped line fails the check, though the script compiles; --listing prints the listing
  // alone and, as before, exits by the compile.
  const QString dropped = write_case(dir, find("pairs"), "\r\n");
  EXPECT_EQ(run_script_tool({"check", dropped}).exit_code, 1);
  const ToolRun listing = run_script_tool({"check", "--listing", dropped});
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_TRUE(listing.err.isEmpty());
  EXPECT_EQ(listing.out.toStdString(), listing_of(with_line_ends(find("pairs").text, "\r\n")));
  EXPECT_EQ(run_script_tool({"check", "--listing", write_case(dir, find("no_end"), "\n")}).exit_code,
            1);

  // Wrong usage exits with 2, apart from the 1 of a failing script: two output forms at once, an
  // unknown option, no file.
  EXPECT_EQ(run_script_tool({"check", "--listing", "--json", clean}).exit_code, 2);
  EXPECT_EQ(run_script_tool({"check", "--frob", clean}).exit_code, 2);
  EXPECT_EQ(run_script_tool({"check", "--json"}).exit_code, 2);
}

}  // namespace
}  // namespace tessivo::testing

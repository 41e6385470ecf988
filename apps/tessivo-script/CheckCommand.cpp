/*
 * Compiles one script file and turns the engine's diagnostics into a report and an exit code. The
 * arguments are parsed first, then the file is loaded into a fresh engine and compiled; after that
 * one of three outputs is written: the bare listing, a JSON object or lines in compiler style. The
 * listing's exit code follows compile_ok alone, while the other two count errors and, with
 * --werror, warnings. Bad arguments, an unreadable file and a failed write all end in the usage
 * code, apart from a script that fails the check.
 */
#include "CheckCommand.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <cstdio>
#include <memory>

#include "RunCommand.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"

namespace tessivo::script_tool {
namespace {

// The device the listing is compiled for; it does not change the listing.
constexpr int16_t kCheckDevice = 12;

// Each byte becomes one character, so no byte sequence is invalid and columns still match the
// text.
QString latin1(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

struct CheckOptions {
  std::string file;
  bool json = false;
  bool werror = false;
  bool listing = false;
};

// Fills [options] from [args]; returns an error message, empty when they are usable.
std::string parse_check_options(const std::vector<std::string>& args, CheckOptions& options) {
  bool have_file = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--werror") {
      options.werror = true;
    } else if (arg == "--listing") {
      options.listing = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not an option here: it passes the length test and is taken as the file name.
      return "unknown option '" + arg + "' for check";
    } else if (have_file) {
      return "check takes exactly one FILE";
    } else {
      options.file = arg;
      have_file = true;
    }
  }
  if (!have_file) return "check takes exactly one FILE";
  // Checked after the loop, so the order of the options does not matter.
  if (options.listing && (options.json || options.werror))
    return "--listing prints the listing alone: it takes neither --json nor --werror";
  return {};
}

bool write_out(const std::string& text, FILE* to) {
  std::fwrite(text.data(), 1, text.size(), to);
  // The text may sit in the stream's buffer until the flush, so an error such as a full disk can
  // show only here.
  if (std::fflush(to) == 0) return true;
  std::perror("tessivo-script: writing the result");
  return false;
}

std::string plural(int count, const char* one) {
  return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

const char* severity_name(DiagnosticSeverity severity) {
  return severity == DiagnosticSeverity::Error ? "error" : "warning";
}

QJsonObject diagnostic_json(const ScriptDiagnostic& d) {
  QJsonObject o{{QStringLiteral("line"), d.line},
                {QStringLiteral("column"), d.column},
                {QStringLiteral("end_column"), d.end_column},
                {QStringLiteral("severity"), QLatin1String(severity_name(d.severity))},
                {QStringLiteral("reason"), latin1(d.reason)},
                {QStringLiteral("text"), latin1(d.text)}};
  // Left out rather than written as 0, so a reader tests for the key's presence.
  if (d.related_line > 0) o.insert(QStringLiteral("related_line"), d.related_line);
  return o;
}

std::string compiler_format(const std::string& file, const ScriptDiagnostic& d) {
  return file + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
         severity_name(d.severity) + ": " + d.reason;
}

int run_check(const std::vector<std::string>& args) {
  CheckOptions options;
  if (const std::string fault = parse_check_options(args, options); !fault.empty())
    return usage_error(fault);
  auto engine = std::make_unique<ScriptEngineState>();
  std::string error;
  if (!load_script_file(*engine, options.file, &error)) {
    std::fprintf(stderr, "tessivo-script: cannot read %s: %s\n", options.file.c_str(),
                 error.c_str());
    return kExitUsage;
  }
  compiler_parse(*engine, kCheckDevice);
  if (options.listing) {
    if (!write_out(engine->listing, stdout)) return kExitUsage;
    // Diagnostics are not counted on this path; a script that compiles with dropped lines still
    // gives kExitOk.
    return engine->compile_ok ? kExitOk : kExitFailed;
  }
  int errors = 0;
  int warnings = 0;
  for (const ScriptDiagnostic& d : engine->diagnostics) {
    (d.severity == DiagnosticSeverity::Error ? errors : warnings) += 1;
  }
  // This is not the same as compile_ok: a script can compile and still have errors, and then the
  // check fails. With no errors and 2 warnings it fails only under --werror.
  const bool failed = errors > 0 || (options.werror && warnings > 0);
  if (options.json) {
    QJsonArray records;
    for (const ScriptDiagnostic& d : engine->diagnostics) records.append(diagnostic_json(d));
    // The file name comes from the command line and is read in the local encoding, unlike the
    // script's own bytes.
    const QJsonObject result{{QStringLiteral("file"), QString::fromLocal8Bit(options.file.c_str())},
                             {QStringLiteral("compiled"), engine->compile_ok},
                             {QStringLiteral("lines"), engine->source_line_count},
                             {QStringLiteral("statements"), engine->compiled_count},
                             {QStringLiteral("errors"), errors},
                             {QStringLiteral("warnings"), warnings},
                             {QStringLiteral("diagnostics"), records},
                             {QStringLiteral("listing"), latin1(engine->listing)}};
    const QByteArray text = QJsonDocument(result).toJson(QJsonDocument::Indented);
    if (!write_out(text.toStdString(), stdout)) return kExitUsage;
    return failed ? kExitFailed : kExitOk;
  }
  // What the compiler met, in the form editors and build tools read; the listing is
  // --listing's.
  std::string report;
  for (const ScriptDiagnostic& d : engine->diagnostics) {
    report += compiler_format(options.file, d);
    report += '\n';
  }
  // The summary closes the report even when there are no diagnostics. One error and two warnings
  // in a script that still compiles give "1 error, 2 warnings: FILE compiles, but lines were
  // dropped".
  report += plural(errors, "error") + ", " + plural(warnings, "warning") + ": " + options.file +
            (engine->compile_ok ? " compiles" : " does not compile") +
            (failed && engine->compile_ok ? (errors > 0 ? ", but lines were dropped"
                                                        : ", but --werror counts the warnings")
                                          : "") +
            "\n";
  if (!write_out(report, stdout)) return kExitUsage;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tessivo::script_tool

/*
 * Carries out the script window's actions without its widgets, between the editor text, the output
 * text and the thread's script engine. A load or save passes through the script file into the
 * engine's source lines, and a compile works on those lines, not on the editor text; a changed
 * text therefore turns COMPILE off. After a successful compile the listing is read back to pair
 * statements with output lines, and that pairing fits the engine only while it holds the same
 * listing.
 */
#include "compiler_window/CompilerSession.h"

#include <QDir>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compiler_window/CompilerSave.h"
#include "compiler_window/CompilerTexts.h"
#include "compiler_window/ScriptFiles.h"
#include "base/Clock.h"
#include "base/ControlState.h"
#include "base/Waits.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"

namespace tessivo {
namespace {

const QString kLineBreak = QStringLiteral("\r\n");

QString dots(int count) { return QString(count, QLatin1Char('.')); }

QString number(int value) { return QString::number(value); }

QString latin1(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString file_name_text(const std::string& name) { return QString::fromLocal8Bit(name.c_str()); }

// The output lines before the listing: the clock line, the line count, a rule, a blank line.
constexpr int kListingFirstLine = 4;

// The statement index a listing line is numbered with, or -1 for a line without one. A numbered
// line is "[error text]N. <line> description", and no error text holds a digit or a '<'.
int listing_number(const std::string& line) {
  // The text after these openings can hold digits and ". <" of its own, so such lines are ruled
  // out before the search.
  if (line.rfind("*Invalid Command* <", 0) == 0 || line.rfind("Missing Label [", 0) == 0) return -1;
  const std::size_t mark = line.find(". <");
  if (mark == std::string::npos) return -1;
  std::size_t first = mark;
  while (first > 0 && line[first - 1] >= '0' && line[first - 1] <= '9') --first;
  if (first == mark || mark - first > 5) return -1;
  // The number has to begin at the line's first digit or '<': "Bad 4. <" gives 4, but in "M1 4. <"
  // the earlier 1 makes the result -1.
  if (line.find_first_of("0123456789<") < first) return -1;
  return std::stoi(line.substr(first, mark - first));
}

thread_local const Clock* chosen_clock = nullptr;

}  // namespace

const Clock& compiler_window_clock() {
  return chosen_clock != nullptr ? *chosen_clock : system_clock();
}

void set_compiler_window_clock(const Clock* clock) { chosen_clock = clock; }

CompilerSession::CompilerSession(ControlState& state) : state_(state) {}

void CompilerSession::edit(std::string text) {
  // An equal text is no change: COMPILE keeps its state, and the diagnostics stay because they
  // still belong to this text.
  if (text == editor_text_) return;
  editor_text_ = std::move(text);
  compile_enabled_ = false;
  diagnostics_.clear();
}

void CompilerSession::load(const std::string& selected) {
  edit(std::string());
  if (selected.empty()) return;
  ScriptEngineState& engine = state_.engine;
  std::string error;
  if (!compiler_open(engine, state_.working_folder, selected, &error)) {
    append_line(QStringLiteral("Could not read the script file ") + file_name_text(selected) +
                QStringLiteral(": ") + QString::fromLocal8Bit(error.c_str()));
    return;
  }
  // The editor lays a line out whole, in a time that grows with the square of its length: a line
  // longer than a script line can be (which the compiler drops as Line Too Long) would hold the
  // control's thread for minutes.
  for (int line = 1; line <= engine.source_line_count; ++line) {
    const std::size_t length = engine.source_lines[static_cast<std::size_t>(line)].size();
    if (length <= static_cast<std::size_t>(kMaxLineLength)) continue;
    // compile() works from the engine's lines, not from the editor, so the refused script has to
    // be taken out there too.
    engine.source_line_count = 0;
    engine.source_lines.truncate(0);
    append_line(QStringLiteral("Could not show the script file ") + file_name_text(selected) +
                QStringLiteral(": its line ") + number(line) + QStringLiteral(" has ") +
                QString::number(static_cast<qulonglong>(length)) +
                QStringLiteral(" characters, more than a script line can have (") +
                number(kMaxLineLength) + QStringLiteral(")"));
    return;
  }
  // The lines as the compiler reads them, and the last line break the file had: a file saved
  // from the editor comes back exactly as it was typed.
  const bool all_lines_read = engine.source_line_count < kMaxSourceLines;
  // At the line limit the file's own end may lie beyond the lines read, so a closing break is
  // assumed without looking at the file.
  const bool ends_with_break =
      !all_lines_read || file_ends_with_line_break(working_path(state_.working_folder, selected));
  edit(source_text(engine, ends_with_break));
  // Must follow edit(), which turns COMPILE off when the text differs. A script without lines
  // gives nothing to compile.
  if (engine.source_line_count > 0) compile_enabled_ = true;
  if (!all_lines_read) {
    append_line(QStringLiteral("The control reads the first ") + number(kMaxSourceLines) +
                QStringLiteral(" lines of a script: the editor shows those of ") +
                file_name_text(selected));
  }
}

bool CompilerSession::save(const std::string& selected) {
  const std::string name =
      selected.empty() ? new_script_name(compiler_window_clock().local_now()) : selected;
  std::string error;
  const bool plain = is_plain_file_name(name);
  // A name such as "a/b.ext" ends the test before anything is written, so the reason has to be
  // filled in below.
  if (!plain || !write_script_text(state_.working_folder, name, editor_text_, &error)) {
    if (!plain) error = "not a file name in the working folder";
    append_line(QStringLiteral("Could not write the script file ") + file_name_text(name) +
                QStringLiteral(": ") + QString::fromLocal8Bit(error.c_str()));
    return false;
  }
  // COMPILE then works on what a LOAD of the file gives.
  if (!compiler_open(state_.engine, state_.working_folder, name, &error)) {
    append_line(QStringLiteral("Saved, but could not read back the script file ") +
                file_name_text(name) + QStringLiteral(": ") +
                QString::fromLocal8Bit(error.c_str()));
    // The file was written although its lines could not be read back, so the result is still true
    // while COMPILE goes off.
    compile_enabled_ = false;
    return true;
  }
  compile_enabled_ = true;
  return true;
}

// Deletes the file alone: the editor text, the engine's lines and the COMPILE state stay, so the
// script can still be saved again.
bool CompilerSession::remove(const std::string& selected) {
  if (selected.empty()) return false;
  const char* reason = nullptr;
  if (!is_plain_file_name(selected)) {
    reason = "not a file name in the working folder";
  } else if (std::remove(working_path(state_.working_folder, selected).c_str()) != 0) {
    reason = std::strerror(errno);
  }
  if (reason != nullptr) {
    append_line(QStringLiteral("Could not delete the script file ") + file_name_text(selected) +
                QStringLiteral(": ") + QString::fromLocal8Bit(reason));
    return false;
  }
  return true;
}

void CompilerSession::compile() { compile(state_.current_device); }

// Reports in a fixed order: header, listing, then the result between two rules. A refusal leaves
// the earlier report and line pairing in place and adds one line.
void CompilerSession::compile(int16_t device) {
  ScriptEngineState& engine = state_.engine;
  // Replacing the tables under the executor would run a half-replaced program.
  if (!engine.engine_idle) {
    append_line(QStringLiteral("A script is running; it was not compiled again."));
    return;
  }
  const int lines = engine.source_line_count;
  // The output must start empty and get exactly four lines ahead of the listing, because
  // kListingFirstLine counts on them when statements are paired with output lines.
  output_.clear();
  output_ += dots(kHeaderDots) + compile_clock_text(compiler_window_clock().local_now()) +
             dots(kHeaderDots) + kLineBreak;
  output_ += QStringLiteral("Compiling Script of ") + number(lines) + QStringLiteral(" Lines") +
             kLineBreak;
  output_ += dots(kHeaderRuleDots) + kLineBreak + kLineBreak;
  compiler_parse(engine, device);
  diagnostics_ = engine.diagnostics;
  output_ += latin1(engine.listing);
  output_ += dots(kResultRuleDots) + kLineBreak;
  const int kept = engine.compiled_count;
  if (engine.compile_ok) {
    // Fewer kept statements than source lines are omissions, not a failure: 10 lines with 8 kept
    // give "Compiled 8 Lines of code with omissions!" while compile_ok is set.
    output_ += QStringLiteral("Compiled ") + number(kept) +
               (kept != lines ? QStringLiteral(" Lines of code with omissions!")
                              : QStringLiteral(" Lines of code Successfully!")) +
               kLineBreak;
  } else {
    output_ += QStringLiteral("Processed ") + number(kept) +
               QStringLiteral(" Lines of code with Errors!") + kLineBreak;
    compile_enabled_ = false;
  }
  output_ += dots(kResultRuleDots) + kLineBreak;
  map_statements();
}

void CompilerSession::close() { state_.engine.stop_requested = true; }

void CompilerSession::append_line(const QString& line) { output_ += line + kLineBreak; }

// Both members are emptied first, so after a failed compile statement_line() gives -1 and
// holds_compiled_program() gives false.
void CompilerSession::map_statements() {
  const ScriptEngineState& engine = state_.engine;
  statement_lines_.clear();
  compiled_listing_.clear();
  if (!engine.compile_ok) return;
  compiled_listing_ = engine.listing;
  const std::vector<int16_t> statements = listing_statements(engine.listing, engine.compiled_count);
  // Slot 0 stays unused because statements count from 1; -1 remains for a statement that no
  // listing line was matched to.
  statement_lines_.assign(static_cast<std::size_t>(engine.compiled_count) + 1, -1);
  for (std::size_t line = 0; line < statements.size(); ++line) {
    if (statements[line] > 0) {
      statement_lines_[static_cast<std::size_t>(statements[line])] =
          kListingFirstLine + static_cast<int>(line);
    }
  }
}

int CompilerSession::statement_line(int16_t index) const {
  if (index < 1 || static_cast<std::size_t>(index) >= statement_lines_.size()) return -1;
  return statement_lines_[static_cast<std::size_t>(index)];
}

int16_t CompilerSession::statement_at_line(int line) const {
  for (std::size_t index = 1; index < statement_lines_.size(); ++index) {
    if (statement_lines_[index] == line) return static_cast<int16_t>(index);
  }
  return 0;
}

// Compares the whole listing text, so a compile made elsewhere on the same engine is noticed when
// its listing differs.
bool CompilerSession::holds_compiled_program() const {
  const ScriptEngineState& engine = state_.engine;
  return !compiled_listing_.empty() && engine.compile_ok && engine.listing == compiled_listing_;
}

// Holds back one numbered line at a time, since only the next number shows whether it was kept.
// With numbers 1, 2, 2, 3 and a count of 3, the 1 is kept because 2 follows, the first 2 is
// dropped because another 2 follows, the second is kept because 3 follows, and 3 equals the count:
// the result is 1, 0, 2, 3.
std::vector<int16_t> listing_statements(const std::string& listing, int16_t compiled_count) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < listing.size();) {
    std::size_t end = listing.find("\r\n", from);
    if (end == std::string::npos) end = listing.size();
    lines.push_back(listing.substr(from, end - from));
    from = end + 2;
  }
  std::vector<int16_t> statements(lines.size(), 0);
  int previous_line = -1;  // the numbered line before, waiting for the next number
  int previous_number = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int n = listing_number(lines[i]);
    // An unnumbered line keeps its 0 and leaves the held line waiting for the next number.
    if (n < 0) continue;
    if (previous_line >= 0 && n == previous_number + 1) {
      statements[static_cast<std::size_t>(previous_line)] = static_cast<int16_t>(previous_number);
    }
    previous_line = static_cast<int>(i);
    previous_number = n;
  }
  // No number follows the last line, so the count decides: with 3 statements compiled, a closing
  // line numbered 4 stays 0.
  if (previous_line >= 0 && previous_number == compiled_count && compiled_count > 0) {
    statements[static_cast<std::size_t>(previous_line)] = static_cast<int16_t>(previous_number);
  }
  return statements;
}

std::vector<std::string> list_script_files(const std::string& folder) {
  std::vector<std::string> names;
  // An empty path would make QDir look in the process's current directory.
  if (folder.empty()) return names;
  const QDir dir(QString::fromLocal8Bit(folder.c_str()));
  const QStringList entries = dir.entryList({QString::fromLatin1(kScriptPattern)}, QDir::Files,
                                            QDir::Name | QDir::IgnoreCase);
  for (const QString& entry : entries) names.push_back(entry.toLocal8Bit().toStdString());
  return names;
}

std::string editor_bytes(const QString& widget_text) {
  QString text = widget_text;
  // Expects bare LF breaks: a CR LF already in the text would come out as CR CR LF.
  text.replace(QLatin1Char('\n'), kLineBreak);
  return text.toLatin1().toStdString();
}

QString editor_widget_text(const std::string& bytes) {
  QString text = latin1(bytes);
  text.replace(kLineBreak, QStringLiteral("\n"));
  return text;
}

}  // namespace tessivo

// What the compiler window does, apart from its widgets: the editor text, the output box, the
// COMPILE button's state and the four buttons' actions on the thread's script engine.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ScriptEngineState.h"

namespace tessivo {

class Clock;
struct ControlState;

// The clock the compiler window of this thread reads for its compile header and the names of
// new files: the system's local time unless a test set one.
const Clock& compiler_window_clock();

// Makes [clock] the window clock of this thread (not owned; nullptr restores the system clock).
void set_compiler_window_clock(const Clock* clock);

inline constexpr int kHeaderDots = 14;
inline constexpr int kHeaderRuleDots = 61;
inline constexpr int kResultRuleDots = 82;

class CompilerSession {
 public:
  // Works on [state]'s working folder, engine and current device; reads the window clock.
  explicit CompilerSession(ControlState& state);

  bool compile_enabled() const { return compile_enabled_; }
  // The output box: every line ends in CR LF.
  const QString& output() const { return output_; }
  // The editor text as the script's bytes, lines broken by CR LF.
  const std::string& editor_text() const { return editor_text_; }

  // Any change of the editor text; a real change disables COMPILE.
  void edit(std::string text);
  // LOAD of [selected] (empty when nothing is selected in the file list): the editor shows the
  // file's text as the control reads it, its first 2000 lines. A file that cannot be read
  // (gone, larger than any script can be) or that holds a line longer than a script line can
  // have (more than the editor can show) loads nothing: the editor stays empty, COMPILE off, and
  // the output box says why.
  void load(const std::string& selected);
  // SAVE to [selected], or to a new file with an invented name when it is empty: the editor's
  // text exactly, written beside the old file and renamed over it (a failed write leaves the old
  // file whole and says why), then the file is read back into the source lines as LOAD reads it.
  // Returns whether a file was written (the file list then needs refreshing).
  bool save(const std::string& selected);
  // DELETE of [selected]. Returns whether a file was removed.
  bool remove(const std::string& selected);
  // COMPILE of the source lines, refused while a script runs; the program starts on the thread's
  // current device, or on [device].
  void compile();
  void compile(int16_t device);
  // The closing step: a running script stops before its next line.
  void close();
  // Adds a line to the output box.
  void append_line(const QString& line);

  // The line (block number) of the output box that lists compiled statement [index] of the last
  // successful COMPILE, or -1; and the other way round, 0 for a line that lists no statement.
  int statement_line(int16_t index) const;
  int16_t statement_at_line(int line) const;
  // Whether the engine still holds the program of this window's last successful COMPILE.
  bool holds_compiled_program() const;

  // What the last COMPILE met in the editor's text, in the order of the text; none once the
  // text changed since.
  const std::vector<ScriptDiagnostic>& diagnostics() const { return diagnostics_; }

 private:
  // The output lines of the listing's kept statements, from the last compile's listing.
  void map_statements();

  ControlState& state_;
  bool compile_enabled_ = false;
  QString output_;
  std::string editor_text_;
  std::vector<int> statement_lines_;  // index 1..n: output line of statement n
  std::string compiled_listing_;
  std::vector<ScriptDiagnostic> diagnostics_;
};

// The compiled statement that each line of [listing] (lines ended by CR LF) lists, 0 for a line
// that lists none: an error line that was dropped, an invalid command, a missing label. A kept
// statement's line is the last line numbered with its index, followed by the line of the next
// index (a dropped line is followed by one of its own number), or the last numbered line when
// its number is the program's length.
std::vector<int16_t> listing_statements(const std::string& listing, int16_t compiled_count);

// The script files ("*.ext", any letter case) directly in [folder], sorted by name.
std::vector<std::string> list_script_files(const std::string& folder);

// Editor text between the widget (LF line breaks, Unicode) and the script's bytes (CR LF
// line breaks, one byte per character; characters beyond Latin-1 become "?").
std::string editor_bytes(const QString& widget_text);
QString editor_widget_text(const std::string& bytes);

}  // namespace tessivo

// What the compiler window does, apart from its widgets: the editor text, the output box, the
// COMPILE button's state and the four buttons' actions on the thread's script engine.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace tessivo {

struct ControlState;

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
  // LOAD of [selected] (empty when nothing is selected in the file list).
  void load(const std::string& selected);
  // SAVE to [selected], or to a new file when it is empty. Returns whether a file was written
  // (the file list then needs refreshing).
  bool save(const std::string& selected);
  // DELETE of [selected]. Returns whether a file was removed.
  bool remove(const std::string& selected);
  // COMPILE of the source lines, refused while a script runs.
  void compile();
  // The closing step: a running script stops before its next line.
  void close();

 private:
  void append_line(const QString& line);

  ControlState& state_;
  bool compile_enabled_ = false;
  QString output_;
  std::string editor_text_;
};

// The script files ("*.ext", any letter case) directly in [folder], sorted by name.
std::vector<std::string> list_script_files(const std::string& folder);

// Editor text between the widget (LF line breaks, Unicode) and the script's bytes (CR LF
// line breaks, one byte per character; characters beyond Latin-1 become "?").
std::string editor_bytes(const QString& widget_text);
QString editor_widget_text(const std::string& bytes);

}  // namespace tessivo

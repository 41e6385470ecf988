#include "compiler_window/CompilerSession.h"

#include <QDir>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compiler_window/CompilerSave.h"
#include "compiler_window/CompilerTexts.h"
#include "compiler_window/WindowClock.h"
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

}  // namespace

CompilerSession::CompilerSession(ControlState& state) : state_(state) {}

void CompilerSession::edit(std::string text) {
  if (text == editor_text_) return;
  editor_text_ = std::move(text);
  compile_enabled_ = false;
}

void CompilerSession::load(const std::string& selected) {
  edit(std::string());
  if (selected.empty()) return;
  ScriptEngineState& engine = state_.engine;
  compiler_open(engine, state_.working_folder, selected);
  std::string text;
  for (int line = 1; line <= engine.source_line_count; ++line) {
    text += engine.source_lines[static_cast<std::size_t>(line)];
    text += "\r\n";
  }
  edit(std::move(text));
  if (engine.source_line_count > 0) compile_enabled_ = true;
}

bool CompilerSession::save(const std::string& selected) {
  const std::string name =
      selected.empty() ? new_script_name(compiler_window_clock().local_now()) : selected;
  std::string error;
  if (!compiler_save(state_.engine, state_.working_folder, name, editor_text_, &error)) {
    append_line(QStringLiteral("Could not write the script file ") + file_name_text(name) +
                QStringLiteral(": ") + QString::fromLocal8Bit(error.c_str()));
    return false;
  }
  compiler_open(state_.engine, state_.working_folder, name);
  compile_enabled_ = true;
  return true;
}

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

void CompilerSession::compile() {
  ScriptEngineState& engine = state_.engine;
  // Replacing the tables under the executor would run a half-replaced program.
  if (!engine.engine_idle) {
    append_line(QStringLiteral("A script is running; it was not compiled again."));
    return;
  }
  const int lines = engine.source_line_count;
  output_.clear();
  output_ += dots(kHeaderDots) + compile_clock_text(compiler_window_clock().local_now()) +
             dots(kHeaderDots) + kLineBreak;
  output_ += QStringLiteral("Compiling Script of ") + number(lines) + QStringLiteral(" Lines") +
             kLineBreak;
  output_ += dots(kHeaderRuleDots) + kLineBreak + kLineBreak;
  compiler_parse(engine, state_.current_device);
  output_ += latin1(engine.listing);
  output_ += dots(kResultRuleDots) + kLineBreak;
  const int kept = engine.compiled_count;
  if (engine.compile_ok) {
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
}

void CompilerSession::close() { state_.engine.stop_requested = true; }

void CompilerSession::append_line(const QString& line) { output_ += line + kLineBreak; }

std::vector<std::string> list_script_files(const std::string& folder) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  const QDir dir(QString::fromLocal8Bit(folder.c_str()));
  const QStringList entries = dir.entryList({QString::fromLatin1(kScriptPattern)}, QDir::Files,
                                            QDir::Name | QDir::IgnoreCase);
  for (const QString& entry : entries) names.push_back(entry.toLocal8Bit().toStdString());
  return names;
}

std::string editor_bytes(const QString& widget_text) {
  QString text = widget_text;
  text.replace(QLatin1Char('\n'), kLineBreak);
  return text.toLatin1().toStdString();
}

QString editor_widget_text(const std::string& bytes) {
  QString text = latin1(bytes);
  text.replace(kLineBreak, QStringLiteral("\n"));
  return text;
}

}  // namespace tessivo

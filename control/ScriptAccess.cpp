// The control's own scripts for front-ends: the script files of the working folder, their text,
// saving, compiling and running them with a trace of every statement, and stopping a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ControlError.h"
#include "base/FileDescriptor.h"
#include "base/FileSave.h"
#include "base/Waits.h"
#include "control/ControlCoreImpl.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptLoader.h"
#include "script/ScriptStatements.h"
#include "tessivo/ControlCore.h"

namespace tessivo {

namespace {

constexpr const char* kScriptExtension = ".ext";
constexpr qsizetype kMaxNameBytes = 255;

[[noreturn]] void fail(const char* member, const QString& why) {
  throw ControlError(member, why.toStdString());
}

// [name] as the file system spells it, once it passed the script name rules.
QByteArray checked_name(const char* member, const QString& name) {
  const QByteArray encoded = QFile::encodeName(name);
  bool plain = !encoded.isEmpty() && encoded.size() <= kMaxNameBytes && !encoded.startsWith('.') &&
               !encoded.contains('/') && !encoded.contains("..") &&
               name.endsWith(QLatin1String(kScriptExtension), Qt::CaseInsensitive) &&
               encoded.size() > static_cast<qsizetype>(std::strlen(kScriptExtension));
  for (const QChar c : name) plain = plain && c.unicode() >= 0x20 && c.unicode() != 0x7f;
  if (!plain)
    fail(member, "\"" + name +
                     "\" is not a script name (a file directly in the working folder, ending in "
                     ".ext, not starting with '.')");
  return encoded;
}

// The path of script [name] in [folder]; refuses a folder that is not set.
QByteArray script_path(const char* member, const std::string& folder, const QByteArray& name) {
  if (folder.empty()) fail(member, QStringLiteral("the control has no working folder"));
  return QByteArray::fromStdString(working_path(folder, name.toStdString()));
}

QString errno_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Whether [path] is there as a regular file (not followed through a link); ControlError naming
// [name] for a link, another kind of file or a failing look.
bool regular_file_there(const char* member, const QByteArray& path, const QString& name) {
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) {
    if (errno == ENOENT) return false;
    fail(member, name + ": " + errno_text(errno));
  }
  if (S_ISLNK(info.st_mode)) fail(member, name + " is a link, not a script file");
  if (!S_ISREG(info.st_mode)) fail(member, name + " is not a regular file");
  return true;
}

// The channel device a run or compile starts on holds for that call only.
class DeviceForCall {
 public:
  DeviceForCall(ControlState& state, int16_t device)
      : device_(state.current_device), saved_(state.current_device) {
    device_ = device;
  }
  ~DeviceForCall() { device_ = saved_; }
  DeviceForCall(const DeviceForCall&) = delete;
  DeviceForCall& operator=(const DeviceForCall&) = delete;

 private:
  int16_t& device_;
  int16_t saved_;
};

}  // namespace

QString ControlCore::workingFolder() const {
  return QString::fromLocal8Bit(d->state.working_folder.c_str());
}

QStringList ControlCore::scriptFiles() const {
  QStringList names;
  if (d->state.working_folder.empty()) return names;
  const QDir dir(workingFolder());
  const QStringList entries =
      dir.entryList({QStringLiteral("*") + QLatin1String(kScriptExtension)},
                    QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
  for (const QString& entry : entries) {
    // The same rules as for every other use, so that each listed name can be opened.
    if (entry.contains(QLatin1String(".."))) continue;
    if (QFile::encodeName(entry).size() > kMaxNameBytes) continue;
    names << entry;
  }
  return names;
}

QString ControlCore::scriptText(const QString& name) const {
  const QByteArray path =
      script_path("scriptText", d->state.working_folder, checked_name("scriptText", name));
  // Without following a link, and without blocking on a FIFO that took the name.
  const FileDescriptor fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) fail("scriptText", name + ": " + errno_text(errno));
  // The file that is read is the one whose size is checked: a file larger than any script is
  // refused before a byte of it is read.
  std::int64_t size = 0;
  bool too_large = false;
  if (const std::string fault = check_script_file(fd.get(), &size, &too_large); !fault.empty()) {
    if (too_large) fail("scriptText", name + ": " + QString::fromLocal8Bit(fault.c_str()));
    fail("scriptText", name + " is not a regular file");
  }
  QByteArray bytes;
  bytes.reserve(static_cast<qsizetype>(size));
  char buffer[1 << 16];
  // What was appended after the check is not read.
  for (std::int64_t left = kMaxScriptFileBytes; left > 0;) {
    const ssize_t got = ::read(
        fd.get(), buffer, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buffer)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("scriptText", name + ": " + errno_text(errno));
    if (got == 0) break;
    bytes.append(buffer, got);
    left -= got;
  }
  return QString::fromLatin1(bytes);
}

void ControlCore::saveScript(const QString& name, const QString& text) {
  const QByteArray path =
      script_path("saveScript", d->state.working_folder, checked_name("saveScript", name));
  for (const QChar c : text)
    if (c.unicode() > 0xff)
      fail("saveScript", QStringLiteral("the text holds a character outside Latin-1 (U+%1)")
                             .arg(c.unicode(), 4, 16, QLatin1Char('0')));
  regular_file_there("saveScript", path, name);  // a link or a folder is refused, not replaced
  // Written beside it and renamed over it: a failing write leaves the old file as it was.
  const std::string error =
      save_file_in_one_step(path.toStdString(), text.toLatin1().toStdString());
  if (!error.empty()) fail("saveScript", name + ": " + QString::fromLocal8Bit(error.c_str()));
}

ControlCore::ScriptCompile ControlCore::compileScript(const QString& name) {
  const QByteArray encoded = checked_name("compileScript", name);
  const QByteArray path = script_path("compileScript", d->state.working_folder, encoded);
  ScriptEngineState& engine = d->state.engine;
  // Replacing the program under the executor would run a half-replaced one.
  if (!engine.engine_idle) fail("compileScript", QStringLiteral("a script is running"));
  if (!regular_file_there("compileScript", path, name))
    fail("compileScript", name + ": no such script in the working folder");
  const DeviceForCall device(d->state, d->state.channel_table[0].Dev);
  std::string error;
  if (!load_script_file(engine, path.toStdString(), &error))
    fail("compileScript", name + ": " + QString::fromLocal8Bit(error.c_str()));
  compiler_parse(engine, d->state.current_device);
  ScriptCompile result;
  result.compiled = engine.compile_ok;
  result.lines = engine.source_line_count;
  result.statements = engine.compiled_count;
  result.listing = latin1(engine.listing);
  for (const ::tessivo::ScriptDiagnostic& d : engine.diagnostics) {
    ScriptDiagnostic& out = result.diagnostics.emplace_back();
    out.line = d.line;
    out.column = d.column;
    out.end_column = d.end_column;
    out.error = d.severity == DiagnosticSeverity::Error;
    out.reason = latin1(d.reason);
    out.text = latin1(d.text);
    out.related_line = d.related_line;
  }
  return result;
}

ControlCore::ScriptOutcome ControlCore::Impl::run_program(const QString& name) {
  ScriptEngineState& engine = state.engine;
  // The start and the end are told as the work of whoever started the run; what the script does
  // between them, as the script's.
  {
    ControlEvent event;
    event.kind = ControlEvent::Kind::ScriptStarted;
    event.text = name;
    tell(event);
  }
  emit control.scriptStarted(name);
  struct EndedOnExit {
    Impl& impl;
    ~EndedOnExit() {
      const bool stopped = impl.state.engine.stop_requested;
      ControlEvent event;
      event.kind = ControlEvent::Kind::ScriptEnded;
      event.value = stopped ? 1 : 0;
      impl.tell(event);
      emit impl.control.scriptEnded(stopped);
      // A stop of everything asked during the run turns the pulses off now that it is over.
      if (impl.all_off_pending) impl.all_off_timer.start(0);
    }
  } ended_on_exit{*this};
  const OriginScope origin(state, WorkOrigin::Kind::Script, name.toStdString());
  tessivo::compiler_proc(engine, runtime, [this](int16_t index, const CompiledLine& record) {
    const QString text = latin1(describe_record(record));
    ControlEvent event;
    event.kind = ControlEvent::Kind::ScriptLine;
    event.value = index;
    event.text = text;
    tell(event);
    emit control.scriptLine(static_cast<int>(index), text);
  });
  return engine.stop_requested ? ControlCore::ScriptOutcome::Stopped
                               : ControlCore::ScriptOutcome::Finished;
}

ControlCore::ScriptOutcome ControlCore::runScriptFile(const QString& name) {
  const QByteArray encoded = checked_name("runScriptFile", name);
  const QByteArray path = script_path("runScriptFile", d->state.working_folder, encoded);
  ScriptEngineState& engine = d->state.engine;
  if (!engine.engine_idle) return ScriptOutcome::Refused;  // never touch a running program
  if (!regular_file_there("runScriptFile", path, name))
    fail("runScriptFile", name + ": no such script in the working folder");
  const DeviceForCall device(d->state, d->state.channel_table[0].Dev);
  std::string error;
  bool too_large = false;
  if (!load_script_file(engine, path.toStdString(), &error, &too_large)) {
    engine.source_line_count = 0;
    // Compiled as nothing, so that no earlier program stays to be run by mistake.
    compiler_parse(engine, d->state.current_device);
    if (too_large) fail("runScriptFile", name + ": " + QString::fromLocal8Bit(error.c_str()));
    return ScriptOutcome::NotCompiled;
  }
  compiler_parse(engine, d->state.current_device);
  if (!engine.compile_ok) return ScriptOutcome::NotCompiled;
  return d->run_program(name);
}

ControlCore::ScriptOutcome ControlCore::runScriptSlot(int slot) {
  const auto& names = d->props.fields.Scriptname;
  if (slot < 0 || slot >= static_cast<int>(names.size()))
    fail("runScriptSlot",
         QStringLiteral("slot %1 is outside 0..%2").arg(slot).arg(names.size() - 1));
  const QString name = latin1(names[static_cast<std::size_t>(slot)]);
  if (name.trimmed().isEmpty())
    fail("runScriptSlot",
         QStringLiteral("slot %1 names no script (Scriptname%2 is empty)").arg(slot).arg(slot + 1));
  if (!d->state.engine.engine_idle) return ScriptOutcome::Refused;
  const DeviceForCall device(d->state, d->state.channel_table[0].Dev);
  // Read and compiled exactly as a client's run request for the slot is.
  if (!d->compiler_trigger(static_cast<int16_t>(slot))) {
    if (!d->triggered_too_large.empty())
      fail("runScriptSlot", name + ": " + QString::fromLocal8Bit(d->triggered_too_large.c_str()));
    return ScriptOutcome::NotCompiled;
  }
  return d->run_program(name);
}

bool ControlCore::stopScript() {
  ScriptEngineState& engine = d->state.engine;
  if (engine.engine_idle) return false;
  engine.stop_requested = true;
  return true;
}

bool ControlCore::scriptRunning() const { return !d->state.engine.engine_idle; }

int ControlCore::addScriptWaitWatch(std::function<bool()> watch) {
  if (!watch) return 0;
  const int id = d->next_wait_watch++;
  d->wait_watches.emplace(id, std::move(watch));
  return id;
}

void ControlCore::removeScriptWaitWatch(int id) { d->wait_watches.erase(id); }

void ControlCore::Impl::script_wait(int32_t ms) {
  // The thread serves its events during the wait: a stop that came as a whole request is taken
  // by its front-end; the looks below find one still in a client's unread text.
  wait_serving_events(
      state, ms,
      [](void* p) {
        auto* impl = static_cast<Impl*>(p);
        bool stop = impl->server.stop_request_waiting();
        for (const auto& [id, watch] : impl->wait_watches) {
          if (stop) break;
          stop = watch();
        }
        if (!stop) return false;
        impl->state.engine.stop_requested = true;
        return true;
      },
      this);
}

}  // namespace tessivo

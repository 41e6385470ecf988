#include "base/PropertyBag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLockFile>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/ControlError.h"
#include "base/FileDescriptor.h"
#include "base/FileSave.h"
#include "base/LockFiles.h"

namespace tessivo {

namespace {

constexpr const char* kSection = "RobotControl/";
// How long a save waits for another program's save of the same file to end.
constexpr std::chrono::milliseconds kSaveLockWait{10000};
// More than a lock file holds (the process, the program's and the machine's names).
constexpr std::int64_t kLockFileBytes = 512;

bool same_value(const QVariant& value, const QVariant& default_value) {
  if (value.typeId() == QMetaType::QString || default_value.typeId() == QMetaType::QString)
    return value.toString() == default_value.toString();
  return value == default_value;
}

std::string error_text(int number) { return std::strerror(number); }

// Removes every file of a save of [target] in its folder. The caller holds the save lock, so
// no save is under way.
std::vector<std::string> remove_work_files(const std::filesystem::path& target) {
  std::vector<std::string> removed;
  const std::string folder = target.parent_path().string();
  const std::string prefix = save_work_prefix(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return removed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string file = folder + "/" + name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::unlink(file.c_str()) == 0) removed.push_back(name);
  }
  ::closedir(dir);
  return removed;
}

// Copies [from] (when it exists) to the new file [to] with its mode; a new configuration
// gets the mode any new file gets. Empty on success, else the reason.
std::string copy_for_save(const std::string& from, const std::string& to) {
  const FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0 && errno != ENOENT) return error_text(errno);
  struct stat st {};
  if (in.get() >= 0) {
    if (::fstat(in.get(), &st) != 0) return error_text(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  }
  const mode_t mode = in.get() >= 0 ? (st.st_mode & 07777) : 0666;
  const FileDescriptor out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return error_text(errno);
  if (in.get() < 0) return {};
  if (::fchmod(out.get(), mode) != 0) return error_text(errno);
  char buffer[1 << 14];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return error_text(errno);
    if (got == 0) return {};
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(out.get(), buffer + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error_text(errno);
      put += n;
    }
  }
}

// [value] as text, for comparing what was written with what is read back.
QString value_text(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QChar(0x1f));
  return value.toString();
}

// Whether the INI file [path] holds exactly the keys and values of [expected].
bool holds(const std::filesystem::path& path, const std::map<QString, QString>& expected) {
  QSettings written(QString::fromStdString(path.string()), QSettings::IniFormat);
  const QStringList keys = written.allKeys();
  if (written.status() != QSettings::NoError ||
      static_cast<std::size_t>(keys.size()) != expected.size())
    return false;
  for (const QString& key : keys) {
    const auto it = expected.find(key);
    if (it == expected.end() || it->second != value_text(written.value(key))) return false;
  }
  return true;
}

}  // namespace

QVariant MemoryPropertyBag::read(const std::string& key, const QVariant& default_value) {
  if (!failing_key.empty() && key == failing_key)
    throw ControlError("property bag: cannot read key " + key);
  auto it = values.find(key);
  return it == values.end() ? default_value : it->second;
}

void MemoryPropertyBag::write(const std::string& key, const QVariant& value,
                              const QVariant& default_value) {
  if (!failing_key.empty() && key == failing_key)
    throw ControlError("property bag: cannot write key " + key);
  if (same_value(value, default_value))
    values.erase(key);
  else
    values[key] = value;
}

IniPropertyBag::IniPropertyBag(const std::string& path)
    : path_(path),
      settings_(std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat)) {}

void IniPropertyBag::check_status(const std::string& what) const {
  switch (settings_->status()) {
    case QSettings::NoError:
      return;
    case QSettings::AccessError:
      throw ControlError("property bag " + path_ + ": cannot access the file (" + what + ")");
    case QSettings::FormatError:
      throw ControlError("property bag " + path_ + ": the file is not a valid INI file (" + what +
                         ")");
  }
}

QVariant IniPropertyBag::read(const std::string& key, const QVariant& default_value) {
  check_status("reading key " + key);
  const QString full = QString::fromStdString(kSection + key);
  for (const auto& [name, value] : pending_) {
    if (name == full) return value ? *value : default_value;
  }
  return settings_->value(full, default_value);
}

void IniPropertyBag::write(const std::string& key, const QVariant& value,
                           const QVariant& default_value) {
  if (pending_.empty() && !settings_->isWritable()) throw ControlError(unwritable_text());
  const QString full = QString::fromStdString(kSection + key);
  std::optional<QVariant> stored;
  if (!same_value(value, default_value)) stored = value;
  for (auto& [name, pending] : pending_) {
    if (name == full) {
      pending = std::move(stored);
      return;
    }
  }
  pending_.emplace_back(full, std::move(stored));
}

void IniPropertyBag::write_other(const QString& section_key, const std::optional<QVariant>& value) {
  if (pending_.empty() && !settings_->isWritable()) throw ControlError(unwritable_text());
  for (auto& [name, pending] : pending_) {
    if (name == section_key) {
      pending = value;
      return;
    }
  }
  pending_.emplace_back(section_key, value);
}

std::optional<QVariant> IniPropertyBag::read_other(const QString& section_key) const {
  if (!settings_->contains(section_key)) return std::nullopt;
  return settings_->value(section_key);
}

std::string IniPropertyBag::unwritable_text() const {
  const std::filesystem::path target = save_target(path_);
  std::string why;
  const FileDescriptor file(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int number = errno;
    why = number == ENOENT ? why_nothing_fits_beside(target, {kLockFileBytes}) : error_text(number);
  }
  if (why.empty()) why = "it cannot be written";
  return "property bag " + path_ + ": " +
         failed_save_text("cannot save the file (" + why + ")", target);
}

void IniPropertyBag::flush() {
  if (pending_.empty()) {
    check_status("saving");
    return;
  }
  const std::filesystem::path target = save_target(path_);
  auto fail = [this, &target](const std::string& why) {
    throw ControlError("property bag " + path_ + ": " +
                       failed_save_text("cannot save the file (" + why + ")", target));
  };
  QLockFile lock(QString::fromStdString(target.string() + ".lock"));
  // A lock its saver left behind when it died is taken over.
  if (!take_lock(lock, kSaveLockWait)) {
    if (lock.error() == QLockFile::LockFailedError) fail("another program is saving it");
    // The lock file could not be made or written: a full disk, a folder the user may not write.
    const std::string why = why_nothing_fits_beside(target, {kLockFileBytes});
    fail(why.empty() ? "its lock file cannot be made" : why);
  }
  remove_work_files(target);

  // The new file is complete under its own name before it takes the configuration's.
  const std::filesystem::path work = save_work_path(target);
  if (const std::string error = copy_for_save(target.string(), work.string()); !error.empty()) {
    ::unlink(work.c_str());
    fail(error);
  }
  std::error_code size_error;
  const auto copy_size = std::filesystem::file_size(work, size_error);
  const std::int64_t copied = size_error ? 0 : static_cast<std::int64_t>(copy_size);
  {
    QSettings saving(QString::fromStdString(work.string()), QSettings::IniFormat);
    // What the new file must hold: the old file's values with the writes made over them.
    std::map<QString, QString> expected;
    for (const QString& key : saving.allKeys()) expected[key] = value_text(saving.value(key));
    std::int64_t added = 0;
    for (const auto& [name, value] : pending_) {
      if (value) {
        saving.setValue(name, *value);
        expected[name] = value_text(*value);
      } else {
        saving.remove(name);
        expected.erase(name);
      }
      added += name.size() + (value ? value->toString().size() : 0) + 2;
    }
    saving.sync();
    if (saving.status() == QSettings::FormatError) {
      ::unlink(work.c_str());
      fail("it is not a valid INI file");
    }
    // QSettings may report a write that failed (or, on a full disk, say nothing of one that
    // left the file short), and keeps no reason: the file is read back, and the reason learnt
    // by writing beside it as much as the save needed at once: the copy, the new file and its
    // lock.
    if (saving.status() != QSettings::NoError || !holds(work, expected)) {
      std::string why = why_nothing_fits_beside(target, {copied, copied + added, kLockFileBytes});
      if (why.empty()) why = "the new file could not be written whole";
      ::unlink(work.c_str());
      fail(why);
    }
  }
  if (::rename(work.c_str(), target.c_str()) != 0) {
    const int number = errno;
    ::unlink(work.c_str());
    fail(error_text(number));
  }
  const FileDescriptor folder(
      ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  pending_.clear();
  settings_->sync();  // reads see the saved file
}

std::vector<std::string> remove_interrupted_saves(const std::string& path) {
  const std::filesystem::path target = save_target(path);
  QLockFile lock(QString::fromStdString(target.string() + ".lock"));
  if (!take_lock(lock, std::chrono::milliseconds(0))) return {};
  return remove_work_files(target);
}

}  // namespace tessivo

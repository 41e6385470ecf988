#include "base/PropertyBag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLockFile>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/ControlError.h"
#include "base/FileDescriptor.h"
#include "base/LockFiles.h"

namespace tessivo {

namespace {

constexpr const char* kSection = "RobotControl/";
// How long a save waits for another program's save of the same file to end.
constexpr std::chrono::milliseconds kSaveLockWait{10000};

bool same_value(const QVariant& value, const QVariant& default_value) {
  if (value.typeId() == QMetaType::QString || default_value.typeId() == QMetaType::QString)
    return value.toString() == default_value.toString();
  return value == default_value;
}

std::string error_text(int number) { return std::strerror(number); }

// The file a save replaces: [path] itself, or the file its symbolic link names, so that a
// linked configuration stays a link.
std::filesystem::path save_target(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  if (!std::filesystem::is_symlink(absolute, error)) return absolute;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute : resolved;
}

std::string work_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + kSaveWorkMarker;
}

std::filesystem::path work_path(const std::filesystem::path& target) {
  static std::atomic<unsigned> count{0};
  return target.parent_path() /
         (work_prefix(target) + std::to_string(::getpid()) + "-" + std::to_string(++count));
}

// Removes every file of a save of [target] in its folder. The caller holds the save lock, so
// no save is under way.
std::vector<std::string> remove_work_files(const std::filesystem::path& target) {
  std::vector<std::string> removed;
  const std::string folder = target.parent_path().string();
  const std::string prefix = work_prefix(target);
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
  if (pending_.empty() && !settings_->isWritable())
    throw ControlError("property bag " + path_ + ": cannot write key " + key);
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

void IniPropertyBag::flush() {
  if (pending_.empty()) {
    check_status("saving");
    return;
  }
  auto fail = [this](const std::string& why) {
    throw ControlError("property bag " + path_ + ": cannot save the file (" + why + ")");
  };
  const std::filesystem::path target = save_target(path_);
  QLockFile lock(QString::fromStdString(target.string() + ".lock"));
  // A lock its saver left behind when it died is taken over.
  if (!take_lock(lock, kSaveLockWait)) fail("another program is saving it");
  remove_work_files(target);

  // The new file is complete under its own name before it takes the configuration's.
  const std::filesystem::path work = work_path(target);
  if (const std::string error = copy_for_save(target.string(), work.string()); !error.empty()) {
    ::unlink(work.c_str());
    fail(error);
  }
  {
    QSettings saving(QString::fromStdString(work.string()), QSettings::IniFormat);
    for (const auto& [name, value] : pending_) {
      if (value)
        saving.setValue(name, *value);
      else
        saving.remove(name);
    }
    saving.sync();
    if (saving.status() != QSettings::NoError) {
      ::unlink(work.c_str());
      fail(saving.status() == QSettings::FormatError ? "it is not a valid INI file"
                                                     : "cannot write beside it");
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

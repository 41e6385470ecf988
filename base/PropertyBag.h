// The host's property bag: values stored by key with defaults. An INI-file bag for host
// programs and an in-memory bag for tests and embedding hosts.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/FileSave.h"  // kSaveWorkMarker

namespace tessivo {

class PropertyBag {
 public:
  virtual ~PropertyBag() = default;
  // The value stored under [key], or [default_value] when there is none. Throws ControlError
  // when the bag cannot be read.
  virtual QVariant read(const std::string& key, const QVariant& default_value) = 0;
  // Stores [value] under [key]; a value equal to [default_value] is left out (and any stored
  // value removed). Throws ControlError when the bag cannot be written.
  virtual void write(const std::string& key, const QVariant& value,
                     const QVariant& default_value) = 0;
  // Makes the writes durable. Throws ControlError on failure.
  virtual void flush() {}
};

class MemoryPropertyBag : public PropertyBag {
 public:
  QVariant read(const std::string& key, const QVariant& default_value) override;
  void write(const std::string& key, const QVariant& value, const QVariant& default_value) override;

  std::map<std::string, QVariant> values;
  // A key whose read or write fails, for hosts that need to simulate a broken bag.
  std::string failing_key;
};

// Section [RobotControl] of an INI file. Writes are kept until flush(), which saves them with
// the file's other sections in one step: the new file is made beside the old one under a name
// of its own (see kSaveWorkMarker) and renamed over it, so that a save cut short leaves the
// old file whole. A bag dropped without flush() writes nothing.
class IniPropertyBag : public PropertyBag {
 public:
  explicit IniPropertyBag(const std::string& path);

  QVariant read(const std::string& key, const QVariant& default_value) override;
  void write(const std::string& key, const QVariant& value, const QVariant& default_value) override;
  void flush() override;

  // A key of another section of the file ("Channel3/Min"), saved by the same flush(): the
  // host's own settings beside the control's. Nothing (no value) removes the key.
  void write_other(const QString& section_key, const std::optional<QVariant>& value);
  // The value the file holds under [section_key] as it was read, or nothing.
  std::optional<QVariant> read_other(const QString& section_key) const;

  const std::string& path() const { return path_; }

 private:
  void check_status(const std::string& what) const;
  // Why the file cannot be written, in the system's words, and that the old file is unchanged.
  std::string unwritable_text() const;

  std::string path_;
  std::unique_ptr<QSettings> settings_;  // reads
  // Writes not yet saved, in the order made; no value removes the key.
  std::vector<std::pair<QString, std::optional<QVariant>>> pending_;
};

// Removes what saves of the INI file [path] that were cut short (a kill, a power cut) left
// beside it; returns the names removed. Does nothing while another process saves the file.
std::vector<std::string> remove_interrupted_saves(const std::string& path);

}  // namespace tessivo

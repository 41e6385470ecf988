// The host's property bag: values stored by key with defaults. An INI-file bag for host
// programs and an in-memory bag for tests and embedding hosts.
#pragma once

#include <QSettings>
#include <QVariant>
#include <map>
#include <memory>
#include <string>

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

// Section [RobotControl] of an INI file.
class IniPropertyBag : public PropertyBag {
 public:
  explicit IniPropertyBag(const std::string& path);

  QVariant read(const std::string& key, const QVariant& default_value) override;
  void write(const std::string& key, const QVariant& value, const QVariant& default_value) override;
  void flush() override;

  const std::string& path() const { return path_; }

 private:
  void check_status(const std::string& what) const;

  std::string path_;
  std::unique_ptr<QSettings> settings_;
};

}  // namespace tessivo

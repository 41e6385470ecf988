#include "base/PropertyBag.h"

#include "base/ControlError.h"

namespace tessivo {

namespace {

constexpr const char* kSection = "RobotControl/";

bool same_value(const QVariant& value, const QVariant& default_value) {
  if (value.typeId() == QMetaType::QString || default_value.typeId() == QMetaType::QString)
    return value.toString() == default_value.toString();
  return value == default_value;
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
  return settings_->value(QString::fromStdString(kSection + key), default_value);
}

void IniPropertyBag::write(const std::string& key, const QVariant& value,
                           const QVariant& default_value) {
  if (!settings_->isWritable())
    throw ControlError("property bag " + path_ + ": cannot write key " + key);
  const QString full = QString::fromStdString(kSection + key);
  if (same_value(value, default_value))
    settings_->remove(full);
  else
    settings_->setValue(full, value);
}

void IniPropertyBag::flush() {
  settings_->sync();
  check_status("saving");
}

}  // namespace tessivo

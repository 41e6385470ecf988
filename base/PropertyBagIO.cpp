/*
 * Moves the control's settings between a PropertyFields record and a property bag. One table,
 * built on first use, gives for each setting its key name, its default and an accessor returning a
 * typed pointer to the field; reading and writing both walk this table, and the pointer's type
 * selects the conversion. The password takes a path of its own: it is protected on the way out and
 * opened on the way in.
 */
#include "base/PropertyBagIO.h"

#include <limits>

#include "base/ControlError.h"
#include "base/PasswordProtection.h"

namespace tessivo {

namespace {

// Both directions compare key names with this one to pick the password path, so the table entry
// has to use it too.
constexpr const char* kPasswordKey = "Password";

// Fits a plain member to the accessor signature; the index is not used. The member's type decides
// which pointer the FieldRef holds, and with it the conversion.
template <auto Member>
FieldRef member(PropertyFields& fields, int) {
  return &(fields.*Member);
}
// Channel and script numbers in key names start at 1, array elements at 0; an index of 0 would
// point before the array.
FieldRef channel_port(PropertyFields& f, int n) { return &f.Channel_Port[n - 1]; }
FieldRef channel_type(PropertyFields& f, int n) { return &f.Channel_Type[n - 1]; }
FieldRef channel_dev(PropertyFields& f, int n) { return &f.Channel_Dev[n - 1]; }
FieldRef script_name(PropertyFields& f, int n) { return &f.Scriptname[n - 1]; }

// The order here is the order of reading and writing. Some channels are added out of turn, yet
// channels 1 to 24 each get Port, Dev and Type exactly once.
std::vector<BagKey> build_keys() {
  std::vector<BagKey> keys;
  auto add = [&keys](std::string name, QVariant def, FieldRef (*field)(PropertyFields&, int),
                     int index = 0) { keys.push_back({std::move(name), def, field, index}); };
  auto channel = [](int n, const char* what) {
    return "Channel" + std::to_string(n) + "_" + what;
  };
  const QVariant dev{int(kDefaultDevice)};

  add("Channel1_Port", 0, channel_port, 1);
  for (int n = 1; n <= 12; ++n) add(channel(n, "Type"), 0, channel_type, n);
  add("TCP_IP", QString("127.0.0.1"), member<&PropertyFields::TCP_IP>);
  add("Com_Baud", 57600, member<&PropertyFields::Com_Baud>);
  add(kPasswordKey, QString(), member<&PropertyFields::Password>);
  add("User_Limit", 1, member<&PropertyFields::User_Limit>);
  add("Com_Port", 2, member<&PropertyFields::Com_Port>);
  add("TCP_Port", 4455, member<&PropertyFields::TCP_Port>);
  for (int n = 1; n <= 10; ++n) add(channel(n, "Dev"), dev, channel_dev, n);
  add("Channel12_Dev", dev, channel_dev, 12);
  // A channel's default port is its number less one: channel 2 gets 1 and channel 12 gets 11, in
  // line with the 0 of channel 1.
  for (int n = 2; n <= 12; ++n) add(channel(n, "Port"), n - 1, channel_port, n);
  add("Channel11_Dev", dev, channel_dev, 11);
  add("Channel_Limit", 6, member<&PropertyFields::Channel_Limit>);
  add("Company", QString(kCompanyText), member<&PropertyFields::Company>);
  add("TCP_Last_msg_Rec", QString("None"), member<&PropertyFields::TCP_Last_msg_Rec>);
  add("TCP_Last_Msg_Sent", QString("None"), member<&PropertyFields::TCP_Last_Msg_Sent>);
  add("Com_Connected", QString("Not Connected"), member<&PropertyFields::Com_Connected>);
  add("Rec_Msg_Valid", false, member<&PropertyFields::Rec_Msg_Valid>);
  add("Version", int(kFixedVersion), member<&PropertyFields::Version>);
  for (int n = 13; n <= 24; ++n) add(channel(n, "Port"), n - 1, channel_port, n);
  for (int n = 13; n <= 24; ++n) add(channel(n, "Dev"), dev, channel_dev, n);
  for (int n = 13; n <= 24; ++n) add(channel(n, "Type"), 0, channel_type, n);
  add("Enable_Events", false, member<&PropertyFields::Enable_Events>);
  for (int n = 1; n <= 6; ++n)
    add("Scriptname" + std::to_string(n), QString::fromStdString("script" + std::to_string(n) + ".ext"),
        script_name, n);
  add("NumberOfPortsUpdated", 0, member<&PropertyFields::NumberOfPortsUpdated>);
  add("Activator", 900, member<&PropertyFields::activator>);
  return keys;
}

[[noreturn]] void conversion_error(const std::string& key, const QVariant& value,
                                   const char* wanted) {
  throw ControlError("property bag key " + key + ": value \"" + value.toString().toStdString() +
                     "\" is not " + wanted);
}

// Text is trimmed and read as a decimal number, so " 42 " gives 42, while empty text or "4x"
// fails. A number outside low to high is refused, not cut down: 40000 does not pass as a 16-bit
// value.
int64_t to_integer(const std::string& key, const QVariant& value, int64_t low, int64_t high,
                   const char* wanted) {
  bool ok = false;
  int64_t number = 0;
  // A boolean true counts as -1, which to_boolean also takes as true; ok is set by hand there, as
  // no conversion sets it.
  if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray)
    number = value.toString().trimmed().toLongLong(&ok);
  else if (value.typeId() == QMetaType::Bool)
    number = value.toBool() ? -1 : 0, ok = true;
  else
    number = value.toLongLong(&ok);
  if (!ok || number < low || number > high) conversion_error(key, value, wanted);
  return number;
}

// Case and outer blanks do not matter. Numbers are judged by their text: 1 and -1 are true, 0 is
// false, and 2 or an empty value is refused.
bool to_boolean(const std::string& key, const QVariant& value) {
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  const QString text = value.toString().trimmed().toLower();
  if (text == "true" || text == "-1" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  conversion_error(key, value, "a boolean");
}

std::string to_text(const std::string& key, const QVariant& value) {
  // An INI value with an unquoted comma comes back as a list, which would read as empty text.
  if (value.typeId() == QMetaType::QStringList)
    throw ControlError("property bag key " + key + ": value \"" +
                       value.toStringList().join(",").toStdString() +
                       "\" is not a single text (write a value with commas in double quotes)");
  return value.toString().toLatin1().toStdString();
}

QVariant from_text(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Clear text passes through unchanged; the next write_property_bag stores it protected.
std::string read_password(const std::string& stored) {
  if (!is_protected_password(stored)) return stored;
  std::optional<std::string> password;
  try {
    password = unprotect_password(stored);
  } catch (const ControlError& e) {
    throw ControlError(std::string("property bag key Password: ") + e.what());
  }
  if (!password)
    throw ControlError("property bag key Password: the protected value cannot be opened with " +
                       password_key_path() + " (damaged value or another user's key)");
  // Moving a short string copies its characters and may leave them in the source, hence the wipe
  // after the move.
  std::string opened = std::move(*password);
  wipe_secret(*password);
  return opened;
}

// Replaces the password field, wiping what it held.
void set_password_field(std::string& field, std::string value) {
  // Wiped before the assignment, which may free or hand over the old buffer with the old password
  // still in it.
  wipe_secret(field);
  field = std::move(value);
  wipe_secret(value);
}

// The copy of the fields a write works on; its password is wiped when the write ends.
struct FieldsCopy {
  explicit FieldsCopy(const PropertyFields& from) : fields(from) {}
  ~FieldsCopy() { wipe_secret(fields.Password); }
  FieldsCopy(const FieldsCopy&) = delete;
  FieldsCopy& operator=(const FieldsCopy&) = delete;
  PropertyFields fields;
};

}  // namespace

const std::vector<BagKey>& property_bag_keys() {
  static const std::vector<BagKey> keys = build_keys();
  return keys;
}

// Defaults pass through the same conversions as stored values. A value that cannot be converted
// throws at once: fields of earlier keys are then already changed, those of later keys are not.
void read_property_bag(PropertyBag& bag, PropertyFields& fields) {
  using I16 = std::numeric_limits<int16_t>;
  using I32 = std::numeric_limits<int32_t>;
  for (const BagKey& key : property_bag_keys()) {
    const QVariant value = bag.read(key.name, key.default_value);
    FieldRef field = key.field(fields, key.index);
    if (auto* p = std::get_if<int16_t*>(&field))
      **p = static_cast<int16_t>(to_integer(key.name, value, I16::min(), I16::max(), "a 16-bit number"));
    else if (auto* p = std::get_if<int32_t*>(&field))
      **p = static_cast<int32_t>(to_integer(key.name, value, I32::min(), I32::max(), "a 32-bit number"));
    else if (auto* p = std::get_if<bool*>(&field))
      **p = to_boolean(key.name, value);
    else if (key.name == kPasswordKey)
      set_password_field(*std::get<std::string*>(field), read_password(to_text(key.name, value)));
    else
      *std::get<std::string*>(field) = to_text(key.name, value);
  }
}

void write_property_bag(PropertyBag& bag, const PropertyFields& fields) {
  FieldsCopy readable(fields);  // the accessors hand out pointers into a record
  for (const BagKey& key : property_bag_keys()) {
    FieldRef field = key.field(readable.fields, key.index);
    // An empty password goes out as empty text, equal to its default, so the bag keeps no entry
    // for it and no key file is made.
    QVariant value;
    if (auto* p = std::get_if<int16_t*>(&field))
      value = int(**p);
    else if (auto* p = std::get_if<int32_t*>(&field))
      value = int(**p);
    else if (auto* p = std::get_if<bool*>(&field))
      value = **p;
    else if (key.name == kPasswordKey)
      value = std::get<std::string*>(field)->empty()
                  ? QVariant(QString())
                  : from_text(protect_password(*std::get<std::string*>(field)));
    else
      value = from_text(*std::get<std::string*>(field));
    // A throw in this loop skips the flush, so an IniPropertyBag leaves its file as it was, with
    // the writes made so far still pending.
    bag.write(key.name, value, key.default_value);
  }
  bag.flush();
}

}  // namespace tessivo

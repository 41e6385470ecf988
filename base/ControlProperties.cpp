/*
 * Keeps a control's property values in step with the thread's ControlState and with whoever
 * listens for changes. A setter stores its value first, the activator and channel setters then
 * mirror it into ControlState, and the bag key is reported last, so a listener already sees the
 * new value in both places. Resetting to defaults writes the fields directly, with neither
 * mirroring nor notification, and the bag functions hand just the fields to the bag code.
 */
#include "base/ControlProperties.h"

#include <algorithm>

#include "base/PasswordProtection.h"
#include "base/PropertyBagIO.h"

namespace tessivo {

PropertyFields default_property_fields() {
  PropertyFields fields;
  for (int n = 1; n <= kChannels; ++n) {
    // Ports count from 0, so channel 1 gets port 0 and channel 24 gets port 23.
    fields.Channel_Port[n - 1] = static_cast<int16_t>(n - 1);
    fields.Channel_Type[n - 1] = kTypeServo;
    fields.Channel_Dev[n - 1] = kDefaultDevice;
  }
  return fields;
}

ControlProperties::ControlProperties(ControlState& state) : state_(state) {}

ControlProperties::~ControlProperties() { wipe_secret(fields.Password); }

void ControlProperties::changed(const std::string& key) {
  // Calling an empty std::function would throw, so having no listener is allowed.
  if (on_changed) on_changed(key);
}

void ControlProperties::set_TCP_IP(const std::string& value) {
  fields.TCP_IP = value;
  changed("TCP_IP");
}

void ControlProperties::set_Com_Baud(int32_t value) {
  fields.Com_Baud = value;
  changed("Com_Baud");
}

void ControlProperties::set_Password(const std::string& value) {
  // Given the field itself, wiping first would destroy the value about to be copied; the
  // notification still goes out.
  if (&value != &fields.Password) {
    wipe_secret(fields.Password);  // the old password's bytes do not stay behind in freed memory
    fields.Password = value;
  }
  changed("Password");
}

void ControlProperties::set_User_Limit(int16_t value) {
  // Clamped to 1..10: 0 becomes 1 and 25 becomes 10.
  fields.User_Limit = std::max<int16_t>(std::min<int16_t>(value, kMaxUsers), 1);
  changed("User_Limit");
}

void ControlProperties::set_Com_Port(int16_t value) {
  fields.Com_Port = value;
  changed("Com_Port");
}

void ControlProperties::set_TCP_Port(int32_t value) {
  fields.TCP_Port = value;
  changed("TCP_Port");
}

void ControlProperties::set_Channel_Limit(int16_t value) {
  fields.Channel_Limit = value;
  changed("Channel_Limit");
}

void ControlProperties::set_Company(const std::string&) {
  // The argument is ignored; storing the constant also replaces whatever a bag left in the field.
  fields.Company = kCompanyText;
  changed("Company");
}

void ControlProperties::set_Com_Connected(const std::string& value) {
  fields.Com_Connected = value;
  changed("Com_Connected");
}

void ControlProperties::set_Version(int16_t) {
  fields.Version = kFixedVersion;
  changed("Version");
}

void ControlProperties::set_Enable_Events(bool value) {
  fields.Enable_Events = value;
  changed("Enable_Events");
}

void ControlProperties::set_Scriptname(int n, const std::string& value) {
  // An index outside the array is dropped without a notification.
  if (n < 1 || n > static_cast<int>(fields.Scriptname.size())) return;
  fields.Scriptname[n - 1] = value;
  changed("Scriptname" + std::to_string(n));
}

void ControlProperties::set_activator(int16_t value) {
  fields.activator = value;
  state_.activator_us = value;
  changed("Activator");
}

void ControlProperties::set_Channel_Port(int n, int16_t value) {
  if (n < 1 || n > kChannels) return;
  fields.Channel_Port[n - 1] = value;
  state_.channel_table[n - 1].Port = value;
  changed("Channel" + std::to_string(n) + "_Port");
}

void ControlProperties::set_Channel_Type(int n, int16_t value) {
  if (n < 1 || n > kChannels) return;
  fields.Channel_Type[n - 1] = value;
  state_.channel_table[n - 1].Type = value;
  changed("Channel" + std::to_string(n) + "_Type");
}

void ControlProperties::set_Channel_Dev(int n, int16_t value) {
  if (n < 1 || n > kChannels) return;
  fields.Channel_Dev[n - 1] = value;
  state_.channel_table[n - 1].Dev = value;
  changed("Channel" + std::to_string(n) + "_Dev");
}

void ControlProperties::apply_initial_values() {
  // Wiped before the assignment, which would not itself clear the old password's bytes.
  wipe_secret(fields.Password);
  fields = default_property_fields();
}

void ControlProperties::read_bag(PropertyBag& bag) { read_property_bag(bag, fields); }

void ControlProperties::write_bag(PropertyBag& bag) const { write_property_bag(bag, fields); }

}  // namespace tessivo

// The property values of one control: every host-visible property with its default, the
// setters' effects, and reading and writing the host's property bag.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/ControlState.h"

namespace tessivo {

class PropertyBag;

inline constexpr const char* kCompanyText = "Halvorine for Quorbel";
inline constexpr int16_t kFixedVersion = 3;

// The fields, one per property. Parts that own a read-only property write it here directly,
// without a notification.
struct PropertyFields {
  std::string TCP_IP = "127.0.0.1";
  int32_t Com_Baud = 57600;
  std::string Password;
  int16_t User_Limit = 1;
  int16_t Com_Port = 2;
  int32_t TCP_Port = 4455;
  int16_t Channel_Limit = 6;
  std::string Company = kCompanyText;
  std::string TCP_Last_msg_Rec = "None";
  std::string TCP_Last_Msg_Sent = "None";
  std::string Com_Connected = "Not Connected";
  bool Rec_Msg_Valid = false;
  int16_t Version = kFixedVersion;
  bool Enable_Events = false;
  std::array<std::string, 6> Scriptname = {"script1.ext", "script2.ext", "script3.ext",
                                           "script4.ext", "script5.ext", "script6.ext"};
  int16_t NumberOfPortsUpdated = 0;
  int16_t activator = 900;
  // Channel N (1..24) is index N-1.
  std::array<int16_t, kChannels> Channel_Port{};
  std::array<int16_t, kChannels> Channel_Type{};
  std::array<int16_t, kChannels> Channel_Dev{};
};

PropertyFields default_property_fields();

class ControlProperties {
 public:
  // [state] is the thread's state that the channel and activator setters mirror into.
  explicit ControlProperties(ControlState& state);
  // Wipes the password.
  ~ControlProperties();
  ControlProperties(const ControlProperties&) = default;

  PropertyFields fields = default_property_fields();

  // Called with the bag key of every property a setter changed.
  std::function<void(const std::string& key)> on_changed;

  void set_TCP_IP(const std::string& value);
  void set_Com_Baud(int32_t value);
  void set_Password(const std::string& value);
  void set_User_Limit(int16_t value);
  void set_Com_Port(int16_t value);
  void set_TCP_Port(int32_t value);
  void set_Channel_Limit(int16_t value);
  void set_Company(const std::string& value);
  void set_Com_Connected(const std::string& value);
  void set_Version(int16_t value);
  void set_Enable_Events(bool value);
  // [n] is 1..6.
  void set_Scriptname(int n, const std::string& value);
  void set_activator(int16_t value);
  // [n] is 1..24; the value is mirrored into channel_table entry n-1.
  void set_Channel_Port(int n, int16_t value);
  void set_Channel_Type(int n, int16_t value);
  void set_Channel_Dev(int n, int16_t value);

  // A bag may have stored other values in these fields; reads still give the fixed ones.
  std::string Company() const { return kCompanyText; }
  int16_t Version() const { return kFixedVersion; }

  // Every field to its default; ControlState is not touched.
  void apply_initial_values();

  // Reads every key in the bag's order. Throws ControlError naming the key when the bag
  // fails or a value does not convert; fields read before it keep their new values.
  void read_bag(PropertyBag& bag);
  // Writes every key in the bag's order, the password protected. Throws ControlError.
  void write_bag(PropertyBag& bag) const;

  ControlState& state() { return state_; }

 private:
  void changed(const std::string& key);

  ControlState& state_;
};

}  // namespace tessivo

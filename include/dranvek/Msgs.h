// Client message library: builds the request and login texts a client sends to the robot
// control's server, reads its replies, and scrambles messages for a peer that expects the
// keyed envelope. No networking: the application moves the texts over its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dranvek {

// The one exception type of the library: a bad index, a non-numeric or out-of-range field, a
// reply cut in the wrong place, or unusable key data. Nothing else is thrown.
class MsgsError : public std::runtime_error {
 public:
  enum class Kind {
    kIndex,            // sockidx outside 0..kLastSocketIndex
    kInvalidPosition,  // a reply without the separators its fields need
    kTypeMismatch,     // a field that is not a number
    kOverflow,         // a number outside the field's range
    kInvalidArgument,  // empty or over-long key data, empty key, bad setting
  };
  MsgsError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Entries 0..kLastSocketIndex of the per-thread key tables.
inline constexpr int32_t kLastSocketIndex = 500;
// Length of the verification text that every secure request carries.
inline constexpr std::size_t kVerificationTextLength = 18;

// Library settings that must match the receiving peer of secure requests: the 18-byte text the
// peer checks, and the mask it removes from the key-data length. They are process-wide (safe
// to set from any thread); set them before the first secure request. The defaults below are
// this library's own, not any particular peer's: configure the values your peer expects.
inline constexpr std::string_view kDefaultVerificationText = "DRANVEK-VERIFY-001";
inline constexpr uint8_t kDefaultLengthMask = 0x5A;

// Throws MsgsError (kInvalidArgument) unless [text] has exactly kVerificationTextLength bytes.
void set_verification_text(std::string_view text);
std::string verification_text();
void set_length_mask(uint8_t mask);
uint8_t length_mask();

// The members keep no state of their own; the two key tables of the secure request are per
// thread and shared by every Msgs object on it. Texts carry one byte per character.
class Msgs {
 public:
  // Scrambling, not encryption: byte i (from 0) of [msg1] becomes
  // msg1[i] ^ userkey[i mod key length] ^ (i mod 256), and the result is the high hex digits of
  // all these bytes followed by their low digits (twice the length of [msg1]). An empty key
  // encodes to the empty text and cannot decode a non-empty one. [sockidx] (0..500) is only
  // checked. decodeMsgDev reads a pair that is not two hex digits as the byte 0.
  std::string decodeMsgDev(const std::string& msg1, int32_t sockidx,
                           const std::string& userkey) const;
  std::string encodeMsgDev(const std::string& msg1, int32_t sockidx,
                           const std::string& userkey) const;
  // Stores [keydata] (1..255 bytes) and a fresh random connection key S of the same length in
  // entry [sockidx] of this thread's tables and returns the key-exchange text: two upper-case
  // hex digits (high first) for each byte of
  //   L ^ length_mask(), B[i] = keydata[i] ^ S[r even ? i : L-1-i], r, C[i] = r ^ S[i],
  //   A = verification_text() under the key stream of keydata,
  // where L is the key data's length and r a random mask byte 0..254: 4 * L + 40 digits.
  std::string SendSecureRequestMsgDev(int32_t sockidx, const std::string& keydata) const;

  // Reads a data reply "cr1-CH--VALUE--..." into "CH:VALUE"; "Failed" without "cr1-".
  std::string ServoPosistr(const std::string& strValuePassed) const;
  std::string ServoMvostr(int16_t pval, int16_t dval) const;
  std::string SensorReqistr(const std::string& strValuePassed) const;
  std::string ServoPosostr(int16_t pval) const;
  std::string SensorReqostr(int16_t pval) const;
  std::string SettingsReqostr() const;
  // A channel below 0 or above 128 becomes 0.
  std::string SwitchOnostr(int16_t pval) const;
  std::string SwitchOffostr(int16_t pval) const;
  // The channel count byte of a settings reply, or -1.
  int16_t SettingsReqMaxDevistr(const std::string& strValuePassed) const;
  // The action code itself: 11..266 (subroutines 0..255), else 11.
  std::string RunIntScrostr(int16_t strValuePassed) const;
  // The action code itself: 270..275 (script slots 0..5), else 270.
  std::string RunExtScrostr(int16_t strValuePassed) const;
  std::string StopExtScrostr() const;
  std::string StopIntScrostr() const;
  // "Servo", "Switch", "Sensor" or "Unknown" for reported channel [devidx] (1 = channel 0);
  // "Invalid Settings Msg" or "Invalid Channel ID" when it cannot be read.
  std::string SettingsReqistr(const std::string& strValuePassed, int16_t devidx) const;
  std::string Passwordostr(const std::string& str1) const;
  // Appends the checksum byte (sum of the codes modulo 255) to the raw channel groups.
  std::string UpdateSettingsostr(const std::string& setstr) const;
  // [setstr] is not used.
  std::string ReqImageostr(const std::string& setstr) const;
};

}  // namespace dranvek

/*
 * Builds the request texts sent to a device, reads its reply texts, and scrambles messages under a
 * key. Request members only choose the channel, value and action code and leave the layout to the
 * protocol helpers; reply members look for a start marker and read the fields behind it. The
 * verification text and the length mask are shared by the whole process, while the keys of a
 * secure request go into the calling thread's tables under its socket index.
 */
#include "dranvek/Msgs.h"

#include <atomic>
#include <mutex>
#include <string>

#include "msgs/Scramble.h"
#include "protocol/WireFormat.h"

namespace dranvek {

namespace {

using Kind = MsgsError::Kind;

// A function-local static is built on first use, so the settings also work when called while other
// static objects are still being initialized.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::string& verification_text_setting() {
  static std::string text(kDefaultVerificationText);
  return text;
}

// Atomic, so it needs no mutex; it is therefore not updated as one step with the verification
// text.
std::atomic<uint8_t>& length_mask_setting() {
  static std::atomic<uint8_t> mask{kDefaultLengthMask};
  return mask;
}

void check_sockidx(int32_t sockidx, const char* member) {
  if (sockidx < 0 || sockidx > kLastSocketIndex) {
    throw MsgsError(Kind::kIndex, std::string(member) + ": sockidx " + std::to_string(sockidx) +
                                      " is outside 0.." + std::to_string(kLastSocketIndex));
  }
}

// A reply field as a 16-bit number, with the reader's errors for anything else.
int16_t reply_field_int16(std::string_view text, const char* member, const char* field) {
  // The narrow conversion comes first; only when it fails does the wider one below tell a number
  // that is too large, such as 40000, from text that is no number at all.
  if (auto v = protocol::convert_int16(text)) return *v;
  constexpr std::size_t kShown = 40;  // a whole stream may sit in the field
  const std::string shown =
      text.size() > kShown ? std::string(text.substr(0, kShown)) + "..." : std::string(text);
  const std::string what =
      std::string(member) + ": the " + field + " field \"" + shown + "\" of the data reply ";
  if (protocol::convert_number(text)) {
    throw MsgsError(Kind::kOverflow, what + "is outside -32768..32767");
  }
  throw MsgsError(Kind::kTypeMismatch, what + "is not a number");
}

// A missing start marker returns "Failed", whereas a reply that has the marker but is malformed
// behind it throws. Fields "5" and "-20" give "5:-20".
std::string read_data_reply(const std::string& reply, const char* member) {
  const std::size_t start = reply.find(protocol::kDataReplyStart);
  if (start == std::string::npos) return "Failed";
  const std::size_t p1 = start + protocol::kDataReplyStart.size();
  const std::size_t q1 = reply.find(protocol::kFieldSeparator, p1);
  // npos is passed on unchanged: adding the separator's length to it would wrap around to a small,
  // valid-looking index. The single test of q2 below then covers both missing separators.
  const std::size_t p2 = q1 == std::string::npos ? q1 : q1 + protocol::kFieldSeparator.size();
  const std::size_t q2 = q1 == std::string::npos ? q1 : reply.find(protocol::kFieldSeparator, p2);
  if (q2 == std::string::npos) {
    throw MsgsError(Kind::kInvalidPosition,
                    std::string(member) + ": the data reply lacks its \"--\" separators");
  }
  const int16_t channel =
      reply_field_int16(std::string_view(reply).substr(p1, q1 - p1), member, "channel");
  const int16_t value =
      reply_field_int16(std::string_view(reply).substr(p2, q2 - p2), member, "value");
  return std::to_string(channel) + ":" + std::to_string(value);
}

// 1-based position rule of the settings readers: the reply must go on past the count byte.
std::size_t find_settings_reply(const std::string& reply) {
  // The marker, the count byte and at least one more byte must be there, so callers may read the
  // count byte without a check of their own.
  const std::size_t d = reply.find(protocol::kSettingsReplyStart);
  if (d == std::string::npos || d + protocol::kSettingsReplyStart.size() + 1 >= reply.size()) {
    return std::string::npos;
  }
  return d;
}

// 0..128 pass unchanged; -1 or 129 becomes channel 0 instead of an error.
int16_t clamp_switch_channel(int16_t pval) { return (pval < 0 || pval > 128) ? 0 : pval; }

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) out += scramble::hex_byte(static_cast<uint8_t>(ch));
  return out;
}

}  // namespace

void set_verification_text(std::string_view text) {
  // Checked before the lock is taken, so a refused text leaves the current one in place.
  if (text.size() != kVerificationTextLength) {
    throw MsgsError(Kind::kInvalidArgument, "the verification text must have exactly " +
                                                std::to_string(kVerificationTextLength) +
                                                " characters, not " + std::to_string(text.size()));
  }
  std::lock_guard lock(settings_mutex());
  verification_text_setting() = std::string(text);
}

std::string verification_text() {
  // The copy is made while the lock is held; handing out a reference would let a later set change
  // the text under the reader.
  std::lock_guard lock(settings_mutex());
  return verification_text_setting();
}

void set_length_mask(uint8_t mask) { length_mask_setting().store(mask); }

uint8_t length_mask() { return length_mask_setting().load(); }

std::string Msgs::decodeMsgDev(const std::string& msg1, int32_t sockidx,
                               const std::string& userkey) const {
  // The index is only checked for range here; the key comes from the argument, not from the
  // socket's table entry.
  check_sockidx(sockidx, "decodeMsgDev");
  // Tested before the key, so an empty message gives an empty text even with an empty key.
  if (msg1.empty()) return {};
  if (userkey.empty()) {
    throw MsgsError(Kind::kInvalidArgument, "decodeMsgDev: the key is empty");
  }
  return scramble::decode_message(msg1, userkey);
}

std::string Msgs::encodeMsgDev(const std::string& msg1, int32_t sockidx,
                               const std::string& userkey) const {
  check_sockidx(sockidx, "encodeMsgDev");
  // Unlike decoding, an empty key does not throw here: encode_message returns an empty text for
  // it.
  return scramble::encode_message(msg1, userkey);
}

// The result is a run of hex pairs in fixed order: masked length, key data combined with the
// connection key, mask byte, masked connection key, then the verification text under the key
// data's stream. The total is 4n + 4 digits plus two per verification character.
std::string Msgs::SendSecureRequestMsgDev(int32_t sockidx, const std::string& keydata) const {
  check_sockidx(sockidx, "SendSecureRequestMsgDev");
  // The length travels in a single byte, hence the limit of 255; apply_key_stream also needs a key
  // that is not empty.
  if (keydata.empty() || keydata.size() > 255) {
    throw MsgsError(Kind::kInvalidArgument,
                    "SendSecureRequestMsgDev: the key data must have 1 to 255 characters, not " +
                        std::to_string(keydata.size()));
  }
  const std::size_t n = keydata.size();
  // The mask byte is drawn before random_key reseeds the generator.
  const int r = scramble::draw_mask_byte();
  std::string connection_key = scramble::random_key(n);
  const std::string part_a = scramble::apply_key_stream(verification_text(), keydata);
  const auto length_byte = static_cast<char>(static_cast<uint8_t>(n) ^ length_mask());
  std::string part_b(n, '\0');
  std::string part_c(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The parity of r picks the direction: with n = 4, an even r pairs key byte 0 with connection
    // key byte 0, an odd r with byte 3. part_c below keeps forward order in both cases.
    const char s = connection_key[r % 2 == 0 ? i : n - 1 - i];
    part_b[i] = static_cast<char>(keydata[i] ^ s);
    part_c[i] = static_cast<char>(r ^ static_cast<unsigned char>(connection_key[i]));
  }
  std::string result;
  result.reserve(4 * n + 40);
  result += scramble::hex_byte(static_cast<uint8_t>(length_byte));
  result += hex_of(part_b);
  result += scramble::hex_byte(static_cast<uint8_t>(r));
  result += hex_of(part_c);
  result += hex_of(part_a);
  // Stored last, once the text is complete, so an exception on the way leaves the socket's earlier
  // keys untouched. The tables are per thread: the entry is visible only on the thread that made
  // the request.
  scramble::store_keys(sockidx, keydata, std::move(connection_key));
  return result;
}

std::string Msgs::ServoPosistr(const std::string& strValuePassed) const {
  return read_data_reply(strValuePassed, "ServoPosistr");
}

std::string Msgs::ServoMvostr(int16_t pval, int16_t dval) const {
  return protocol::build_request(pval, dval, protocol::kActionChannel);
}

std::string Msgs::SensorReqistr(const std::string& strValuePassed) const {
  return read_data_reply(strValuePassed, "SensorReqistr");
}

std::string Msgs::ServoPosostr(int16_t pval) const {
  return protocol::build_request(pval, 0, protocol::kActionPosition);
}

std::string Msgs::SensorReqostr(int16_t pval) const {
  // The same arguments as ServoMvostr(pval, 0): the request itself does not tell reading a sensor
  // from sending the value 0.
  return protocol::build_request(pval, 0, protocol::kActionChannel);
}

std::string Msgs::SettingsReqostr() const {
  // The request code takes the channel's place here, as it does for the image request.
  return protocol::build_request(protocol::kSettingsRequest, 0, protocol::kActionChannel);
}

std::string Msgs::SwitchOnostr(int16_t pval) const {
  return protocol::build_request(clamp_switch_channel(pval), 1, protocol::kActionChannel);
}

std::string Msgs::SwitchOffostr(int16_t pval) const {
  return protocol::build_request(clamp_switch_channel(pval), 0, protocol::kActionChannel);
}

int16_t Msgs::SettingsReqMaxDevistr(const std::string& strValuePassed) const {
  const std::size_t d = find_settings_reply(strValuePassed);
  if (d == std::string::npos) return -1;
  // Read as unsigned, so counts above 127 do not turn negative and -1 remains free to mean no
  // usable reply.
  return static_cast<unsigned char>(strValuePassed[d + protocol::kSettingsReplyStart.size()]);
}

std::string Msgs::RunIntScrostr(int16_t strValuePassed) const {
  int16_t code = strValuePassed;
  // A code outside the internal range starts the first internal script rather than being refused.
  if (code < protocol::kActionFirstInternalScript || code > protocol::kActionLastInternalScript) {
    code = protocol::kActionFirstInternalScript;
  }
  return protocol::build_request(0, 0, code);
}

std::string Msgs::RunExtScrostr(int16_t strValuePassed) const {
  // The external range holds six codes, the first plus 0 to 5; others fall back to the first.
  constexpr int16_t kLastExternal = protocol::kActionFirstExternalScript + 5;
  int16_t code = strValuePassed;
  if (code < protocol::kActionFirstExternalScript || code > kLastExternal) {
    code = protocol::kActionFirstExternalScript;
  }
  return protocol::build_request(0, 0, code);
}

std::string Msgs::StopExtScrostr() const {
  return protocol::build_request(0, 0, protocol::kActionStopExternalScript);
}

std::string Msgs::StopIntScrostr() const {
  return protocol::build_request(0, 0, protocol::kActionStopInternalScripts);
}

std::string Msgs::SettingsReqistr(const std::string& strValuePassed, int16_t devidx) const {
  const std::size_t d = find_settings_reply(strValuePassed);
  if (d == std::string::npos) return "Invalid Settings Msg";
  const std::string_view t =
      std::string_view(strValuePassed).substr(d + protocol::kSettingsReplyStart.size());
  const int count = static_cast<unsigned char>(t[0]);
  // In 32 bits, so that a large devidx is refused instead of overflowing.
  const int32_t b = 3 * int32_t{devidx} - 1;
  // Devices count from 1 and take three bytes each after the count byte. Device 1 has b = 2 and
  // its type at t[1], device 2 has b = 5 and its type at t[4]; the byte after the type must exist
  // too. Testing devidx < 1 first keeps a negative b from reaching the unsigned cast.
  if (devidx < 1 || count < devidx || static_cast<std::size_t>(b) >= t.size()) {
    return "Invalid Channel ID";
  }
  const char type_char = t[static_cast<std::size_t>(b) - 1];
  // The lenient reading of one character: a non-digit reads as 0.
  const int type = (type_char >= '0' && type_char <= '9') ? type_char - '0' : 0;
  switch (type) {
    case 0:
      return "Servo";
    case 1:
      return "Switch";
    case 2:
      return "Sensor";
    // Digits 3 to 9 end here; a non-digit was already read as 0 and reports "Servo".
    default:
      return "Unknown";
  }
}

std::string Msgs::Passwordostr(const std::string& str1) const { return protocol::upper_case(str1); }

std::string Msgs::UpdateSettingsostr(const std::string& setstr) const {
  return protocol::build_settings_update_request(setstr);
}

// The argument is ignored, so every call builds the same request.
std::string Msgs::ReqImageostr(const std::string& /*setstr*/) const {
  return protocol::build_request(protocol::kImageRequest, 0, protocol::kActionChannel);
}

}  // namespace dranvek

// The text protocol between remote clients and the control's server: markers, login texts,
// builders for every message form, and the server's request cutting and field conversions.
// Standard library only; one byte per character in every std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// Framing markers.
inline constexpr std::string_view kRequestStart = "rr1-";
inline constexpr std::string_view kDataReplyStart = "cr1-";
inline constexpr std::string_view kSettingsReplyStart = "sr1-";
inline constexpr std::string_view kFieldSeparator = "--";
inline constexpr std::string_view kMessageEnd = "-ss1";

// Login texts (bare, no markers).
inline constexpr std::string_view kLoginPrompt = "sendchkpass";
inline constexpr std::string_view kLoginAccepted = "readytogo";
inline constexpr std::string_view kLoginRefused = "Failed Validation";

// Request codes (F1) above the channel numbers.
inline constexpr int16_t kChannelCount = 24;  // wire channels 0..23
inline constexpr int16_t kSettingsRequest = 24;
inline constexpr int16_t kSettingsUpdate = 25;
inline constexpr int16_t kImageRequest = 29;
inline constexpr int16_t kLastRequestCode = 36;
// From this F1 on, F2 is carried as text instead of a number.
inline constexpr int16_t kFirstTextRequest = 25;

// Action kinds (F3) of a channel request.
inline constexpr int16_t kActionChannel = 0;
inline constexpr int16_t kActionPosition = 2;
inline constexpr int16_t kActionDirectMove = 10;
inline constexpr int16_t kActionFirstInternalScript = 11;  // subroutine 0
inline constexpr int16_t kActionLastInternalScript = 266;  // subroutine 255
inline constexpr int16_t kActionStopInternalScripts = 267;
inline constexpr int16_t kActionNothing = 268;
inline constexpr int16_t kActionStopExternalScript = 269;
inline constexpr int16_t kActionFirstExternalScript = 270;  // script slot 0
inline constexpr int16_t kActionLastExternalScript = 275;   // script slot 5

// A settings reply reports at most this many channels.
inline constexpr int kMaxReportedChannels = 24;
// The original server keeps buffer positions in 16 bits; text past this cannot be parsed.
inline constexpr std::size_t kMaxParsablePosition = 32767;

// Builders --------------------------------------------------------------------------------

// "rr1-" f1 "--" f2 "--" f3 "-ss1" with the fields as given (no checks).
std::string build_request(std::string_view f1, std::string_view f2, std::string_view f3);
// The same with numeric fields in plain decimal text.
std::string build_request(int16_t f1, int32_t f2, int16_t f3);

// "cr1-" channel "--" value "--" kind "-ss1".
std::string build_data_reply(int16_t channel, int32_t value, int16_t kind = 0);

// One channel of a settings reply: type (0 servo, 1 switch, 2 sensor), switch state, and the
// reserved value the control keeps at 0. Each is written as decimal text without separators.
struct ChannelGroup {
  int16_t type = 0;
  int16_t state = 0;
  int16_t reserved = 0;
};

// "sr1-", the raw byte groups.size(), the groups in order, "-ss1". The count byte carries the
// size as it is; the server reports 1..kMaxReportedChannels. Throws std::length_error when
// more than 255 groups are given (the count would not fit one byte).
std::string build_settings_reply(std::span<const ChannelGroup> groups);

// One channel of a settings-update text, carried as three raw bytes.
struct ChannelSetting {
  uint8_t dev = 0;
  uint8_t port = 0;
  uint8_t type = 0;
};

// Sum of the byte codes of [text] modulo 255 (never 255). Exact for any length.
uint8_t settings_checksum(std::string_view text);

// The raw triples of [channels] (channel 1 first) without a checksum: the group text that
// build_settings_update_request takes.
std::string build_settings_groups(std::span<const ChannelSetting> channels);

// The raw triples of [channels] (channel 1 first) followed by their checksum byte.
std::string build_settings_text(std::span<const ChannelSetting> channels);

// "rr1-25--" [group_text] + checksum byte "--0-ss1": the settings-update request for a text of
// raw triples that has no checksum yet.
std::string build_settings_update_request(std::string_view group_text);

// Whether the server cuts the settings-update request for [group_text] back into exactly the
// fields it was built from. Bytes 45 ('-') in the triples or the checksum can form a "--" or a
// "-ss1", alone or with the marker text around them, that cuts the request elsewhere; the
// server would then apply something else than what was asked.
bool settings_update_survives_cutting(std::string_view group_text);

// Upper case as the login compares it: ASCII letters and the Latin-1 letters 0xE0..0xFE
// (except 0xF7); every other byte is unchanged. Client and server must use the same mapping.
std::string upper_case(std::string_view text);

// Client side: reading replies ---------------------------------------------------------------

// The first two field texts of a data reply as the client reads them: channel from after the
// first "cr1-" to the next "--", value from there to the "--" after it.
struct DataReplyCut {
  std::string channel;
  std::string value;
};

// No value when [reply] holds no "cr1-" or lacks either separator after it.
std::optional<DataReplyCut> cut_data_reply(std::string_view reply);

// A settings reply taken apart: the raw count byte after the first "sr1-", and the complete
// three-character groups between it and the first "-ss1" after it (an incomplete group just
// before the end marker is left out). The count byte is raw and never read as part of the end
// marker. The count is what the server claims; groups is what it sent.
struct SettingsReplyCut {
  int count = 0;
  std::vector<std::string> groups;
};

// No value when [reply] holds no "sr1-", no count byte after it, or no "-ss1" after that.
std::optional<SettingsReplyCut> cut_settings_reply(std::string_view reply);

// Server side: cutting a request off a receive buffer ----------------------------------------

// What one pass of the parser finds at the front of a buffer.
struct RequestCut {
  // Both markers present with the first "-ss1" after the first "rr1-".
  bool framed = false;
  // Framed and all three fields non-empty (the parser's request_valid).
  bool valid = false;
  // Field texts, set only when valid.
  std::string f1;
  std::string f2;
  std::string f3;
  // What stays in the buffer: the text after the first "-ss1" when framed, else empty.
  std::string remaining;
};

// One pass of the parser over [buffer] with 1-based positions r (first "rr1-"), e (first
// "-ss1"), p1 = r + 4, q1 = first "--" at or after p1, p2 = q1 + 2, q2 = first "--" at or after
// p2, p3 = q2 + 2; valid when p1 < q1, p2 < q2 and p3 < e. Text before "rr1-" goes with the
// request; a buffer without both markers in order is discarded whole.
RequestCut cut_request(std::string_view buffer);

// Lenient field conversions of the server: blanks (space, tab) around the number and one
// leading sign are accepted; a fractional part rounds to the nearest integer, halves to even;
// the result must fit the field. Anything else gives no value, and the caller keeps the value
// the field had for the previous request.
std::optional<int16_t> convert_int16(std::string_view field);
std::optional<int32_t> convert_int32(std::string_view field);
// The same reading without a range check, to tell a non-number (nullopt) from a number that is
// out of range; magnitudes of 2^40 and more saturate there.
std::optional<int64_t> convert_number(std::string_view field);

// The parser's fields, kept by the server from one request to the next.
struct RequestFields {
  int16_t xlistn1 = 0;    // F1
  int32_t data_ln = 0;    // F2 as a number (F1 below kFirstTextRequest)
  std::string data_str1;  // F2 as text (F1 of kFirstTextRequest and more)
  int16_t data_typ1 = 0;  // F3
  bool request_valid = false;
};

// The whole parser step: cuts one request off [work_buffer] (which keeps what remains) and
// updates [fields]; a field that does not convert keeps its previous value. The choice between
// data_str1 and data_ln uses xlistn1 after its conversion attempt. Returns request_valid.
bool parse_request(std::string& work_buffer, RequestFields& fields);

}  // namespace protocol

/*
 * Writes and reads the marker-framed text messages exchanged by client and server. Builders join
 * fields between markers without escaping them, so raw settings bytes can imitate a marker; one
 * check builds such a request and cuts it again to find out. On the receiving side a request is
 * cut off the front of a buffer, its field texts are converted to numbers, and the results go into
 * fields that outlive the request. Callers repeat that step on the same buffer, which shrinks each
 * time.
 */
#include "protocol/WireFormat.h"

#include <limits>
#include <stdexcept>

namespace protocol {

std::string build_request(std::string_view f1, std::string_view f2, std::string_view f3) {
  std::string text;
  // The 8 covers what is added besides the start marker and the fields: two separators of 2
  // characters and the end marker of 4.
  text.reserve(kRequestStart.size() + f1.size() + f2.size() + f3.size() + 8);
  text.append(kRequestStart).append(f1).append(kFieldSeparator).append(f2);
  text.append(kFieldSeparator).append(f3).append(kMessageEnd);
  return text;
}

std::string build_request(int16_t f1, int32_t f2, int16_t f3) {
  return build_request(std::to_string(f1), std::to_string(f2), std::to_string(f3));
}

std::string build_data_reply(int16_t channel, int32_t value, int16_t kind) {
  std::string text(kDataReplyStart);
  text.append(std::to_string(channel)).append(kFieldSeparator).append(std::to_string(value));
  text.append(kFieldSeparator).append(std::to_string(kind)).append(kMessageEnd);
  return text;
}

std::string build_settings_reply(std::span<const ChannelGroup> groups) {
  if (groups.size() > 255) {
    throw std::length_error("a settings reply reports at most 255 channels");
  }
  std::string text(kSettingsReplyStart);
  text.push_back(static_cast<char>(static_cast<unsigned char>(groups.size())));
  for (const ChannelGroup& g : groups) {
    // The groups have no separators and cut_settings_reply takes three characters for each, so a
    // reply reads back correctly only while every value is a single digit: type 1, state 1,
    // reserved 0 becomes "110".
    text.append(std::to_string(g.type)).append(std::to_string(g.state));
    text.append(std::to_string(g.reserved));
  }
  text.append(kMessageEnd);
  return text;
}

uint8_t settings_checksum(std::string_view text) {
  // Reducing as we go gives the exact sum modulo 255 without any overflow.
  unsigned sum = 0;
  // The cast makes bytes above 127 count as positive values. Bytes 200 and 100 sum to 300, which
  // leaves 45, the code of '-'.
  for (char ch : text) sum = (sum + static_cast<unsigned char>(ch)) % 255;
  return static_cast<uint8_t>(sum);
}

std::string build_settings_groups(std::span<const ChannelSetting> channels) {
  std::string text;
  // The extra byte is room for the checksum that build_settings_text appends.
  text.reserve(channels.size() * 3 + 1);
  for (const ChannelSetting& c : channels) {
    text.push_back(static_cast<char>(c.dev));
    text.push_back(static_cast<char>(c.port));
    text.push_back(static_cast<char>(c.type));
  }
  return text;
}

std::string build_settings_text(std::span<const ChannelSetting> channels) {
  std::string text = build_settings_groups(channels);
  // The checksum is computed before the push, so it covers the triples and not itself.
  text.push_back(static_cast<char>(settings_checksum(text)));
  return text;
}

namespace {

constexpr std::string_view kSettingsUpdateTail = "0";  // F3 of a settings update

std::string settings_update_field(std::string_view group_text) {
  std::string f2(group_text);
  f2.push_back(static_cast<char>(settings_checksum(group_text)));
  return f2;
}

}  // namespace

std::string build_settings_update_request(std::string_view group_text) {
  return build_request(std::to_string(kSettingsUpdate), settings_update_field(group_text),
                       kSettingsUpdateTail);
}

bool settings_update_survives_cutting(std::string_view group_text) {
  // For the triple 45, 0, 0 the checksum is 45 too, and this '-' meets the "--" after it. The cut
  // then takes the separator one byte early: F2 loses its checksum and F3 becomes "-0", so the
  // comparison fails.
  const RequestCut cut = cut_request(build_settings_update_request(group_text));
  return cut.valid && cut.remaining.empty() && cut.f1 == std::to_string(kSettingsUpdate) &&
         cut.f2 == settings_update_field(group_text) && cut.f3 == kSettingsUpdateTail;
}

std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto b = static_cast<unsigned char>(ch);
    // In Latin-1 a small letter lies 0x20 above its capital, so 0xE9 becomes 0xC9. 0xF7 is the
    // division sign, and 0xFF has no capital in the set.
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) {
      ch = static_cast<char>(b - 0x20);
    }
  }
  return out;
}

std::optional<DataReplyCut> cut_data_reply(std::string_view reply) {
  const std::size_t start = reply.find(kDataReplyStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t p1 = start + kDataReplyStart.size();
  // The leftmost match keeps the sign of a negative value: "cr1-3---5--0-ss1" gives channel "3"
  // and value "-5".
  const std::size_t q1 = reply.find(kFieldSeparator, p1);
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t p2 = q1 + kFieldSeparator.size();
  const std::size_t q2 = reply.find(kFieldSeparator, p2);
  if (q2 == std::string_view::npos) return std::nullopt;
  return DataReplyCut{std::string(reply.substr(p1, q1 - p1)),
                      std::string(reply.substr(p2, q2 - p2))};
}

std::optional<SettingsReplyCut> cut_settings_reply(std::string_view reply) {
  const std::size_t start = reply.find(kSettingsReplyStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t count_at = start + kSettingsReplyStart.size();
  if (count_at >= reply.size()) return std::nullopt;
  const std::size_t groups_at = count_at + 1;
  const std::size_t end = reply.find(kMessageEnd, groups_at);
  if (end == std::string_view::npos) return std::nullopt;
  SettingsReplyCut cut;
  cut.count = static_cast<unsigned char>(reply[count_at]);
  for (std::size_t at = groups_at; at + 3 <= end; at += 3) {
    cut.groups.emplace_back(reply.substr(at, 3));
  }
  return cut;
}

RequestCut cut_request(std::string_view buffer) {
  RequestCut cut;
  const std::size_t r = buffer.find(kRequestStart);
  const std::size_t e = buffer.find(kMessageEnd);
  if (r == std::string_view::npos || e == std::string_view::npos || e <= r) return cut;
  cut.framed = true;
  const std::size_t p1 = r + kRequestStart.size();
  const std::size_t q1 = buffer.find(kFieldSeparator, p1);
  if (q1 != std::string_view::npos) {
    const std::size_t p2 = q1 + kFieldSeparator.size();
    const std::size_t q2 = buffer.find(kFieldSeparator, p2);
    if (q2 != std::string_view::npos) {
      const std::size_t p3 = q2 + kFieldSeparator.size();
      // Both separator searches run to the end of the buffer and may land in the next request. In
      // "rr1-5-ss1rr1-1--2--0-ss1" they do, and p3 < e rejects the first request; only its text is
      // removed, so the second remains for the next pass.
      if (p1 < q1 && p2 < q2 && p3 < e) {
        cut.valid = true;
        cut.f1 = buffer.substr(p1, q1 - p1);
        cut.f2 = buffer.substr(p2, q2 - p2);
        cut.f3 = buffer.substr(p3, e - p3);
      }
    }
  }
  cut.remaining = buffer.substr(e + kMessageEnd.size());
  return cut;
}

namespace {

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

// Reads [blanks][sign]digits[.digits][blanks] and rounds half to even; nullopt when the text is
// not of that form.
std::optional<int64_t> convert_number(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr int64_t kCap = int64_t{1} << 40;  // far beyond any field, so no overflow
  int64_t magnitude = 0;
  bool any_digit = false;
  while (i < n && is_digit(text[i])) {
    // Below the cap, one more digit stays far inside 64 bits. Once the cap is reached, further
    // digits are read but no longer counted.
    if (magnitude < kCap) magnitude = magnitude * 10 + (text[i] - '0');
    any_digit = true;
    ++i;
  }
  // Rounding needs only the first fractional digit and whether anything nonzero follows it, so a
  // fraction of any length can be read exactly.
  int first_fraction = 0;
  bool rest_nonzero = false;
  if (i < n && text[i] == '.') {
    ++i;
    bool first = true;
    while (i < n && is_digit(text[i])) {
      if (first) {
        first_fraction = text[i] - '0';
        first = false;
      } else if (text[i] != '0') {
        rest_nonzero = true;
      }
      any_digit = true;
      ++i;
    }
  }
  while (i < n && is_blank(text[i])) ++i;
  // A digit on either side of the point is enough: "5." and ".5" are numbers, "." and an empty
  // field are not. Leftover text after the number refuses the field.
  if (!any_digit || i != n) return std::nullopt;
  const bool above_half = first_fraction > 5 || (first_fraction == 5 && rest_nonzero);
  const bool exactly_half = first_fraction == 5 && !rest_nonzero;
  // 2.5 stays 2, 3.5 becomes 4 and 2.51 becomes 3. The sign is applied afterwards, so -2.5 gives
  // -2.
  if (above_half || (exactly_half && magnitude % 2 == 1)) ++magnitude;
  if (magnitude > kCap) magnitude = kCap;
  return negative ? -magnitude : magnitude;
}

namespace {

template <typename T>
std::optional<T> convert_into(std::string_view field) {
  const std::optional<int64_t> v = convert_number(field);
  // The range is tested after rounding: for int16_t "32767.4" fits, while "32767.5" rounds to
  // 32768 and is refused.
  if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(*v);
}

}  // namespace

std::optional<int16_t> convert_int16(std::string_view field) {
  return convert_into<int16_t>(field);
}

std::optional<int32_t> convert_int32(std::string_view field) {
  return convert_into<int32_t>(field);
}

bool parse_request(std::string& work_buffer, RequestFields& fields) {
  RequestCut cut = cut_request(work_buffer);
  fields.request_valid = cut.valid;
  if (cut.valid) {
    if (auto v = convert_int16(cut.f1)) fields.xlistn1 = *v;
    // If F1 did not convert, the previous request's code decides here: after a 25, an F1 of "abc"
    // still stores F2 as text. Whichever of data_str1 and data_ln is not chosen keeps its old
    // content.
    if (fields.xlistn1 >= kFirstTextRequest) {
      fields.data_str1 = cut.f2;
    } else if (auto v = convert_int32(cut.f2)) {
      fields.data_ln = *v;
    }
    if (auto v = convert_int16(cut.f3)) fields.data_typ1 = *v;
  }
  // This runs for invalid requests too, so a malformed one is not parsed again. The remainder is a
  // separate string, so replacing the buffer it was cut from is fine.
  work_buffer = std::move(cut.remaining);
  return fields.request_valid;
}

}  // namespace protocol

/*
 * Turns servo commands into the bytes for the line and a pair of reply bytes back into a number. A
 * target is clamped, scaled by four and split into two 7-bit bytes, while a speed goes straight to
 * the split. Frames are then assembled through one range-checked append, so a bad value yields no
 * frame instead of a damaged one. Nothing is kept between calls.
 */
#include "protocol/PololuFrames.h"

#include <algorithm>
#include <climits>

namespace protocol {

std::string terminator_bytes(int16_t term) {
  if (term == 0) return {};
  if (term == 1) return "\r";
  return "\r\n";
}

int32_t target_quarter_us(int32_t target_us, int16_t min_us, int16_t max_us, ChannelRange own) {
  // 64-bit so that any 32-bit target clamps instead of overflowing.
  int64_t us = target_us;
  if (own.min_us > 0 && own.max_us >= own.min_us) {
    us = std::clamp<int64_t>(us, own.min_us, own.max_us);
  }
  int64_t t = us * 4;
  const int64_t upper = int64_t{max_us} * 4;
  const int64_t lower = int64_t{min_us} * 4;
  if (t > upper) t = upper;
  if (t < lower) t = lower;
  return static_cast<int32_t>(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX));
}

// Division truncates toward zero where a right shift would not: -1 gives low 127 and high 0. A
// target of 1500 us is 6000 quarters, split into 112 and 46. Bits above the fourteenth are
// dropped, so 16384 gives 0 and 0.
DataBytes split_7bit(int32_t value) { return DataBytes{value & 0x7F, (value / 128) & 0x7F}; }

DataBytes encode_target(int32_t target_us, int16_t min_us, int16_t max_us, ChannelRange own) {
  return split_7bit(target_quarter_us(target_us, min_us, max_us, own));
}

DataBytes encode_speed(int32_t speed) { return split_7bit(speed); }

bool append_frame_byte(std::string& frame, int64_t value) {
  if (value < 0 || value > kFrameByteMax) return false;
  frame.push_back(static_cast<char>(static_cast<uint8_t>(value)));
  return true;
}

std::optional<std::string> build_frame(std::initializer_list<int64_t> bytes, int16_t term) {
  std::string frame;
  frame.reserve(bytes.size() + 2);
  for (int64_t value : bytes) {
    if (!append_frame_byte(frame, value)) return std::nullopt;
  }
  frame += terminator_bytes(term);
  return frame;
}

std::optional<std::string> command_frame(int64_t command, int64_t channel, int64_t device,
                                         int64_t data_low, int64_t data_high, int length,
                                         int16_t term) {
  switch (length) {
    case 3:
      // Channel and data are neither sent nor checked at this length, so out-of-range values there
      // do not refuse the frame.
      return build_frame({kPololuStart, device, command}, term);
    case 4:
      return build_frame({kPololuStart, device, command, channel}, term);
    case 6:
      return build_frame({kPololuStart, device, command, channel, data_low, data_high}, term);
    default:
      return std::nullopt;  // no other frame length exists
  }
}

std::optional<std::string> multiple_targets_frame(int64_t command, int64_t device, int16_t count,
                                                  int16_t first_channel,
                                                  const TargetBytesOf& target_of, int16_t term) {
  if (count < 1 || count > kMaxMultiTargets) return std::nullopt;
  // Terminator 0 leaves the frame open for the target bytes. Success also proves first_channel
  // lies in 0..255, so the port sum below fits 16 bits.
  std::optional<std::string> frame =
      build_frame({kPololuStart, device, command, count, first_channel}, 0);
  if (!frame) return frame;
  for (int k = 1; k <= count; ++k) {
    const auto port = static_cast<int16_t>(first_channel + k - 1);
    const DataBytes bytes = target_of(port, k);
    if (!append_frame_byte(*frame, bytes.low) || !append_frame_byte(*frame, bytes.high)) {
      return std::nullopt;
    }
  }
  *frame += terminator_bytes(term);
  return frame;
}

int32_t calc_actual_value(int32_t low1, int32_t high1) {
  if (low1 < 0 || high1 < 0) return -1;
  // 64-bit arithmetic keeps a large high1 from overflowing, and the result saturates at INT32_MAX.
  // Low 112 and high 23 give 5888 + 112 = 6000.
  return static_cast<int32_t>(std::min<int64_t>(int64_t{high1} * 256 + low1, INT32_MAX));
}

std::string hex_bytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (char c : bytes) {
    // Plain char may be signed, and a negative value would index outside kDigits.
    const auto b = static_cast<uint8_t>(c);
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace protocol

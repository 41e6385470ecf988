// Pololu-protocol frame bytes for the Maestro commands: target and speed encoding, the
// terminator, and frame assembly that refuses values that do not fit in one byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace tessivo {

inline constexpr uint8_t kPololuStart = 0xAA;
inline constexpr int kFrameByteMax = 255;
inline constexpr int kMaxMultiTargets = 24;
// 0xAA, device, 1F, N, first channel, 2 bytes per target, CR LF.
inline constexpr int kMaxFrameSize = 5 + 2 * kMaxMultiTargets + 2;

// The 7-bit low and high data bytes of a value.
struct DataBytes {
  int32_t low = 0;
  int32_t high = 0;
};

// 0 appends nothing, 1 a carriage return, anything else CR LF.
std::string terminator_bytes(int16_t term);

// [target_us] in quarter-microseconds, clamped into [min_us, max_us] x 4 (upper bound
// first, then lower, so a reversed range ends at the lower one).
int32_t target_quarter_us(int32_t target_us, int16_t min_us, int16_t max_us);

// Low 7 bits and (value / 128, truncated) low 7 bits; both always lie in 0..127.
DataBytes split_7bit(int32_t value);

// Target bytes: clamp, quarter-microseconds, 7-bit split.
DataBytes encode_target(int32_t target_us, int16_t min_us, int16_t max_us);

// Speed bytes: no scaling, no clamp.
DataBytes encode_speed(int32_t speed);

// Appends [value] as one byte; false (and [frame] untouched) when it lies outside 0..255.
bool append_frame_byte(std::string& frame, int64_t value);

// The bytes in order followed by the terminator, or nothing when any value lies outside
// 0..255: such a value is never truncated onto the wire.
std::optional<std::string> build_frame(std::initializer_list<int64_t> bytes, int16_t term);

// -1 if either byte is negative, otherwise high * 256 + low.
int32_t calc_actual_value(int32_t low1, int32_t high1);

// "AA 0C 04" for logs and test messages.
std::string hex_bytes(const std::string& bytes);

}  // namespace tessivo

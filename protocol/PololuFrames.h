// The Pololu protocol's frames for the Maestro commands: the start byte, the 7-bit data bytes,
// what a requested target becomes on the line, the terminator, the frame of each command, and
// the value of a reply. Frame assembly refuses values that do not fit in one byte. Standard
// library only; one byte per character in every std::string.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace protocol {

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

// A servo channel's own range of pulse widths in microseconds. It bounds a target only when
// min_us > 0 and max_us >= min_us; the default bounds nothing.
struct ChannelRange {
  int32_t min_us = 0;
  int32_t max_us = 0;
};

// 0 appends nothing, 1 a carriage return, anything else CR LF.
std::string terminator_bytes(int16_t term);

// The target a requested [target_us] puts on the line, in quarter-microseconds: clamped into
// [own], the servo channel's own range, when that bounds a target, then into the pulse limits
// [min_us, max_us] x 4 (upper bound first, then lower, so a reversed range ends at the lower
// one).
int32_t target_quarter_us(int32_t target_us, int16_t min_us, int16_t max_us, ChannelRange own = {});

// Low 7 bits and (value / 128, truncated) low 7 bits; both always lie in 0..127.
DataBytes split_7bit(int32_t value);

// Target bytes: the clamps of target_quarter_us, then the 7-bit split.
DataBytes encode_target(int32_t target_us, int16_t min_us, int16_t max_us, ChannelRange own = {});

// Speed bytes: no scaling, no clamp.
DataBytes encode_speed(int32_t speed);

// Appends [value] as one byte; false (and [frame] untouched) when it lies outside 0..255.
bool append_frame_byte(std::string& frame, int64_t value);

// The bytes in order followed by the terminator, or nothing when any value lies outside
// 0..255: such a value is never truncated onto the wire.
std::optional<std::string> build_frame(std::initializer_list<int64_t> bytes, int16_t term);

// The frame of the Maestro command [command] for device [device], [length] bytes before the
// terminator: 0xAA, device, command (3); then the channel (4); then the channel and the data
// bytes (6). Nothing for any other length or when a value lies outside 0..255.
std::optional<std::string> command_frame(int64_t command, int64_t channel, int64_t device,
                                         int64_t data_low, int64_t data_high, int length,
                                         int16_t term);

// The data bytes of the [index]th target (1..count) of a multiple-target frame, the one for
// Maestro channel [port].
using TargetBytesOf = std::function<DataBytes(int16_t port, int index)>;

// Set Multiple Targets: 0xAA, device, command, count, first channel, then the data bytes of
// [target_of] for Maestro channels first_channel .. first_channel + count - 1 in order, then
// the terminator. Nothing when [count] lies outside 1..kMaxMultiTargets (and [target_of] is
// then not asked) or any value lies outside 0..255 (7-bit data bytes always fit).
std::optional<std::string> multiple_targets_frame(int64_t command, int64_t device, int16_t count,
                                                  int16_t first_channel,
                                                  const TargetBytesOf& target_of, int16_t term);

// -1 if either byte is negative, otherwise high * 256 + low.
int32_t calc_actual_value(int32_t low1, int32_t high1);

// "AA 0C 04" for logs, the frames pane and test messages.
std::string hex_bytes(const std::string& bytes);

}  // namespace protocol

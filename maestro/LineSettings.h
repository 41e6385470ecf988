// Line settings parsed from the settings text "57600,N,8,1" that the serial link builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessivo {

struct LineSettings {
  int32_t baud = 57600;
  char parity = 'N';     // N, E, O, M or S
  int data_bits = 8;     // 5..8
  int stop_tenths = 10;  // 10, 15 or 20 (1, 1.5, 2 stop bits)

  bool operator==(const LineSettings&) const = default;
};

// The settings, or nothing when the text is malformed or a value is out of range (a baud
// of 0 or less included).
std::optional<LineSettings> parse_settings_text(const std::string& text);

}  // namespace tessivo

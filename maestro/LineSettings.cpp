/*
 * Parses serial line settings written as baud, parity, data bits and stop bits, giving nothing if
 * any field is malformed. For example, "9600,n,8,1.5" yields baud 9600, parity 'N', 8 data bits
 * and stop_tenths 15.
 */
#include "maestro/LineSettings.h"

#include <charconv>
#include <vector>

namespace tessivo {
namespace {

std::vector<std::string> split_commas(const std::string& text) {
  // Starting with one part keeps empty fields: "" gives one part and "a," gives two.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ',') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

std::optional<int64_t> whole_number(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Requiring ptr to reach the end rejects trailing text such as "96x"; ec catches non-numbers and
  // int64_t overflow.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<LineSettings> parse_settings_text(const std::string& text) {
  const std::vector<std::string> parts = split_commas(text);
  if (parts.size() != 4) return std::nullopt;
  LineSettings settings;

  const auto baud = whole_number(parts[0]);
  // The range is checked in 64 bits, before the cast could narrow an oversized value.
  if (!baud || *baud <= 0 || *baud > INT32_MAX) return std::nullopt;
  settings.baud = static_cast<int32_t>(*baud);

  if (parts[1].size() != 1) return std::nullopt;
  const char parity = static_cast<char>(parts[1][0] & ~0x20);  // either case
  if (parity != 'N' && parity != 'E' && parity != 'O' && parity != 'M' && parity != 'S') {
    return std::nullopt;
  }
  settings.parity = parity;

  const auto bits = whole_number(parts[2]);
  if (!bits || *bits < 5 || *bits > 8) return std::nullopt;
  settings.data_bits = static_cast<int>(*bits);

  if (parts[3] == "1") {
    settings.stop_tenths = 10;
  } else if (parts[3] == "1.5") {
    settings.stop_tenths = 15;
  } else if (parts[3] == "2") {
    settings.stop_tenths = 20;
  } else {
    return std::nullopt;
  }
  return settings;
}

}  // namespace tessivo

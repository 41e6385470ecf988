/*
 * Validates a packed settings string in full before copying its byte triples into the property
 * fields, so a rejected string alters no channel and leaves the count at 0.
 */
#include "base/ChannelSettings.h"

#include <algorithm>

namespace tessivo {

unsigned char settings_checksum(const std::string& data) {
  unsigned sum = 0;
  // Reducing at each step equals reducing the total and cannot overflow: bytes 200 and 100 give
  // 300 % 255 = 45.
  for (unsigned char c : data) sum = (sum + c) % 255;
  return static_cast<unsigned char>(sum);
}

void maestro_update_port_settings(ControlProperties& properties, const std::string& data_str1a) {
  PropertyFields& fields = properties.fields;
  fields.NumberOfPortsUpdated = 0;
  if (data_str1a.empty()) return;

  const std::string data = data_str1a.substr(0, data_str1a.size() - 1);
  if (data.size() % 3 != 0) return;
  if (settings_checksum(data) != static_cast<unsigned char>(data_str1a.back())) return;

  // Triples beyond channel 24 are dropped, though the checksum covered them.
  const int triples = std::min<int>(static_cast<int>(data.size() / 3), kChannels);
  for (int k = 1; k <= triples; ++k) {
    const auto byte = [&](int offset) {
      return static_cast<int16_t>(static_cast<unsigned char>(data[(k - 1) * 3 + offset]));
    };
    fields.Channel_Dev[k - 1] = byte(0);
    fields.Channel_Port[k - 1] = byte(1);
    fields.Channel_Type[k - 1] = byte(2);
    fields.NumberOfPortsUpdated = static_cast<int16_t>(k);
  }
}

}  // namespace tessivo

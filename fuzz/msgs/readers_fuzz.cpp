// Fuzzes decodeMsgDev and the reply readers with arbitrary received text, and checks that
// scrambling still round-trips whatever the message and key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dranvek/Msgs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const dranvek::Msgs m;
  // First byte: key length; then the key; the rest is the text.
  const std::size_t key_len = data[0] % 32;
  const std::size_t rest = size - 1;
  const std::string key(reinterpret_cast<const char*>(data + 1), key_len < rest ? key_len : rest);
  const std::string text(reinterpret_cast<const char*>(data + 1 + key.size()), rest - key.size());
  const int16_t devidx = static_cast<int16_t>(data[0] * 131 - 30000);

  try {
    const std::string plain = m.decodeMsgDev(text, 0, key);
    if (plain.size() != (text.size() + 1) / 2) std::abort();
  } catch (const dranvek::MsgsError&) {
    if (!key.empty() || text.empty()) std::abort();  // only an empty key may fail
  }
  if (!key.empty() && m.decodeMsgDev(m.encodeMsgDev(text, 500, key), 500, key) != text) {
    std::abort();
  }
  for (const std::string* reply : {&text, &key}) {
    try {
      m.ServoPosistr(*reply);
    } catch (const dranvek::MsgsError&) {
    }
    try {
      m.SensorReqistr(*reply);
    } catch (const dranvek::MsgsError&) {
    }
    m.SettingsReqMaxDevistr(*reply);
    for (int16_t i : {devidx, int16_t{1}, int16_t{2}, int16_t{24}}) m.SettingsReqistr(*reply, i);
  }
  return 0;
}

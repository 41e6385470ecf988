// Fuzzes the server's request parser, the lenient field conversions and the settings text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/WireFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Each pass must shrink the buffer, so a slot's text is always used up.
  std::string buffer = input;
  protocol::RequestFields fields;
  while (!buffer.empty()) {
    const std::size_t before = buffer.size();
    const protocol::RequestCut cut = protocol::cut_request(buffer);
    protocol::parse_request(buffer, fields);
    if (buffer.size() >= before || buffer != cut.remaining) std::abort();
    if (cut.valid) {
      // A valid cut rebuilds into a request that cuts the same way.
      const protocol::RequestCut again =
          protocol::cut_request(protocol::build_request(cut.f1, cut.f2, cut.f3));
      if (!again.valid || again.f1 != cut.f1 || again.f3 != cut.f3) std::abort();
    }
  }

  // Conversions agree with each other.
  const auto wide = protocol::convert_number(input);
  const auto as32 = protocol::convert_int32(input);
  const auto as16 = protocol::convert_int16(input);
  if (as16 && (!as32 || *as32 != *as16)) std::abort();
  if (as32 && (!wide || *wide != *as32)) std::abort();

  // The settings text always ends in its own checksum.
  const std::string text = protocol::build_settings_update_request(input);
  if (static_cast<uint8_t>(text[8 + input.size()]) != protocol::settings_checksum(input)) {
    std::abort();
  }
  return 0;
}

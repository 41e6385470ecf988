// Fuzzes the emulator's Pololu frame parser (sim/MaestroModel): fuzzed bytes go to one line
// whole and to another in fuzzed pieces. Both must log the same frames and answer the same
// bytes; every logged frame is a well-formed frame that stands in the input as it was sent, in
// order; and the answer is as long as the frames addressed to a controller of the line ask.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/MaestroModel.h"

namespace {

using namespace tessivo::sim;

// "AA 0C 04" back to its bytes.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

[[noreturn]] void finding(const std::string& what, const std::string& frame = {}) {
  std::fprintf(stderr, "sim_frame_parser_fuzz: %s %s\n", what.c_str(), frame.c_str());
  std::abort();
}

// The reply length a complete, well-formed [frame] asks of a controller that has it.
std::size_t reply_length(const std::string& frame) {
  const auto command = static_cast<uint8_t>(frame[2]);
  switch (command) {
    case kCmdGetPosition:
      return static_cast<uint8_t>(frame[3]) < kSimChannels ? 2 : 0;
    case kCmdGetErrors:
      return 2;
    case kCmdGetMovingState:
    case kCmdGetScriptStatus:
      return 1;
    default:
      return 0;
  }
}

void check_well_formed(const std::string& frame, const std::string& hex) {
  if (frame.size() < 3 || static_cast<uint8_t>(frame[0]) != 0xAA) finding("not a frame:", hex);
  for (std::size_t i = 1; i < frame.size(); ++i) {
    if (static_cast<uint8_t>(frame[i]) & 0x80) finding("a byte with its top bit set:", hex);
  }
  const std::optional<int> data = command_data_length(static_cast<uint8_t>(frame[2]));
  if (!data) finding("an unknown command:", hex);
  std::size_t length = 3 + static_cast<std::size_t>(*data);
  if (static_cast<uint8_t>(frame[2]) == kCmdSetMultipleTargets && frame.size() >= 4)
    length += 2 * static_cast<uint8_t>(frame[3]);
  if (frame.size() != length) finding("a frame of the wrong length:", hex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int device = data[0] & 0x7F;
  const int input_channel = data[1] % kSimChannels;
  uint32_t seed = data[2];
  const std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);
  // A fixed time: no servo moves between the two runs, so both see the same controllers.
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  MaestroLine whole({12, device}, now);
  MaestroLine pieces({12, device}, now);
  whole.set_input(input_channel, 512);
  pieces.set_input(input_channel, 512);

  const std::string answer = whole.receive(stream, now);
  std::string answer_in_pieces;
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = 1 + (seed >> 16) % 16;
    answer_in_pieces += pieces.receive(stream.substr(at, piece), now);
    at += piece;
  }
  if (answer != answer_in_pieces) finding("the answer depends on how the bytes came");
  if (whole.frame_log() != pieces.frame_log()) finding("the frames depend on how the bytes came");

  std::size_t asked = 0;
  std::size_t searched_from = 0;
  for (const std::string& hex : whole.frame_log()) {
    const std::string frame = from_hex(hex);
    check_well_formed(frame, hex);
    const std::size_t at = stream.find(frame, searched_from);
    if (at == std::string::npos) finding("a frame that is not in the input in order:", hex);
    searched_from = at + frame.size();
    const int addressed = static_cast<uint8_t>(frame[1]);
    if (addressed == 12 || addressed == device) asked += reply_length(frame);
  }
  if (answer.size() != asked)
    finding("an answer of " + std::to_string(answer.size()) + " bytes where the frames ask " +
            std::to_string(asked));
  return 0;
}

// Fuzzes what a client's text meets in the server: the poll's parse loop over a slot's buffer
// (the host vetoes every request, so nothing reaches the line) and the settings string of a
// settings update, checked against its length and checksum rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/ChannelSettings.h"
#include "base/ControlEvents.h"
#include "maestro/ChannelOperations.h"
#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"
#include "maestro/SerialLink.h"
#include "maestro/SerialPort.h"
#include "server/Server.h"

namespace {

using namespace tessivo;

// A line that is never open: the fuzzer must not wait on exchanges.
class ClosedPort final : public SerialPort {
 public:
  bool set_settings(const std::string&) override { return true; }
  bool set_device(const std::string&) override { return true; }
  bool set_transmit_buffer_size(int) override { return true; }
  bool set_no_handshaking() override { return true; }
  bool open() override { return false; }
  void close() override {}
  bool is_open() const override { return false; }
  bool write(const std::string&) override { return false; }
  bool read_all(std::string& bytes) override {
    // The caller's string is emptied even though the read fails, so no bytes from an earlier read
    // can pass for a reply.
    bytes.clear();
    return false;
  }
  std::string last_error() const override { return {}; }
};

// Clearing statuscmd is how this host refuses a request. The two compiler hooks abort because a
// refused request must never get as far as starting a script.
class VetoingHost final : public ControlEvents {
 public:
  void raise_MsgArrived(std::string&) override {}
  void raise_Disconnevent(std::string&) override {}
  void raise_RecMsgProcessed(bool& statuscmd, std::string&) override { statuscmd = false; }
  bool compiler_trigger(int16_t) override { std::abort(); }
  void compiler_proc() override { std::abort(); }
  void client_logged_in(const std::string&, int) override {}
  void client_logged_out(const std::string&, int) override {}
};

// Members are built in declaration order, and the later ones are handed the earlier ones. That is
// why host, absent from the initializer list, must stay declared above server.
struct Fixture {
  Fixture()
      : properties(state),
        link(state, properties, std::make_unique<ClosedPort>()),
        maestro(state, link),
        channels(state, maestro),
        server(state, properties, channels, host) {
    run_creation_step(state);
    properties.fields.Enable_Events = true;
  }
  ControlState state;
  ControlProperties properties;
  SerialLink link;
  MaestroCommands maestro;
  ChannelOperations channels;
  VetoingHost host;
  Server server;
};

Fixture& fixture() {
  // One fixture serves every input, so the settings one input leaves behind are the starting point
  // of the next.
  static Fixture* f = new Fixture;  // lives for the whole run
  return *f;
}

// The slot's text is used up, one request per visit, each visit shrinking it.
void poll_parse(Fixture& f, const std::string& input) {
  ClientSlot& slot = f.state.client_slots[0];
  slot.rx_buffer = input;
  slot.pending = true;
  while (slot.pending) {
    const std::size_t before = slot.rx_buffer.size();
    // The parser consumes work_buffer, not the slot, so the text is copied in before each visit
    // and what remains is copied back after it.
    f.state.work_buffer = slot.rx_buffer;
    f.server.maestro_message_parser(0);
    if (f.state.work_buffer.empty()) {
      slot.pending = false;
      slot.rx_buffer.clear();
    } else {
      slot.rx_buffer = f.state.work_buffer;
    }
    // Strict shrinking is what guarantees that this loop ends. Empty input passes, since pending
    // is already false after its single visit.
    if (slot.pending && slot.rx_buffer.size() >= before) std::abort();
    if (f.state.request_valid) std::abort();  // the host vetoed it
  }
}

void settings_update(Fixture& f, const std::string& input) {
  PropertyFields& fields = f.properties.fields;
  // Copied before the update, because a refused string must leave the channel maps as the previous
  // input left them.
  const PropertyFields before = fields;
  maestro_update_port_settings(f.properties, input);
  const std::size_t n = input.size();
  // Groups of three bytes followed by one checksum byte: n = 7 holds two groups, n = 6 is refused.
  // Testing n > 0 first keeps n - 1 from wrapping around on empty input.
  const bool accepted =
      n > 0 && (n - 1) % 3 == 0 &&
      settings_checksum(input.substr(0, n - 1)) == static_cast<unsigned char>(input[n - 1]);
  if (!accepted) {
    if (fields.NumberOfPortsUpdated != 0 || fields.Channel_Dev != before.Channel_Dev ||
        fields.Channel_Port != before.Channel_Port || fields.Channel_Type != before.Channel_Type) {
      std::abort();
    }
    return;
  }
  // Groups beyond kChannels are expected to be ignored, not to make the whole string refused.
  const int applied = std::min<int>(static_cast<int>((n - 1) / 3), kChannels);
  if (fields.NumberOfPortsUpdated != applied) std::abort();
  for (int k = 0; k < applied; ++k) {
    // For k = 2, byte(1) reads input[7]. Without the cast, a byte of 200 would compare as -56
    // where char is signed.
    const auto byte = [&](int at) { return static_cast<unsigned char>(input[3 * k + at]); };
    if (fields.Channel_Dev[k] != byte(0) || fields.Channel_Port[k] != byte(1) ||
        fields.Channel_Type[k] != byte(2)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Fixture& f = fixture();
  poll_parse(f, input);
  settings_update(f, input);
  return 0;
}

// Fuzzes the Maestro command layer's reply collection: a fuzzed series of commands, each
// answered by fuzzed bytes that a fake port hands out in fuzzed pieces (some of its reads and
// writes failing), in either timing. Whatever arrives, a reply is taken only from bytes that
// came after the command's frame went out: a read's two bytes are the first two that came
// after it, or -1 when fewer came; a script status its first byte; a frame that cannot be
// built sends nothing and has no reply; and in fast timing a reply is never longer than the
// command's own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"
#include "maestro/SerialLink.h"
#include "maestro/SerialPort.h"
#include "protocol/PololuFrames.h"

namespace {

using namespace tessivo;
using protocol::calc_actual_value;
using protocol::hex_bytes;
using protocol::kPololuStart;

class FuzzPort final : public SerialPort {
 public:
  struct Piece {
    std::string bytes;
    bool fail = false;  // the read that would hand it out fails instead
  };

  explicit FuzzPort(ControlState& state) : state_(state) {}

  // What the exchange under way saw: whether it tried to send, and every byte handed out
  // since then.
  void begin_exchange() {
    write_tried = false;
    after_write.clear();
  }

  std::deque<Piece> pieces;
  bool fail_writes = false;
  bool write_tried = false;
  std::string after_write;

  bool set_settings(const std::string&) override { return true; }
  bool set_device(const std::string&) override { return true; }
  bool set_transmit_buffer_size(int) override { return true; }
  bool set_no_handshaking() override { return true; }
  bool open() override { return open_ = true; }
  void close() override { open_ = false; }
  bool is_open() const override { return open_; }
  bool write(const std::string& bytes) override {
    write_tried = true;
    if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != kPololuStart) {
      std::fprintf(stderr, "maestro_reply_fuzz: a frame that does not start with 0xAA\n");
      std::abort();
    }
    return open_ && !fail_writes;
  }
  bool read_all(std::string& bytes) override {
    bytes.clear();
    if (pieces.empty()) return true;
    Piece piece = std::move(pieces.front());
    pieces.pop_front();
    if (piece.fail) return false;
    bytes = std::move(piece.bytes);
    if (write_tried) after_write += bytes;
    return true;
  }
  // No real time passes here: with nothing more to hand out, the line is taken as gone, which
  // ends a fast exchange's wait at once, as a device that went away does.
  bool wait_for_input(int) override {
    if (!pieces.empty()) return true;
    state_.port_open = false;
    return false;
  }
  std::string last_error() const override { return {}; }

 private:
  ControlState& state_;
  bool open_ = false;
};

struct Fixture {
  Fixture() : properties(state) {
    run_creation_step(state);
    auto owned = std::make_unique<FuzzPort>(state);
    port = owned.get();
    link = std::make_unique<SerialLink>(state, properties, std::move(owned));
    maestro = std::make_unique<MaestroCommands>(state, *link);
    link->Open_Com_Port();
  }
  ControlState state;
  ControlProperties properties;
  FuzzPort* port = nullptr;
  std::unique_ptr<SerialLink> link;
  std::unique_ptr<MaestroCommands> maestro;
};

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int16_t word() { return static_cast<int16_t>(byte() << 8 | byte()); }
  std::string bytes(std::size_t count) {
    std::string out;
    while (out.size() < count && !empty()) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "maestro_reply_fuzz: %s\n", what.c_str());
  std::abort();
}

void expect_read_reply(const ControlState& state, const std::string& came) {
  const int32_t low = came.size() >= 2 ? static_cast<uint8_t>(came[0]) : -1;
  const int32_t high = came.size() >= 2 ? static_cast<uint8_t>(came[1]) : -1;
  if (state.reply_low != low || state.reply_high != high)
    finding("a read took " + std::to_string(state.reply_low) + "," +
            std::to_string(state.reply_high) + " from " + hex_bytes(came));
  if (state.last_reading != calc_actual_value(low, high))
    finding("a read's value is not its bytes'");
}

void expect_status_reply(const ControlState& state, const std::string& came) {
  const int32_t low = came.empty() ? -1 : static_cast<uint8_t>(came[0]);
  if (state.reply_low != low || state.reply_high != 0)
    finding("a script status took " + std::to_string(state.reply_low) + " from " + hex_bytes(came));
  if (state.last_script_status != calc_actual_value(low, 0))
    finding("a script status's value is not its byte's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture;  // lives for the whole run
  ControlState& state = f->state;
  FuzzPort& port = *f->port;
  Input in(data, size);
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    state.timing = (op & 0x80) != 0 ? TimingMode::Fast : TimingMode::Compatible;
    port.fail_writes = (op & 0x40) != 0;
    port.pieces.clear();
    for (int n = in.byte() % 12; n > 0; --n) {
      const uint8_t head = in.byte();
      port.pieces.push_back({in.bytes(head & 0x1F), (head & 0x80) != 0});
    }
    state.port_open = true;  // the link is up again for every command
    port.begin_exchange();
    const bool fast = state.timing == TimingMode::Fast;

    switch (op & 0x07) {
      case 0: {
        const int16_t servo = in.byte();
        const int16_t device = in.byte();
        f->maestro->maestro_get_pos(servo, device, 0, in.byte() % 3);
        expect_read_reply(state, port.after_write);
        break;
      }
      case 1:
        f->maestro->maestro_get_script(0, in.byte(), 0, in.byte() % 3);
        expect_status_reply(state, port.after_write);
        break;
      case 2:
        f->maestro->maestro_set_target(in.byte(), in.byte(), in.word(), in.byte() % 3);
        break;
      case 3:
        f->maestro->maestro_set_speed(in.byte(), in.byte(), in.word(), in.byte() % 3);
        break;
      case 4:
        f->maestro->maestro_stop_scripts(0, in.byte(), 0, in.byte() % 3);
        break;
      case 5:
        f->maestro->maestro_restart_scripts(in.byte(), in.byte(), in.byte() % 3);
        break;
      case 6: {
        const int16_t device = in.byte();
        const int16_t count = static_cast<int16_t>(in.byte() % 30);
        for (int k = 1; k < kMultiTargetEntries; ++k) state.multi_target_buffer[k] = in.word();
        f->maestro->maestro_set_targets(device, count, in.byte(), in.byte() % 3);
        break;
      }
      default: {
        // Any command, values that may not fit in a byte, and any frame length.
        const int16_t command = in.byte();
        const int16_t servo = in.word();
        const int16_t device = in.word();
        const int32_t data1 = in.word();
        const int32_t data2 = in.word();
        const int16_t length = static_cast<int16_t>(in.byte() % 8);
        const std::string reply = f->maestro->maestro_servo_send(command, servo, device, data1,
                                                                 data2, length, in.byte() % 3);
        if (!port.write_tried) {
          if (!reply.empty()) finding("a frame that was not sent has a reply");
        } else if (!fast) {
          if (reply != port.after_write)
            finding("the reply " + hex_bytes(reply) + " is not what came, " +
                    hex_bytes(port.after_write));
        } else {
          if (reply.size() > 2 || port.after_write.compare(0, reply.size(), reply) != 0)
            finding("a fast reply " + hex_bytes(reply) + " from " + hex_bytes(port.after_write));
        }
        break;
      }
    }
  }
  return 0;
}

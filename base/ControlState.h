// The control's working state: one instance per thread, shared by every RobotControl
// created on that thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/MaestroCodes.h"
#include "base/ScriptEngineState.h"

class QObject;

namespace tessivo {

inline constexpr int kClientSlots = 10;
inline constexpr int16_t kMaxUsers = 10;
inline constexpr int kChannels = 24;
inline constexpr int kChannelTableSize = 37;
inline constexpr int kPresetChannels = 12;
inline constexpr int kSwitchStates = 25;
inline constexpr int kMultiTargetEntries = 25;  // 1..24 are used
inline constexpr int16_t kDefaultDevice = 12;

// One entry of the live channel map; entry N-1 holds logical channel N.
struct ChannelEntry {
  int16_t Port = 0;
  int16_t Type = 0;  // 0 servo, 1 switch output, 2 sensor
  int16_t reserved = 0;
  int32_t state = 0;
  int16_t Dev = 0;
};

inline constexpr int16_t kTypeServo = 0;
inline constexpr int16_t kTypeSwitch = 1;
inline constexpr int16_t kTypeSensor = 2;

// The settings of a logical channel beyond its port, type and device, from the host's own
// configuration. Zeros mean "none": the defaults leave every move as it is.
struct ChannelConfig {
  std::string name;
  int16_t min_us = 0;  // with max_us: a move outside is clamped into [min_us, max_us]
  int16_t max_us = 0;
  int16_t home_us = 0;       // where go_home_channels sends the channel (0: not at all)
  int32_t speed = -1;        // sent when the port opens (-1: not sent)
  int32_t acceleration = -1;
};

// One of the server's client connection slots; slot i always uses client socket i.
struct ClientSlot {
  bool in_use = false;
  bool active = false;
  bool awaiting_password = true;
  std::string rx_buffer;
  bool pending = false;
};

// How long the control waits. Compatible: the poll tick, the per-slot and settings-reply
// pauses and the fixed reply collection of every Maestro exchange, as existing clients and
// robots were built with. Fast: requests are served as they arrive, and an exchange ends as
// soon as the reply it expects is in.
enum class TimingMode { Compatible, Fast };

// Whom the control works for at a moment, for its record of what happened: set for the length
// of a client's request, a script's run and a front-end's call; the innermost one counts.
struct WorkOrigin {
  enum class Kind { Host, Client, Script, FrontEnd };
  Kind kind = Kind::Host;
  std::string sender;  // a client's address, a script's file name, a front-end's name
};

struct ControlState {
  TimingMode timing = TimingMode::Compatible;
  // Fast timing: how much longer than its bytes' own time on the line a Maestro reply may
  // take before the exchange gives up on it. A Maestro answers at once; USB adds a few ms.
  int32_t fast_reply_margin_ms = 50;

  // Server connections and login.
  std::array<ClientSlot, kClientSlots> client_slots{};
  int16_t max_users = kMaxUsers;
  int16_t logged_in_count = 0;
  bool main_timer_started = false;
  std::string stored_password;
  int16_t reported_channels = 0;
  int16_t last_released_slot = 0;
  std::string last_received_text;

  // Request interpreter.
  int16_t slot_cursor = 1;
  std::string work_buffer;
  bool request_valid = false;
  int16_t xlistn1 = 0;
  int32_t data_ln = 0;
  int16_t data_typ1 = 0;
  int16_t client_index = 0;
  std::string data_str1;

  std::string working_folder;

  // Serial link and Maestro command layer.
  bool port_open = false;
  // Set by the Maestro command layer for the length of each exchange, its event serving
  // included: no other exchange may start then (see MaestroCommands::exchange_under_way).
  bool exchange_under_way = false;
  int16_t current_device = 0;
  int16_t pulse_min_us = 100;
  int16_t pulse_max_us = 2400;
  MaestroCodes codes{};
  int32_t activator_us = 0;
  int32_t reply_low = 0;
  int32_t reply_high = 0;
  int32_t last_reading = 0;
  int32_t last_script_status = 0;
  // Replies of Get Moving State (0 or 1) and Get Errors (the error bits); -1: no reply.
  int32_t last_moving_state = -1;
  int32_t last_errors = -1;
  std::array<int32_t, kMultiTargetEntries> multi_target_buffer{};

  // Channel table.
  std::array<ChannelEntry, kChannelTableSize> channel_table{};
  std::array<int16_t, kSwitchStates> switch_state{};
  // Entry N-1 holds logical channel N's options.
  std::array<ChannelConfig, kChannels> channel_options{};

  ScriptEngineState engine;

  WorkOrigin origin;

  // The compiler window of this thread, when one is open (owned by the window code).
  QObject* compiler_window = nullptr;
};

// Sets [state]'s origin for its own lifetime.
class OriginScope {
 public:
  OriginScope(ControlState& state, WorkOrigin::Kind kind, std::string sender)
      : state_(state), saved_(state.origin) {
    state.origin = WorkOrigin{kind, std::move(sender)};
  }
  ~OriginScope() { state_.origin = std::move(saved_); }
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;

 private:
  ControlState& state_;
  WorkOrigin saved_;
};

// The state of the calling thread.
ControlState& control_state();

// Runs the creation step of a control on [state].
void run_creation_step(ControlState& state);

// Clears `in_use` of every client slot.
void init_free_connect(ControlState& state);

// The options of the servo channel that Maestro channel [port] of device [device] is (the first
// such among the logical channels), or nullptr when no servo channel is. Their min_us and
// max_us are the range a target for that Maestro channel is clamped into.
const ChannelConfig* servo_channel_options(const ControlState& state, int16_t port, int16_t device);

}  // namespace tessivo

// The script runtime of a run from the compiler window: the control's own Maestro operations,
// reached through its dispatch members, with a report of the frame each one puts on the line
// and the reply it reads.
#pragma once

#include <QVariantList>
#include <functional>
#include <optional>
#include <string>

#include "base/ControlState.h"
#include "script/ScriptRuntime.h"

namespace tessivo {

// Calls the control's dispatch member [member] (one of the Maestro layer's:
// "maestro_set_target", "maestro_get_pos", ...) with [args]; it throws what the control throws.
using MaestroMemberCall = std::function<void(const char* member, const QVariantList& args)>;

// Installs how this thread's compiler window reaches the control for its runs; an empty call
// removes it (the window then offers no runs).
void set_compiler_maestro(MaestroMemberCall call);
const MaestroMemberCall& compiler_maestro();

// One Maestro command of a run: what it does in words, the frame the Maestro layer put on the
// line for it (none when the port is closed or a value does not fit the frame), and the reply
// it read, for a command that has one.
struct MaestroExchange {
  std::string what;
  std::optional<std::string> frame;
  bool port_open = false;
  bool expects_reply = false;
  std::optional<std::string> reply;
  int32_t value = -1;  // the value the reply carries (-1: no reply)
};

// The Pololu frame the Maestro layer sends for each of its commands, built by the same
// functions that build it there (the channel's own range and the pulse limits clamp a target; a
// value that does not fit one byte sends nothing), followed by the terminator [term] selects.
std::optional<std::string> target_frame(const ControlState& state, int16_t channel, int16_t device,
                                        int32_t target_us, int16_t term = 0);
std::optional<std::string> speed_frame(const ControlState& state, int16_t channel, int16_t device,
                                       int32_t speed, int16_t term = 0);
std::optional<std::string> position_frame(const ControlState& state, int16_t channel,
                                          int16_t device, int16_t term = 0);
std::optional<std::string> script_status_frame(const ControlState& state, int16_t device,
                                               int16_t term = 0);
std::optional<std::string> stop_scripts_frame(const ControlState& state, int16_t device,
                                              int16_t term = 0);
std::optional<std::string> restart_script_frame(const ControlState& state, int16_t subroutine,
                                                int16_t device, int16_t term = 0);
std::optional<std::string> multiple_targets_frame(const ControlState& state, int16_t device,
                                                  int16_t count, int16_t first_channel,
                                                  int16_t term = 0);

class WindowRuntime : public ScriptRuntime {
 public:
  using Report = std::function<void(const MaestroExchange& exchange)>;
  using WaitReport = std::function<void(int32_t ms)>;

  WindowRuntime(ControlState& state, MaestroMemberCall call);

  // Told of every Maestro command once it is done, and of every wait as it starts.
  Report on_exchange;
  WaitReport on_wait;

  void maestro_set_target(int16_t servo_no1a, int16_t devna, int32_t data1a,
                          int16_t term1a) override;
  void maestro_set_speed(int16_t servo_no1a, int16_t devna, int32_t data1a,
                         int16_t term1a) override;
  void maestro_set_targets(int16_t devna, int16_t target_no1a, int16_t channel_start1a,
                           int16_t term1a) override;
  MultiTargetBuffer& multi_target_buffer() override;
  int32_t maestro_get_pos(int16_t servo_no1a, int16_t devna, int16_t term1a) override;
  int32_t maestro_get_script(int16_t script_no1a, int16_t devna, int16_t term1a) override;
  void maestro_restart_scripts(int16_t script_no1, int16_t devna, int16_t term1a) override;
  void maestro_stop_scripts(int16_t servo_no1a, int16_t devna, int32_t data1a,
                            int16_t term1a) override;
  // A script's wait ends early when the script is asked to stop, as every script wait does.
  void waitnow(int32_t valu1) override;
  void yield() override;
  LocalDateTime local_now() override;

 private:
  void report(MaestroExchange exchange);

  ControlState& state_;
  MaestroMemberCall call_;
};

}  // namespace tessivo

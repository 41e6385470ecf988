// The script executor's view of the control: its Maestro operations on the thread's Maestro
// layer, the blocking wait, the event pump and the local clock.
#pragma once

#include <functional>

#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"
#include "script/ScriptRuntime.h"

namespace tessivo {

class MaestroScriptRuntime : public ScriptRuntime {
 public:
  MaestroScriptRuntime(ControlState& state, MaestroCommands& maestro);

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
  void waitnow(int32_t valu1) override;
  void yield() override;
  LocalDateTime local_now() override;

  // The clock `O` lines read; the local time when unset.
  std::function<LocalDateTime()> clock;
  // A script's wait (`D`, a `B` line's delay). Unset: a sleep that ends early when the script
  // is asked to stop; the control sets one that also watches its clients for a stop request.
  std::function<void(int32_t ms)> wait;

 private:
  ControlState& state_;
  MaestroCommands& maestro_;
};

}  // namespace tessivo

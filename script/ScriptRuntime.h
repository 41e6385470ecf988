// What the script executor needs from the rest of the control: the Maestro operations it
// calls (same arguments as the Maestro command layer), the blocking wait, the event pump and
// the local clock. The control adapts these onto its Maestro layer; tests use a recording fake.
#pragma once

#include <array>
#include <cstdint>

#include "script/LocalTime.h"

namespace tessivo {

inline constexpr int kTargetBufferEntries = 25;  // entries 1..24 are used
inline constexpr int kMaxMultiTargets = 24;

using MultiTargetBuffer = std::array<int32_t, kTargetBufferEntries>;

class ScriptRuntime {
 public:
  virtual ~ScriptRuntime() = default;

  virtual void maestro_set_target(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                  int16_t term1a) = 0;
  virtual void maestro_set_speed(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                 int16_t term1a) = 0;
  // Sends entries 1..[target_no1a] of `multi_target_buffer()` as one command for channels
  // [channel_start1a] onwards.
  virtual void maestro_set_targets(int16_t devna, int16_t target_no1a, int16_t channel_start1a,
                                   int16_t term1a) = 0;
  virtual MultiTargetBuffer& multi_target_buffer() = 0;
  // Return the value the Maestro layer leaves in `last_reading` / `last_script_status`.
  virtual int32_t maestro_get_pos(int16_t servo_no1a, int16_t devna, int16_t term1a) = 0;
  virtual int32_t maestro_get_script(int16_t script_no1a, int16_t devna, int16_t term1a) = 0;
  virtual void maestro_restart_scripts(int16_t script_no1, int16_t devna, int16_t term1a) = 0;
  virtual void maestro_stop_scripts(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                    int16_t term1a) = 0;

  // Sleeps [valu1] ms without processing events.
  virtual void waitnow(int32_t valu1) = 0;
  // Lets the thread process its pending events.
  virtual void yield() = 0;
  virtual LocalDateTime local_now() = 0;
};

}  // namespace tessivo

/*
 * Connects the script executor to the rest of the control. Servo and script commands pass
 * unchanged to the Maestro command layer, while position and script-status queries send a command
 * first and then pick the answer out of the shared ControlState. Waiting and the clock can be
 * replaced through the two std::function members, with built-in fallbacks when they are unset. The
 * state and the command layer are held by reference, so both must outlive this object.
 */
#include "control/MaestroScriptRuntime.h"

#include "base/Waits.h"

namespace tessivo {

// Two separately declared sizes must stay equal; changing just one stops the build here.
static_assert(kTargetBufferEntries == kMultiTargetEntries);

MaestroScriptRuntime::MaestroScriptRuntime(ControlState& state, MaestroCommands& maestro)
    : state_(state), maestro_(maestro) {}

void MaestroScriptRuntime::maestro_set_target(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                              int16_t term1a) {
  maestro_.maestro_set_target(servo_no1a, devna, data1a, term1a);
}

void MaestroScriptRuntime::maestro_set_speed(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                             int16_t term1a) {
  maestro_.maestro_set_speed(servo_no1a, devna, data1a, term1a);
}

void MaestroScriptRuntime::maestro_set_targets(int16_t devna, int16_t target_no1a,
                                               int16_t channel_start1a, int16_t term1a) {
  maestro_.maestro_set_targets(devna, target_no1a, channel_start1a, term1a);
}

// Hands out the shared buffer itself and not a copy, so what a script writes into it is seen by
// other users of the same ControlState.
MultiTargetBuffer& MaestroScriptRuntime::multi_target_buffer() {
  return state_.multi_target_buffer;
}

int32_t MaestroScriptRuntime::maestro_get_pos(int16_t servo_no1a, int16_t devna, int16_t term1a) {
  // The answer comes back through state_.last_reading, so the command has to run before the read;
  // swapping the two would return the reading of an earlier query.
  maestro_.maestro_get_pos(servo_no1a, devna, 0, term1a);
  return state_.last_reading;
}

int32_t MaestroScriptRuntime::maestro_get_script(int16_t script_no1a, int16_t devna,
                                                 int16_t term1a) {
  // Same two steps as maestro_get_pos, but the result lands in its own field, so a position query
  // and a script query do not share a result.
  maestro_.maestro_get_script(script_no1a, devna, 0, term1a);
  return state_.last_script_status;
}

void MaestroScriptRuntime::maestro_restart_scripts(int16_t script_no1, int16_t devna,
                                                   int16_t term1a) {
  maestro_.maestro_restart_scripts(script_no1, devna, term1a);
}

void MaestroScriptRuntime::maestro_stop_scripts(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                                int16_t term1a) {
  maestro_.maestro_stop_scripts(servo_no1a, devna, data1a, term1a);
}

void MaestroScriptRuntime::waitnow(int32_t valu1) {
  // An installed wait replaces the fallback entirely, so it must itself end early on a stop
  // request.
  if (wait) return wait(valu1);
  wait_unless_stopped(state_, valu1);
}

void MaestroScriptRuntime::yield() {
  // Events go first, since handling them may be what asks for the stop that the next line looks
  // for.
  process_pending_events();
  script_stop_wanted(state_);  // a stop asked from a signal meanwhile reaches the engine
}

LocalDateTime MaestroScriptRuntime::local_now() { return clock ? clock() : system_local_now(); }

}  // namespace tessivo

// One table of command-layer calls and the bytes each must put on the line, shared by the
// fake-port tests and the emulator tests.
#pragma once

#include <climits>
#include <functional>
#include <ostream>
#include <string>

#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"
#include "maestro/MaestroFixture.h"

namespace tessivo::testing {

// What a row's call works on.
struct Calls {
  // The calls under test. Device, channel and terminator are passed straight to it, but the
  // activator and multiple-target calls also read their input from the state.
  MaestroCommands& c;
  // Must be the same state that c was built over; otherwise the values a row stores here never
  // reach the frame it expects.
  ControlState& s;
};

// One case: run makes its calls in order, and expected holds everything they put on the line,
// joined into one string when there is more than one frame.
struct FrameRow {
  const char* name;
  std::function<void(Calls&)> run;
  // Empty means that nothing may be written. Frames are built with bytes() because they can hold
  // 0x00, where a plain C string literal would end early.
  std::string expected;
};

// Test names print the row name, not its bytes.
inline void PrintTo(const FrameRow& row, std::ostream* os) { *os << row.name; }

// Targets are read from slot 1 upwards, not slot 0. The call's arguments are device 12, count 3,
// first channel 4 and no terminator, so slot 1 goes to channel 4 and slot 3 to channel 6. In
// quarter microseconds the values are 4000, 6000 and 8000, sent as 20 1F, 70 2E and 40 3E.
inline void set_three_targets(Calls& x) {
  x.s.multi_target_buffer[1] = 1000;
  x.s.multi_target_buffer[2] = 1500;
  x.s.multi_target_buffer[3] = 2000;
  x.c.maestro_set_targets(12, 3, 4, 0);
}

// A target goes out in quarter microseconds, held to 400..9600, as two 7-bit bytes with the low
// one first: 1500 * 4 = 6000 = 46 * 128 + 112, so 0x70 0x2E. Speeds are split the same way but
// neither multiplied nor clamped, so 16384 + 140 loses its top bit and sends the bytes of 140. The
// last argument picks the ending: 0 adds nothing, 1 adds CR, and other values such as 2 or -7 add
// CR LF. Arguments that don't fit their field stop the whole frame rather than being cut down.
inline const FrameRow kFrameRows[] = {
    {"SetTarget1500Ch3Dev12", [](Calls& x) { x.c.maestro_set_target(3, 12, 1500, 0); },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x70, 0x2E})},
    {"TargetZeroClampsTo400", [](Calls& x) { x.c.maestro_set_target(3, 12, 0, 0); },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x10, 0x03})},
    {"Target3000ClampsTo9600", [](Calls& x) { x.c.maestro_set_target(3, 12, 3000, 0); },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x00, 0x4B})},
    {"HugeTargetClampsWithoutOverflow",
     [](Calls& x) { x.c.maestro_set_target(3, 12, INT32_MAX, 0); },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x00, 0x4B})},
    {"NegativeTargetClampsTo400", [](Calls& x) { x.c.maestro_set_target(3, 12, INT32_MIN, 0); },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x10, 0x03})},
    {"SwitchOnActivator900",
     [](Calls& x) {
       // The on frame carries twice this value: 1800 * 4 = 7200 = 56 * 128 + 32, so 0x20 0x38.
       x.s.activator_us = 900;
       // The activator calls take just a channel; the device byte comes from here.
       x.s.current_device = 12;
       x.c.maestro_activator_on(5);
     },
     bytes({0xAA, 0x0C, 0x04, 0x05, 0x20, 0x38})},
    {"SwitchOffActivator900",
     [](Calls& x) {
       // The off frame carries one microsecond more than this value: 901 * 4 = 3604 = 28 * 128 +
       // 20, so 0x14 0x1C.
       x.s.activator_us = 900;
       x.s.current_device = 12;
       x.c.maestro_activator_off(5);
     },
     bytes({0xAA, 0x0C, 0x04, 0x05, 0x14, 0x1C})},
    {"SwitchOnActivator0Sends400",
     [](Calls& x) {
       // The activator is left unset, so this row relies on the fixture's reset having put it at
       // 0. The target then falls below the range and goes out as 400 = 3 * 128 + 16.
       x.s.current_device = 13;
       x.c.maestro_activator_on(5);
     },
     bytes({0xAA, 0x0D, 0x04, 0x05, 0x10, 0x03})},
    {"SwitchOffActivator0Sends400",
     [](Calls& x) {
       x.s.current_device = 13;
       x.c.maestro_activator_off(5);
     },
     bytes({0xAA, 0x0D, 0x04, 0x05, 0x10, 0x03})},
    {"MasterOnIgnoresInd1OutOfRange",
     [](Calls& x) {
       x.s.activator_us = 900;
       x.s.current_device = 12;
       // The second argument, 42 here and -1 below, must leave no trace: the two frames equal
       // those of the plain on and off calls.
       x.c.maestro_activator_on_master(5, 42);
       x.c.maestro_activator_off_master(5, -1);
     },
     bytes({0xAA, 0x0C, 0x04, 0x05, 0x20, 0x38, 0xAA, 0x0C, 0x04, 0x05, 0x14, 0x1C})},
    {"SetSpeed140", [](Calls& x) { x.c.maestro_set_speed(3, 12, 140, 0); },
     bytes({0xAA, 0x0C, 0x07, 0x03, 0x0C, 0x01})},
    {"SetSpeed16383Exact", [](Calls& x) { x.c.maestro_set_speed(0, 12, 16383, 0); },
     bytes({0xAA, 0x0C, 0x07, 0x00, 0x7F, 0x7F})},
    {"SetSpeedNotClampedKeeps7Bits", [](Calls& x) { x.c.maestro_set_speed(0, 12, 16384 + 140, 0); },
     bytes({0xAA, 0x0C, 0x07, 0x00, 0x0C, 0x01})},
    {"Terminator1", [](Calls& x) { x.c.maestro_set_target(3, 12, 1500, 1); },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x70, 0x2E, 0x0D})},
    {"Terminator2", [](Calls& x) { x.c.maestro_set_target(3, 12, 1500, 2); },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x70, 0x2E, 0x0D, 0x0A})},
    {"TerminatorOtherValue", [](Calls& x) { x.c.maestro_stop_scripts(0, 12, 0, -7); },
     bytes({0xAA, 0x0C, 0x24, 0x0D, 0x0A})},
    {"GetPosition", [](Calls& x) { x.c.maestro_get_pos(5, 12, 0, 0); },
     bytes({0xAA, 0x0C, 0x10, 0x05})},
    {"RestartScriptSub2", [](Calls& x) { x.c.maestro_restart_scripts(2, 12, 0); },
     bytes({0xAA, 0x0C, 0x27, 0x02})},
    {"StopScript", [](Calls& x) { x.c.maestro_stop_scripts(9, 12, 77, 0); },
     bytes({0xAA, 0x0C, 0x24})},
    {"GetScriptStatus", [](Calls& x) { x.c.maestro_get_script(4, 12, 0, 0); },
     bytes({0xAA, 0x0C, 0x2E})},
    {"ThreeTargetsFromCh4", set_three_targets,
     bytes({0xAA, 0x0C, 0x1F, 0x03, 0x04, 0x20, 0x1F, 0x70, 0x2E, 0x40, 0x3E})},
    {"MultipleTargetsClampEach",
     [](Calls& x) {
       // Each slot is clamped by itself: 0 rises to 400, and 5000 * 4 = 20000 drops to 9600 = 75 *
       // 128, so 0x00 0x4B.
       x.s.multi_target_buffer[1] = 0;
       x.s.multi_target_buffer[2] = 5000;
       x.c.maestro_set_targets(12, 2, 0, 2);
     },
     bytes({0xAA, 0x0C, 0x1F, 0x02, 0x00, 0x10, 0x03, 0x00, 0x4B, 0x0D, 0x0A})},
    {"DeviceOver255NotSent", [](Calls& x) { x.c.maestro_set_target(3, 256, 1500, 0); }, ""},
    {"NegativeChannelNotSent", [](Calls& x) { x.c.maestro_set_target(-1, 12, 1500, 0); }, ""},
    {"Subroutine300NotSent", [](Calls& x) { x.c.maestro_restart_scripts(300, 12, 0); }, ""},
    {"DataByteOver255NotSent", [](Calls& x) { x.c.maestro_servo_send(4, 3, 12, 256, 0, 6, 0); },
     ""},
    {"UnknownLengthNotSent", [](Calls& x) { x.c.maestro_servo_send(4, 3, 12, 0, 0, 5, 0); }, ""},
    {"CountZeroNotSent", [](Calls& x) { x.c.maestro_set_targets(12, 0, 0, 0); }, ""},
    {"Count25NotSent", [](Calls& x) { x.c.maestro_set_targets(12, 25, 0, 0); }, ""},
    {"Count24Sent",
     [](Calls& x) {
       // Fills slots 1 to 24, the largest count that is sent; the row above shows 25 sending
       // nothing.
       for (int k = 1; k <= 24; ++k) x.s.multi_target_buffer[k] = 1500;
       x.c.maestro_set_targets(12, 24, 0, 0);
     },
     [] {
       // The count byte is decimal 24 and the first channel is 0. With two bytes for each target
       // the frame is 5 + 48 = 53 bytes long.
       std::string frame = bytes({0xAA, 0x0C, 0x1F, 24, 0});
       for (int k = 0; k < 24; ++k) frame += bytes({0x70, 0x2E});
       return frame;
     }()},
    {"MultipleTargetsChannelOver255NotSent",
     [](Calls& x) { x.c.maestro_set_targets(12, 1, 256, 0); }, ""},
    {"SetAcceleration5Ch3Dev12", [](Calls& x) { x.c.maestro_set_accel(3, 12, 5, 0); },
     bytes({0xAA, 0x0C, 0x09, 0x03, 0x05, 0x00})},
    {"SetAcceleration255", [](Calls& x) { x.c.maestro_set_accel(0, 13, 255, 0); },
     bytes({0xAA, 0x0D, 0x09, 0x00, 0x7F, 0x01})},
    {"Acceleration256NotSent", [](Calls& x) { x.c.maestro_set_accel(0, 12, 256, 0); }, ""},
    {"NegativeAccelerationNotSent", [](Calls& x) { x.c.maestro_set_accel(0, 12, -1, 0); }, ""},
    {"GetMovingState", [](Calls& x) { x.c.maestro_get_moving_state(12, 0); },
     bytes({0xAA, 0x0C, 0x13})},
    {"GetErrors", [](Calls& x) { x.c.maestro_get_errors(13, 0); }, bytes({0xAA, 0x0D, 0x21})},
    {"GoHome", [](Calls& x) { x.c.maestro_go_home(12, 0); }, bytes({0xAA, 0x0C, 0x22})},
    {"RestartSub2WithParameter1000",
     [](Calls& x) { x.c.maestro_restart_script_with_parameter(2, 1000, 12, 0); },
     bytes({0xAA, 0x0C, 0x28, 0x02, 0x68, 0x07})},
    {"Parameter16384NotSent",
     [](Calls& x) { x.c.maestro_restart_script_with_parameter(2, 16384, 12, 0); }, ""},
    {"Subroutine128WithParameterNotSent",
     [](Calls& x) { x.c.maestro_restart_script_with_parameter(128, 0, 12, 0); }, ""},
    {"ChannelRangeClampsBeforeTheGlobalRange",
     [](Calls& x) {
       // The closing 12 ties the entry to that device, which is why the same channel on device 13
       // stays outside the range set below.
       x.s.channel_table[3] = ChannelEntry{3, kTypeServo, 0, 0, 12};
       x.s.channel_options[3].min_us = 1000;
       x.s.channel_options[3].max_us = 2000;
       // 2400 alone would pass the global range as 9600; the channel's maximum brings it to 2000,
       // sent as 8000. Likewise 500 rises to 1000, sent as 4000.
       x.c.maestro_set_target(3, 12, 2400, 0);
       x.c.maestro_set_target(3, 12, 500, 0);
       x.c.maestro_set_target(3, 13, 2400, 0);  // another device's channel 3 has no range
       // The state outlives the row, so the range is taken off again; left in place, it would
       // narrow later targets for channel 3 of device 12.
       x.s.channel_options[3] = {};
     },
     bytes({0xAA, 0x0C, 0x04, 0x03, 0x40, 0x3E, 0xAA, 0x0C, 0x04, 0x03, 0x20, 0x1F, 0xAA, 0x0D,
            0x04, 0x03, 0x00, 0x4B})},
};

}  // namespace tessivo::testing

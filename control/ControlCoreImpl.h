// The parts a ControlCore is made of, and the glue between them and its host.
#pragma once

#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "base/ControlEvents.h"
#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/ChannelOperations.h"
#include "maestro/MaestroCommands.h"
#include "maestro/SerialLink.h"
#include "control/MaestroScriptRuntime.h"
#include "server/Server.h"
#include "tessivo/ControlCore.h"

namespace tessivo {

// Texts inside the control are bytes; the host sees them as Latin-1 QStrings.
inline QString latin1(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
inline std::string bytes(const QString& text) { return text.toLatin1().toStdString(); }

struct ControlCore::Impl : ControlEvents {
  explicit Impl(ControlCore& control);

  void raise_MsgArrived(std::string& alldata) override;
  void raise_Disconnevent(std::string& alldata) override;
  void raise_RecMsgProcessed(bool& statuscmd, std::string& msgdata1) override;
  bool compiler_trigger(int16_t compiler_ind) override;
  void compiler_proc() override;
  void client_logged_in(const std::string& address, int count) override;
  void client_logged_out(const std::string& address, int count) override;

  ControlCore& control;
  ControlState& state;
  ControlProperties props;
  SerialLink link;
  MaestroCommands maestro;
  ChannelOperations channels;
  Server server;
  MaestroScriptRuntime runtime;
  CompilerWindowFront compiler_front;
  // The front-ends' checks for a stop while a script waits, by the number addScriptWaitWatch
  // gave them.
  std::map<int, std::function<bool()>> wait_watches;
  int next_wait_watch = 1;

  // The last target sent to each servo channel (-1: none), and the last one other than 0.
  std::array<double, kChannelCount> last_target{};
  std::array<double, kChannelCount> last_pulse_target{};
  // A stop of everything waits for the script's end or the exchange under way: the origin
  // it was asked under, and the timer that looks again.
  bool all_off_pending = false;
  WorkOrigin all_off_origin;
  QTimer all_off_timer;
  // Turns every servo channel's pulses off once neither a script nor an exchange is under way.
  void all_pulses_off_when_free();

  // The file name of the slot the last compiler_trigger compiled.
  QString triggered_name;

  // Opening the serial device again after its loss: the longest wait between tries (0: no
  // tries), the wait before the next one, and its timer.
  int retry_max_ms = kDefaultSerialRetryMaxMs;
  int retry_wait_ms = 0;
  QTimer retry_timer;
  // The port's line failed: tells PortLost and starts the tries.
  void port_lost();
  // One try; the next one waits twice as long, up to retry_max_ms.
  void try_reopen();
  void stop_retries();
  // Why the last compiler_trigger loaded nothing when its file was larger than a script can be
  // (empty otherwise): a client's request just does not run, the core's runScriptSlot says so.
  std::string triggered_too_large;

  // Tells every front-end that [event] happened, with the origin of the work under way.
  void tell(ControlEvent event);
  // The same for an event of [kind] with these fields (-1: no channel or device).
  void tell(ControlEvent::Kind kind, int channel, int device, double value, const QString& text = {});
  void tell_port_open(bool open, ControlEvent::Kind kind, const QString& text = {});
  // The wire channel that Maestro channel [port] of [device] is, of one of [types]: the entry a
  // channel operation works on when it is that one, else the first such channel; -1 for none.
  int channel_at(int16_t device, int16_t port, std::initializer_list<int16_t> types) const;
  // Wires the Maestro layer's and the link's reports to tell().
  void observe_line();

  // Runs the program the engine holds as script [name]: tells its start, every statement and
  // its end.
  ControlCore::ScriptOutcome run_program(const QString& name);

  // The checks of every channel operation a front-end calls: [member] names it in the error.
  // Throws PortNotOpenError with the port closed and ScriptRunningError while a script runs.
  void check_may_operate(const char* member) const;

  // A script's wait: it ends early when a TCP client's stop request or a front-end's check says
  // so.
  void script_wait(int32_t ms);

  // Channel [channel]'s entry when it is one of 0..23 and of [type]; ControlError naming
  // [member] otherwise.
  const ChannelEntry& channel_of_type(int channel, int16_t type, const char* member) const;
  // The speed and acceleration the options of [channel] (or of every channel) give, sent.
  void send_channel_motion_limits(int channel);
  void send_all_motion_limits();

  // Calls [call] of the compiler front; a ControlError naming [member] when there is none.
  static void compiler_front_call(const std::function<void()>& call, const char* member);

 private:
  const std::string& slot_file_name(int16_t compiler_ind) const;
};

}  // namespace tessivo

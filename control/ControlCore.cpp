/*
 * Puts the control's parts together and carries their reports to the host as Qt signals. What the
 * Maestro layer, the serial link and the server report comes in through callbacks or the
 * ControlEvents overrides, is turned into a ControlEvent and leaves through tell(), which stamps
 * it with the origin of the work under way. That origin lives in the thread's shared ControlState,
 * so whoever starts work sets it beforehand and restores it afterwards. The code also reopens a
 * lost serial device with growing waits, and compiles a script slot before running it. Most public
 * members simply forward to the part that does the work.
 */
#include "tessivo/ControlCore.h"

#include "base/ChannelSettings.h"
#include "base/ControlError.h"
#include "base/PropertyBag.h"
#include "control/ControlCoreImpl.h"
#include "base/Waits.h"
#include "protocol/WireFormat.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptLoader.h"

namespace tessivo {

// Each part is built from references to the ones before it, so the members' order in the header
// matters: state and props before link, link before maestro, maestro before channels and runtime.
// The server also receives this object, through which it raises its events.
ControlCore::Impl::Impl(ControlCore& owner)
    : control(owner),
      state(control_state()),
      props(state),
      link(state, props, make_serial_port()),
      maestro(state, link),
      channels(state, maestro),
      server(state, props, channels, *this),
      runtime(state, maestro) {
  props.on_changed = [this](const std::string& key) { emit control.propertyChanged(latin1(key)); };
  runtime.wait = [this](int32_t ms) { script_wait(ms); };
  observe_line();
  // -1 marks a channel that no target has been sent to yet; 0 would be a real target.
  last_target.fill(-1);
  last_pulse_target.fill(-1);
  // Single shot, because each tick decides for itself whether another look is needed.
  all_off_timer.setSingleShot(true);
  QObject::connect(&all_off_timer, &QTimer::timeout, &all_off_timer,
                   [this] { all_pulses_off_when_free(); });
  retry_timer.setSingleShot(true);
  QObject::connect(&retry_timer, &QTimer::timeout, &retry_timer, [this] { try_reopen(); });
}

namespace {
// The first wait before the serial device is opened again after its loss, and how soon a try
// that came inside a Maestro exchange looks again.
constexpr int kFirstRetryWaitMs = 500;
constexpr int kRetryBusyWaitMs = 20;
}  // namespace

// Marks the port as not connected and tells the loss before any try is planned, so front-ends hear
// PortLost ahead of a later PortOpened. With retry_max_ms at 0 the port stays closed until it is
// opened by a call.
void ControlCore::Impl::port_lost() {
  props.set_Com_Connected("Not Connected");
  tell_port_open(false, ControlEvent::Kind::PortLost,
                 latin1(link.opened_device() + ": " + link.lost_reason()));
  if (retry_max_ms <= 0) return;
  // A longest wait below the usual first one wins: with a maximum of 200 the first try comes after
  // 200 ms, not 500.
  retry_wait_ms = std::min(kFirstRetryWaitMs, retry_max_ms);
  retry_timer.start(retry_wait_ms);
}

// With a maximum of 3000 the waits run 500, 1000, 2000, 3000 and then stay at 3000. A look that
// finds an exchange under way makes no try and leaves the wait undoubled.
void ControlCore::Impl::try_reopen() {
  if (link.is_open()) return;
  // Never inside another exchange's event serving: the port's first frames would go out in
  // the middle of it.
  if (state.exchange_under_way) {
    retry_timer.start(kRetryBusyWaitMs);
    return;
  }
  // The timer can fire while other work has its origin set, so the reopening is told as the host's
  // own and not as that client's or script's.
  const OriginScope origin(state, WorkOrigin::Kind::Host, {});
  if (!link.reopen()) {
    retry_wait_ms = std::min(retry_wait_ms * 2, retry_max_ms);
    retry_timer.start(retry_wait_ms);
    return;
  }
  tell_port_open(true, ControlEvent::Kind::PortOpened, latin1(link.opened_device()));
  // The channel options' speeds and accelerations go out again after each reopening, as they do
  // after Open_Com_Port.
  send_all_motion_limits();
}

void ControlCore::Impl::stop_retries() { retry_timer.stop(); }

// Only fills in the fields; the overload below adds origin and sender.
void ControlCore::Impl::tell(ControlEvent::Kind kind, int channel, int device, double value,
                             const QString& text) {
  ControlEvent event;
  event.kind = kind;
  event.channel = channel;
  event.device = device;
  event.value = value;
  event.text = text;
  tell(event);
}

// Takes the event by value because it writes origin and sender into it. Both are read from the
// state at this moment, so anything a caller put there is overwritten, and work done for someone
// else must set its origin before it leads here.
void ControlCore::Impl::tell(ControlEvent event) {
  switch (state.origin.kind) {
    case WorkOrigin::Kind::Host:
      event.origin = ControlEvent::Origin::Host;
      break;
    case WorkOrigin::Kind::Client:
      event.origin = ControlEvent::Origin::Client;
      break;
    case WorkOrigin::Kind::Script:
      event.origin = ControlEvent::Origin::Script;
      break;
    case WorkOrigin::Kind::FrontEnd:
      event.origin = ControlEvent::Origin::FrontEnd;
      break;
  }
  event.sender = QString::fromStdString(state.origin.sender);
  emit control.happened(event);
}

// The detailed event goes out first, then the plain portOpenChanged signal.
void ControlCore::Impl::tell_port_open(bool open, ControlEvent::Kind kind, const QString& text) {
  ControlEvent event;
  event.kind = kind;
  event.text = text;
  tell(event);
  emit control.portOpenChanged(open);
}

// Several wire channels may name the same Maestro output. If channels 2 and 7 do and the operation
// works on 7, the answer is 7; without a matching current entry it is 2, the lowest.
int ControlCore::Impl::channel_at(int16_t device, int16_t port,
                                  std::initializer_list<int16_t> types) const {
  const auto fits = [&](int n) {
    const ChannelEntry& entry = state.channel_table[n];
    if (entry.Dev != device || entry.Port != port) return false;
    for (int16_t type : types)
      if (entry.Type == type) return true;
    return false;
  };
  const int16_t current = channels.current_entry();
  // The current entry may be negative or left over from other work, so it must be in range and fit
  // device, port and type before it is preferred.
  if (current >= 0 && current < kChannels && fits(current)) return current;
  for (int n = 0; n < kChannels; ++n)
    if (fits(n)) return n;
  return -1;
}

// Called once from the constructor. The callbacks capture this object, which owns both the Maestro
// layer and the link.
void ControlCore::Impl::observe_line() {
  maestro.observer.target_sent = [this](int16_t device, int16_t port, int32_t quarters) {
    const int channel = channel_at(device, port, {kTypeServo});
    if (channel < 0) return;  // a switch tells its own state; an unmapped channel, nothing
    ControlEvent event;
    event.kind = ControlEvent::Kind::TargetSet;
    event.channel = channel;
    event.device = device;
    // Quarter-microseconds become microseconds: 6000 gives 1500.
    event.value = quarters / 4.0;
    // Stored before the event is told, so a handler that asks lastTarget already gets the new
    // value.
    last_target[static_cast<std::size_t>(channel)] = event.value;
    // A target of 0 is left out here, which is how the last real pulse width survives pulses being
    // turned off.
    if (quarters != 0) last_pulse_target[static_cast<std::size_t>(channel)] = event.value;
    tell(event);
  };
  // Only servos and sensors are looked up, and the type of the channel found decides the scale: a
  // servo's 6000 is told as 1500, a sensor's value unchanged.
  maestro.observer.position_read = [this](int16_t device, int16_t port, int32_t value) {
    const int channel = channel_at(device, port, {kTypeServo, kTypeSensor});
    if (channel < 0) return;
    ControlEvent event;
    event.channel = channel;
    event.device = device;
    if (state.channel_table[channel].Type == kTypeServo) {
      event.kind = ControlEvent::Kind::PositionRead;
      event.value = value < 0 ? -1.0 : value / 4.0;
    } else {
      event.kind = ControlEvent::Kind::SensorRead;
      event.value = value;
    }
    tell(event);
  };
  // Errors and movement concern the whole device, so the channel is given as -1.
  maestro.observer.errors_read = [this](int16_t device, int32_t bits) {
    tell(ControlEvent::Kind::DeviceErrors, -1, device, bits);
  };
  maestro.observer.moving_read = [this](int16_t device, int32_t moving) {
    tell(ControlEvent::Kind::DeviceMoving, -1, device, moving);
  };
  link.on_lost = [this] { port_lost(); };
}

// The event's value carries the count and its text the address; no channel or device applies.
void ControlCore::Impl::client_logged_in(const std::string& address, int count) {
  tell(ControlEvent::Kind::ClientLoggedIn, -1, -1, count, latin1(address));
}

void ControlCore::Impl::client_logged_out(const std::string& address, int count) {
  tell(ControlEvent::Kind::ClientLoggedOut, -1, -1, count, latin1(address));
}

// The text is read back after the signal, so a change a handler makes to it reaches the caller.
// Latin-1 maps each byte to one character and back, which leaves bytes that no handler touched as
// they were.
void ControlCore::Impl::raise_MsgArrived(std::string& alldata) {
  QString text = latin1(alldata);
  emit control.MsgArrived(text);
  alldata = bytes(text);
}

void ControlCore::Impl::raise_Disconnevent(std::string& alldata) {
  QString text = latin1(alldata);
  emit control.Disconnevent(text);
  alldata = bytes(text);
}

// The flag is handed to the signal directly, while the message takes the way through a QString and
// back.
void ControlCore::Impl::raise_RecMsgProcessed(bool& statuscmd, std::string& msgdata1) {
  QString text = latin1(msgdata1);
  emit control.RecMsgProcessed(statuscmd, text);
  msgdata1 = bytes(text);
}

// Does not check the index; compiler_trigger makes sure the slot exists before calling.
const std::string& ControlCore::Impl::slot_file_name(int16_t compiler_ind) const {
  // Slot s runs Scriptname(s+1): the client library asks for slots 0 to 5.
  return props.fields.Scriptname[compiler_ind];
}

// Compiles a slot's script without running it and returns whether it compiled. The name is kept
// for compiler_proc, which runs the program afterwards.
bool ControlCore::Impl::compiler_trigger(int16_t compiler_ind) {
  const bool known_slot =
      compiler_ind >= 0 && compiler_ind < static_cast<int16_t>(props.fields.Scriptname.size());
  // Cleared before the refusal below, so that a refused call does not leave the reason of an
  // earlier one.
  triggered_too_large.clear();
  if (!state.engine.engine_idle || !known_slot) {
    // Never touch a running program.
    state.engine.compile_ok = false;
    return false;
  }
  triggered_name = latin1(slot_file_name(compiler_ind));
  std::string why;
  bool too_large = false;
  // Only a file that is too large leaves a reason behind. After another failure to open,
  // triggered_too_large stays empty and the false result is all the caller gets.
  if (!tessivo::compiler_open(state.engine, state.working_folder, slot_file_name(compiler_ind),
                              &why, &too_large) &&
      too_large) {
    triggered_too_large = why;
  }
  // Runs whether or not the file was loaded, and the compile_ok read after it is the answer.
  tessivo::compiler_parse(state.engine, state.current_device);
  return state.engine.compile_ok;
}

// Relies on an earlier successful compiler_trigger, which left both the program in the engine and
// its name.
void ControlCore::Impl::compiler_proc() { run_program(triggered_name); }

// An empty function means no window front has been installed, and calling it would throw
// std::bad_function_call, which tells the host nothing useful.
void ControlCore::Impl::compiler_front_call(const std::function<void()>& call, const char* member) {
  if (!call)
    throw ControlError(std::string(member) +
                       ": the script compiler window needs the widget control (tessivo::RobotControl)");
  call();
}

namespace {
// The core that lives on this thread: its working state is the thread's.
thread_local const ControlCore* live_core = nullptr;
}  // namespace

// The check comes before run_creation_step, which works on the thread's shared state and would
// disturb a core already living here. live_core is set last, so a constructor that throws leaves
// the thread free for another attempt.
ControlCore::ControlCore(QObject* parent) : QObject(parent) {
  if (live_core != nullptr)
    throw ControlError(
        "ControlCore: a control core lives on this thread already; the control's state belongs "
        "to its thread, so create one core per thread");
  // Qt needs the type registered to carry the event through queued connections.
  qRegisterMetaType<tessivo::ControlEvent>();
  run_creation_step(control_state());
  d = std::make_unique<Impl>(*this);
  live_core = this;
}

// Lets the thread have a new core. The comparison keeps a core destroyed on another thread from
// clearing that thread's own entry.
ControlCore::~ControlCore() {
  if (live_core == this) live_core = nullptr;
}

// Saves the present origin before replacing it, so calls can nest: each one puts back what it
// found. Everything told while the object lives carries FrontEnd and this sender.
ControlCore::FrontEndCall::FrontEndCall(ControlCore& core, const QString& sender)
    : core_(core),
      saved_(QString::fromStdString(core.d->state.origin.sender)),
      saved_kind_(static_cast<int>(core.d->state.origin.kind)) {
  core.d->state.origin = WorkOrigin{WorkOrigin::Kind::FrontEnd, sender.toStdString()};
}

// Being a destructor, this also restores the origin when the front-end's call throws.
ControlCore::FrontEndCall::~FrontEndCall() {
  core_.d->state.origin =
      WorkOrigin{static_cast<WorkOrigin::Kind>(saved_kind_), saved_.toStdString()};
}

quint16 ControlCore::listeningPort() const { return d->server.listening_port(); }

void ControlCore::initProperties() { d->props.apply_initial_values(); }
void ControlCore::readProperties(PropertyBag& bag) { d->props.read_bag(bag); }
void ControlCore::writeProperties(PropertyBag& bag) const { d->props.write_bag(bag); }

QString ControlCore::deviceTemplate() const { return latin1(d->link.device_template()); }
void ControlCore::setDeviceTemplate(const QString& text) { d->link.set_device_template(bytes(text)); }
QString ControlCore::serialDeviceOverride() const { return latin1(d->link.device_override()); }
void ControlCore::setSerialDeviceOverride(const QString& path) {
  d->link.set_device_override(bytes(path));
}

// Success is judged by port_open after the attempt. Retries stop only when the port did open, so a
// failed attempt leaves those already planned running. PortClosed is told only if the port was
// open before.
void ControlCore::Open_Com_Port() {
  const bool was_open = portOpen();
  d->link.Open_Com_Port();
  if (d->state.port_open) {
    d->stop_retries();
    d->tell_port_open(true, ControlEvent::Kind::PortOpened,
                      latin1(d->link.device_for(d->props.fields.Com_Port)));
  } else if (was_open) {
    d->tell_port_open(false, ControlEvent::Kind::PortClosed);
  }
  d->send_all_motion_limits();
}
// was_open must be read before closing. Retries are stopped even when the port is already closed,
// because after a loss a try may still be waiting and would open it again.
void ControlCore::Close_Com_Port() {
  const bool was_open = portOpen();
  d->stop_retries();
  d->link.Close_Com_Port();
  if (was_open) d->tell_port_open(false, ControlEvent::Kind::PortClosed);
}

int ControlCore::serialRetryMaxMs() const { return d->retry_max_ms; }
// A smaller maximum shortens the stored wait, but a timer already started keeps its time. Raising
// the maximum from 0 starts no tries by itself; the next loss does.
void ControlCore::setSerialRetryMaxMs(int ms) {
  if (ms < 0) throw ControlError("setSerialRetryMaxMs: the wait is negative");
  d->retry_max_ms = ms;
  if (ms == 0) {
    d->stop_retries();
  } else if (d->retry_wait_ms > ms) {
    d->retry_wait_ms = ms;
  }
}
void ControlCore::TCP_Disconnect() { d->server.TCP_Disconnect(); }
void ControlCore::TCP_Listen() { d->server.TCP_Listen(); }
void ControlCore::TCP_Close() { d->server.TCP_Close(); }
QString ControlCore::IsListening() { return latin1(d->server.IsListening()); }
QString ControlCore::TCP_RemoteHost(qint32 usernum) {
  return latin1(d->server.TCP_RemoteHost(usernum));
}
qint16 ControlCore::TCP_Active_Connections() { return d->server.TCP_Active_Connections(); }
qint32 ControlCore::TCP_Port_Value(qint16 idx1) { return d->server.TCP_Port_Value(idx1); }
void ControlCore::ShowCompiler() { d->compiler_front_call(d->compiler_front.show, "ShowCompiler"); }
// Unlike ShowCompiler this does nothing without a window front, as there is then nothing to close.
void ControlCore::CloseCompiler() {
  if (d->compiler_front.close) d->compiler_front.close();
}
void ControlCore::maestro_update_port_settings(const QString& data_str1a) {
  tessivo::maestro_update_port_settings(d->props, bytes(data_str1a));
}
void ControlCore::ShowCompilerModal() {
  d->compiler_front_call(d->compiler_front.show_modal, "ShowCompilerModal");
}
void ControlCore::disconnect_user(qint16 index1, const QString& msg1) {
  d->server.disconnect_user(index1, bytes(msg1));
}

// Replaces the whole front; a function left empty in it makes the matching show call throw.
void ControlCore::setCompilerWindowFront(CompilerWindowFront front) {
  d->compiler_front = std::move(front);
}

// The deadline is in milliseconds, the other times in whole seconds, the same units setLoginPolicy
// takes.
LoginPolicy ControlCore::loginPolicy() const {
  const LoginLimits& limits = d->server.login_limiter().limits();
  return {d->server.login_deadline_ms(), limits.max_failures,
          static_cast<int>(limits.window.count()), static_cast<int>(limits.first_refusal.count()),
          static_cast<int>(limits.longest_refusal.count())};
}

// Everything is checked before anything is set, so a refused policy changes nothing. A deadline or
// first refusal of 0 is accepted, and the longest refusal may equal the first.
void ControlCore::setLoginPolicy(const LoginPolicy& policy) {
  if (policy.deadline_ms < 0 || policy.max_failures < 1 || policy.window_s < 1 ||
      policy.first_refusal_s < 0 || policy.longest_refusal_s < policy.first_refusal_s)
    throw ControlError("setLoginPolicy: a time is negative, the failures fewer than one or the "
                       "longest refusal shorter than the first");
  d->server.set_login_deadline_ms(policy.deadline_ms);
  d->server.login_limiter().set_limits({policy.max_failures, std::chrono::seconds(policy.window_s),
                                        std::chrono::seconds(policy.first_refusal_s),
                                        std::chrono::seconds(policy.longest_refusal_s)});
}

// The password is put into upper case before the server compares it, so letter case makes no
// difference to the caller. Every outcome other than Accepted comes back as false, without saying
// which it was.
bool ControlCore::checkLogin(const QString& password, const QString& source) {
  // The stored password is taken when the server starts listening; before that, as over TCP,
  // nothing logs in.
  return d->server.check_login(protocol::upper_case(bytes(password)), bytes(source)) ==
         Server::LoginCheck::Accepted;
}

}  // namespace tessivo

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

ControlCore::Impl::Impl(ControlCore& owner)
    : control(owner),
      state(control_state()),
      props(state),
      link(state, props, make_serial_port()),
      maestro(state, link),
      server(state, props, maestro, *this),
      runtime(state, maestro) {
  props.on_changed = [this](const std::string& key) { emit control.propertyChanged(latin1(key)); };
  runtime.wait = [this](int32_t ms) { script_wait(ms); };
}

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

void ControlCore::Impl::raise_RecMsgProcessed(bool& statuscmd, std::string& msgdata1) {
  QString text = latin1(msgdata1);
  emit control.RecMsgProcessed(statuscmd, text);
  msgdata1 = bytes(text);
}

const std::string& ControlCore::Impl::slot_file_name(int16_t compiler_ind) const {
  // Slot s runs Scriptname(s+1): the client library asks for slots 0 to 5.
  return props.fields.Scriptname[compiler_ind];
}

bool ControlCore::Impl::compiler_trigger(int16_t compiler_ind) {
  const bool known_slot =
      compiler_ind >= 0 && compiler_ind < static_cast<int16_t>(props.fields.Scriptname.size());
  if (!state.engine.engine_idle || !known_slot) {
    // Never touch a running program.
    state.engine.compile_ok = false;
    return false;
  }
  tessivo::compiler_open(state.engine, state.working_folder, slot_file_name(compiler_ind));
  tessivo::compiler_parse(state.engine, state.current_device);
  return state.engine.compile_ok;
}

void ControlCore::Impl::compiler_proc() { tessivo::compiler_proc(state.engine, runtime); }

void ControlCore::Impl::compiler_front_call(const std::function<void()>& call, const char* member) {
  if (!call)
    throw ControlError(std::string(member) +
                       ": the script compiler window needs the widget control (tessivo::RobotControl)");
  call();
}

ControlCore::ControlCore(QObject* parent) : QObject(parent) {
  run_creation_step(control_state());
  d = std::make_unique<Impl>(*this);
}

ControlCore::~ControlCore() = default;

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

void ControlCore::Open_Com_Port() {
  d->link.Open_Com_Port();
  d->send_all_motion_limits();
}
void ControlCore::Close_Com_Port() { d->link.Close_Com_Port(); }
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

void ControlCore::setCompilerWindowFront(CompilerWindowFront front) {
  d->compiler_front = std::move(front);
}

LoginPolicy ControlCore::loginPolicy() const {
  const LoginLimits& limits = d->server.login_limiter().limits();
  return {d->server.login_deadline_ms(), limits.max_failures,
          static_cast<int>(limits.window.count()), static_cast<int>(limits.first_refusal.count()),
          static_cast<int>(limits.longest_refusal.count())};
}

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

bool ControlCore::checkLogin(const QString& password, const QString& source) {
  // The stored password is taken when the server starts listening; before that, as over TCP,
  // nothing logs in.
  return d->server.check_login(protocol::upper_case(bytes(password)), bytes(source)) ==
         Server::LoginCheck::Accepted;
}

}  // namespace tessivo

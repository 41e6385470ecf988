/*
 * Implements the widget that hosts embed, as a thin shell over Impl, which owns the properties,
 * the serial link, the Maestro layer, the server and the script runtime. Calls from the host are
 * converted between QString and byte strings and forwarded to one of those parts. In the other
 * direction, the raise_ methods turn internal events into Qt signals and copy the text back
 * afterwards. Scripts are run in two steps: compiler_trigger loads and compiles a slot, and
 * compiler_proc executes what the shared engine state holds.
 */
#include "tessivo/RobotControl.h"

#include <QResizeEvent>

#include "compiler_window/CompilerWindow.h"
#include "control/ChannelSettings.h"
#include "control/ControlError.h"
#include "control/PropertyBag.h"
#include "control/RobotControlImpl.h"
#include "control/Waits.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptLoader.h"

namespace tessivo {

namespace {
constexpr int kControlSize = 18;  // pixels, whatever size the host gives
}  // namespace

// The parts refer to each other, for example maestro uses link and server uses maestro. C++ builds
// members in the order the class declares them, whatever this list says, so that declaration order
// has to match these dependencies.
RobotControl::Impl::Impl(RobotControl& owner)
    : control(owner),
      state(control_state()),
      props(state),
      link(state, props, make_serial_port()),
      maestro(state, link),
      server(state, props, maestro, *this),
      runtime(state, maestro) {
  // Hooked up last, once the members exist, so building them cannot emit propertyChanged through
  // this hook.
  props.on_changed = [this](const std::string& key) { emit control.propertyChanged(latin1(key)); };
}

// The argument works both ways: the signal gets a local QString, and whatever that holds after the
// emit is written back to the caller's string.
void RobotControl::Impl::raise_MsgArrived(std::string& alldata) {
  QString text = latin1(alldata);
  emit control.MsgArrived(text);
  alldata = bytes(text);
}

void RobotControl::Impl::raise_Disconnevent(std::string& alldata) {
  QString text = latin1(alldata);
  emit control.Disconnevent(text);
  alldata = bytes(text);
}

// statuscmd is passed straight to the signal, while the message needs the round trip through a
// QString and is copied back once the emit returns.
void RobotControl::Impl::raise_RecMsgProcessed(bool& statuscmd, std::string& msgdata1) {
  QString text = latin1(msgdata1);
  emit control.RecMsgProcessed(statuscmd, text);
  msgdata1 = bytes(text);
}

// Does no bounds check of its own; compiler_trigger rejects bad slots before calling it.
const std::string& RobotControl::Impl::slot_file_name(int16_t compiler_ind) const {
  // Slot s runs Scriptname(s+1): the client library asks for slots 0 to 5.
  return props.fields.Scriptname[compiler_ind];
}

bool RobotControl::Impl::compiler_trigger(int16_t compiler_ind) {
  const bool known_slot =
      compiler_ind >= 0 && compiler_ind < static_cast<int16_t>(props.fields.Scriptname.size());
  // Both refusals clear compile_ok, so an earlier successful compile is not mistaken for this one.
  // With six names, slots -1 and 6 are refused here.
  if (!state.engine.engine_idle || !known_slot) {
    // Never touch a running program.
    state.engine.compile_ok = false;
    return false;
  }
  // Opening comes before parsing, because both work on the same engine state and the parse needs
  // the source of this slot.
  tessivo::compiler_open(state.engine, state.working_folder, slot_file_name(compiler_ind));
  tessivo::compiler_parse(state.engine, state.current_device);
  return state.engine.compile_ok;
}

// The tessivo:: prefix is needed: inside the class the plain name finds this member and hides the
// free function.
void RobotControl::Impl::compiler_proc() { tessivo::compiler_proc(state.engine, runtime); }

RobotControl::RobotControl(QWidget* parent) : QWidget(parent) {
  // Must come before Impl is built, since Impl's constructor takes the same control_state().
  run_creation_step(control_state());
  d = std::make_unique<Impl>(*this);
  setFixedSize(kControlSize, kControlSize);
}

// Defined here, where Impl is a complete type, because the unique_ptr has to be able to delete it.
RobotControl::~RobotControl() = default;

quint16 RobotControl::listeningPort() const { return d->server.listening_port(); }

QSize RobotControl::sizeHint() const { return {kControlSize, kControlSize}; }

void RobotControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Resizing back causes another resize event; that one arrives with 18 by 18, so the test fails
  // and the recursion ends.
  if (event->size() != QSize(kControlSize, kControlSize)) resize(kControlSize, kControlSize);
}

void RobotControl::initProperties() { d->props.apply_initial_values(); }
void RobotControl::readProperties(PropertyBag& bag) { d->props.read_bag(bag); }
void RobotControl::writeProperties(PropertyBag& bag) const { d->props.write_bag(bag); }

QString RobotControl::deviceTemplate() const { return latin1(d->link.device_template()); }
void RobotControl::setDeviceTemplate(const QString& text) { d->link.set_device_template(bytes(text)); }
QString RobotControl::serialDeviceOverride() const { return latin1(d->link.device_override()); }
void RobotControl::setSerialDeviceOverride(const QString& path) {
  d->link.set_device_override(bytes(path));
}

void RobotControl::Open_Com_Port() { d->link.Open_Com_Port(); }
void RobotControl::Close_Com_Port() { d->link.Close_Com_Port(); }
void RobotControl::TCP_Disconnect() { d->server.TCP_Disconnect(); }
void RobotControl::TCP_Listen() { d->server.TCP_Listen(); }
void RobotControl::TCP_Close() { d->server.TCP_Close(); }
QString RobotControl::IsListening() { return latin1(d->server.IsListening()); }
QString RobotControl::TCP_RemoteHost(qint32 usernum) {
  return latin1(d->server.TCP_RemoteHost(usernum));
}
qint16 RobotControl::TCP_Active_Connections() { return d->server.TCP_Active_Connections(); }
qint32 RobotControl::TCP_Port_Value(qint16 idx1) { return d->server.TCP_Port_Value(idx1); }
// Without the tessivo:: prefix this would call itself without end, as the member has the same
// name; the other two compiler window calls need it too.
void RobotControl::ShowCompiler() { tessivo::ShowCompiler(); }
void RobotControl::CloseCompiler() { tessivo::CloseCompiler(); }
// Works on the property store alone; neither the link nor the server is handed over.
void RobotControl::maestro_update_port_settings(const QString& data_str1a) {
  tessivo::maestro_update_port_settings(d->props, bytes(data_str1a));
}
void RobotControl::ShowCompilerModal() { tessivo::ShowCompilerModal(); }
void RobotControl::disconnect_user(qint16 index1, const QString& msg1) {
  d->server.disconnect_user(index1, bytes(msg1));
}

}  // namespace tessivo

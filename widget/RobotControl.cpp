/*
 * Gives a host a small widget that stands for a ControlCore, either made here or lent by the host.
 * Both constructors wire the core the same way: its signals are relayed to the face, the compiler
 * window functions are handed to it, and the thread's debugger is pointed at it. Calls on the face
 * are then forwarded to the core, which holds the settings and ports. The destructor takes back
 * the wiring that would outlast the face.
 */
#include "tessivo/RobotControl.h"

#include <QResizeEvent>

#include "compiler_window/CompilerWindow.h"
#include "compiler_window/WindowRuntime.h"
#include "widget/RobotControlImpl.h"

namespace tessivo {

namespace {

constexpr int kControlSize = 18;  // pixels, whatever size the host gives

// The core's events and property changes, raised again by the face. Direct connections pass
// the by-reference arguments through, so a handler on the face changes what the core sees.
void relay_signals(ControlCore& core, RobotControl& face) {
  // An automatic connection would be queued if the core emitted on another thread, and the emit
  // would return before the handler had run.
  const auto direct = Qt::DirectConnection;
  QObject::connect(&core, &ControlCore::RecMsgProcessed, &face, &RobotControl::RecMsgProcessed, direct);
  QObject::connect(&core, &ControlCore::MsgArrived, &face, &RobotControl::MsgArrived, direct);
  QObject::connect(&core, &ControlCore::Disconnevent, &face, &RobotControl::Disconnevent, direct);
  QObject::connect(&core, &ControlCore::propertyChanged, &face, &RobotControl::propertyChanged, direct);
}

// The face whose core the thread's compiler window runs its debugger against.
thread_local const RobotControl* g_debugger_face = nullptr;

void give_the_window_this_core(const RobotControl& face, ControlCore& core) {
  // The lambda keeps a reference, so it must be replaced before the core goes; the destructor does
  // so if this face is still the latest.
  set_compiler_maestro([&core](const char* member, const QVariantList& args) {
    core.invoke(QString::fromLatin1(member), args);
  });
  // The latest face on a thread wins: after building A, then B, destroying A leaves B's hook
  // alone, and destroying B clears it without giving it back to A.
  g_debugger_face = &face;
}

}  // namespace

RobotControl::RobotControl(QWidget* parent) : QWidget(parent), d(std::make_unique<Impl>()) {
  d->owned = std::make_unique<ControlCore>();
  d->core = d->owned.get();
  relay_signals(*d->core, *this);
  // The tessivo:: prefix matters: inside the class the bare names would find the face's own
  // methods, not the free functions.
  d->core->setCompilerWindowFront({tessivo::ShowCompiler, tessivo::ShowCompilerModal,
                                   tessivo::CloseCompiler});
  give_the_window_this_core(*this, *d->core);
  setFixedSize(kControlSize, kControlSize);
}

// The core must outlive the face, whose destructor still calls it. d->owned stays empty, which is
// how the destructor tells the two cases apart.
RobotControl::RobotControl(ControlCore& core, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Impl>()) {
  d->core = &core;
  relay_signals(core, *this);
  core.setCompilerWindowFront({tessivo::ShowCompiler, tessivo::ShowCompilerModal,
                               tessivo::CloseCompiler});
  give_the_window_this_core(*this, core);
  setFixedSize(kControlSize, kControlSize);
}

RobotControl::~RobotControl() {
  if (g_debugger_face == this) {
    set_compiler_maestro({});
    g_debugger_face = nullptr;
  }
  // A core that outlives its face no longer reaches this library's window through it.
  if (!d->owned) {
    d->core->setCompilerWindowFront({});
    // Cut here because the QObject base would drop the connections only after the RobotControl
    // part is gone. An owned core dies with d, right after this body.
    QObject::disconnect(d->core, nullptr, this, nullptr);
  }
}

ControlCore& RobotControl::core() { return *d->core; }
const ControlCore& RobotControl::core() const { return *d->core; }

quint16 RobotControl::listeningPort() const { return d->core->listeningPort(); }

QSize RobotControl::sizeHint() const { return {kControlSize, kControlSize}; }

void RobotControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Given 40 x 30, this asks for 18 x 18; the event that follows carries that size, so the
  // recursion ends there.
  if (event->size() != QSize(kControlSize, kControlSize)) resize(kControlSize, kControlSize);
}

const std::vector<DispatchMember>& RobotControl::members() { return ControlCore::members(); }
QVariant RobotControl::invoke(int32_t id, const QVariantList& args) { return d->core->invoke(id, args); }
QVariant RobotControl::invoke(const QString& name, const QVariantList& args) {
  return d->core->invoke(name, args);
}

void RobotControl::initProperties() { d->core->initProperties(); }
void RobotControl::readProperties(PropertyBag& bag) { d->core->readProperties(bag); }
void RobotControl::writeProperties(PropertyBag& bag) const { d->core->writeProperties(bag); }

QString RobotControl::deviceTemplate() const { return d->core->deviceTemplate(); }
void RobotControl::setDeviceTemplate(const QString& text) { d->core->setDeviceTemplate(text); }
QString RobotControl::serialDeviceOverride() const { return d->core->serialDeviceOverride(); }
void RobotControl::setSerialDeviceOverride(const QString& path) {
  d->core->setSerialDeviceOverride(path);
}

void RobotControl::Open_Com_Port() { d->core->Open_Com_Port(); }
void RobotControl::Close_Com_Port() { d->core->Close_Com_Port(); }
void RobotControl::TCP_Disconnect() { d->core->TCP_Disconnect(); }
void RobotControl::TCP_Listen() { d->core->TCP_Listen(); }
void RobotControl::TCP_Close() { d->core->TCP_Close(); }
QString RobotControl::IsListening() { return d->core->IsListening(); }
QString RobotControl::TCP_RemoteHost(qint32 usernum) { return d->core->TCP_RemoteHost(usernum); }
qint16 RobotControl::TCP_Active_Connections() { return d->core->TCP_Active_Connections(); }
qint32 RobotControl::TCP_Port_Value(qint16 idx1) { return d->core->TCP_Port_Value(idx1); }
void RobotControl::ShowCompiler() { d->core->ShowCompiler(); }
void RobotControl::CloseCompiler() { d->core->CloseCompiler(); }
void RobotControl::maestro_update_port_settings(const QString& data_str1a) {
  d->core->maestro_update_port_settings(data_str1a);
}
void RobotControl::ShowCompilerModal() { d->core->ShowCompilerModal(); }
void RobotControl::disconnect_user(qint16 index1, const QString& msg1) {
  d->core->disconnect_user(index1, msg1);
}

}  // namespace tessivo

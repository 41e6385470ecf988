// ControlCore: the robot control without a face. It owns the serial link to the Maestro
// controllers, the channel map, the script engine, the TCP server through which remote clients
// log in and send requests, the properties and the dispatch table. It needs Qt Core, Network
// and SerialPort only, so it runs under a QCoreApplication in a service; a window host places
// the widget tessivo::RobotControl, a face over one ControlCore.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivo {

class PropertyBag;

// One member of the control's dispatch interface.
struct DispatchMember {
  enum class Kind { Get, Put, Method, Event };
  std::string name;
  int32_t id;
  Kind kind;
  bool hidden;
  int arguments;  // for a Put: 1; for a Get: 0
};

// What every front-end is held to: the logical channels, their types as ChannelN_Type holds
// them, the range every target is clamped into last, and the Maestro's speed and acceleration
// limits.
inline constexpr int kChannelCount = 24;
inline constexpr int kChannelServo = 0;
inline constexpr int kChannelSwitch = 1;
inline constexpr int kChannelSensor = 2;
inline constexpr int kPulseMinUs = 100;
inline constexpr int kPulseMaxUs = 2400;
inline constexpr int kMaxSpeed = 16383;
inline constexpr int kMaxAcceleration = 255;
// The longest wait between two tries to open a lost serial device again, by default.
inline constexpr int kDefaultSerialRetryMaxMs = 10000;

// The channel type names front-ends show ("servo", "switch", "sensor"; "unknown" for any other
// value of ChannelN_Type).
const char* channelTypeName(int type);

// The timing modes; see ControlCore::timing().
enum class Timing { Compatible, Fast };

// One thing that happened on the robot, told once by the control to every front-end through
// ControlCore::happened, whoever caused it: a TCP client's request, a script, a front-end's call or
// the host.
struct ControlEvent {
  enum class Kind {
    TargetSet,        // [channel] servo's target went out: [value] in us, after every clamp
    SwitchSet,        // [channel] switch output turned on ([value] 1) or off (0)
    PositionRead,     // [channel] servo's position was read: [value] us, -1 without a reply
    SensorRead,       // [channel] sensor was read: [value], -1 without a reply
    DeviceErrors,     // [device]'s error register was read: [value] its bits, -1 without a reply
    DeviceMoving,     // [device]'s moving state was read: [value] 1, 0, or -1 without a reply
    PortOpened,       // the serial port opened (by the host, or again after its loss); [text]
                      // the device
    PortClosed,       // the serial port was closed by the host
    PortLost,         // the serial port's line failed (a write or read failed, the device went
                      // away) and the control closed it; [text] "DEVICE: what failed"
    ClientLoggedIn,   // a TCP client logged in from [text]; [value] clients logged in now
    ClientLoggedOut,  // a logged-in TCP client left ([text] its address); [value] clients now
    ScriptStarted,    // a script started: [text] its file name
    ScriptLine,       // before each statement: [value] its compiled index, [text] its description
    ScriptEnded,      // the script ended: [value] 1 when a stop ended it, 0 when it ran to its end
  };
  // Who caused it.
  enum class Origin { Client, Script, FrontEnd, Host };

  Kind kind = Kind::TargetSet;
  Origin origin = Origin::Host;
  int channel = -1;  // the wire channel 0..23, -1 where none
  int device = -1;   // the Maestro device, -1 where none
  double value = 0;
  QString text;
  // A client's address for Origin::Client, the script's file name for Origin::Script, the
  // front-end's name (and its own sender, e.g. "web 127.0.0.1:40312") for Origin::FrontEnd.
  QString sender;
};

// A refusal of one of the control's members: what() is "member: why", for the program that
// called it; reason() is [why] alone, for a user who never named the member.
class MemberRefusal : public std::runtime_error {
 public:
  MemberRefusal(const char* member, const std::string& why)
      : std::runtime_error(std::string(member) + ": " + why), reason_(why) {}
  const char* reason() const noexcept { return reason_.c_str(); }

 private:
  std::string reason_;
};
// The control refuses a channel operation because the serial port is not open: nothing was sent.
class PortNotOpenError : public MemberRefusal {
 public:
  using MemberRefusal::MemberRefusal;
};
// The control refuses an operation because a script is running; nothing was done.
class ScriptRunningError : public MemberRefusal {
 public:
  using MemberRefusal::MemberRefusal;
};
// What a user reads of [e], an error the control threw: its refusal without the member that
// refused ("channel 4 is a sensor, not a servo"), or the whole text of any other error.
QString refusalReason(const std::exception& e);

// A serial port of a Pololu Maestro (USB vendor 1ffb) as the system shows it. A Maestro has
// two: its command port (its first USB interface), which takes the commands the control sends
// in USB Dual Port mode, and its TTL port, which passes bytes to its TX and RX pins.
struct MaestroPort {
  QString path;     // the name to open: its link in /dev/serial/by-id, else the device itself
  QString device;   // the device node, /dev/ttyACM0
  QString product;  // the board's product text, empty when it gives none
  QString serial;   // the board's serial number, empty when it gives none
  bool command = false;  // the command port; false: the TTL port
};

// Where findMaestroPorts looks: the kernel's tty class folder, the udev links by id and the
// device folder. Tests give folders of their own.
struct SerialDeviceFolders {
  QString tty_class = QStringLiteral("/sys/class/tty");
  QString by_id = QStringLiteral("/dev/serial/by-id");
  QString dev = QStringLiteral("/dev");
};

// The Maestro ports plugged in now, in the order of their device numbers.
std::vector<MaestroPort> findMaestroPorts(const SerialDeviceFolders& folders = {});
// The command port among [ports] when there is exactly one; otherwise empty, and [why] says
// that there is none or lists the ones to choose from.
QString chooseMaestroCommandPort(const std::vector<MaestroPort>& ports, QString& why);
// One port in words: "/dev/serial/by-id/usb-... (/dev/ttyACM0; Pololu Mini Maestro 12-Channel
// USB Servo Controller, serial 00012345)".
QString maestroPortText(const MaestroPort& port);

// A logical channel's settings beyond its port, type and device (the [RobotControl] keys):
// the host keeps them in its own configuration. The defaults change nothing.
struct ChannelOptions {
  QString name;           // empty: none
  int min_us = 0;         // with max_us, a servo channel's own range: a move outside it, from
  int max_us = 0;         // a request, a script or a front-end, is clamped into it first
  int home_us = 0;        // where homeChannels() moves the servo (0: it stays)
  int speed = -1;         // sent when the port opens (-1: not sent); Maestro units, 0 = no limit
  int acceleration = -1;  // likewise (0..255)
};

// How the control takes logins, over its TCP server and any other front-end.
struct LoginPolicy {
  int deadline_ms = 10000;  // a connection without its password by then is closed (0: never)
  int max_failures = 5;     // failed logins from one address within the window...
  int window_s = 60;
  int first_refusal_s = 30;     // ...refuse it this long, twice as long each further time,
  int longest_refusal_s = 600;  // up to this
};

// How a front-end shows and closes the script compiler window, which is a widget and lives
// with the widget library. Any of them may be empty.
struct CompilerWindowFront {
  std::function<void()> show;
  std::function<void()> show_modal;
  std::function<void()> close;
};

// One ControlCore per thread: the control's working state belongs to the thread it is created
// on, and a second core created on a thread where one lives already throws ControlError.
// Everything of a core runs on its thread: its Maestro exchanges and scripts serve that thread's
// events while they wait (see docs/architecture.md for what may run inside them).
// Errors that reach the host (a bad index, a socket-layer error, a failing property bag, a
// bad dispatch call) are thrown as tessivo::ControlError, a std::runtime_error.
class ControlCore : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString TCP_IP READ TCP_IP WRITE setTCP_IP)
  Q_PROPERTY(qint32 Com_Baud READ Com_Baud WRITE setCom_Baud)
  Q_PROPERTY(QString Password READ Password WRITE setPassword)
  Q_PROPERTY(qint16 User_Limit READ User_Limit WRITE setUser_Limit)
  Q_PROPERTY(qint16 Com_Port READ Com_Port WRITE setCom_Port)
  Q_PROPERTY(qint32 TCP_Port READ TCP_Port WRITE setTCP_Port)
  Q_PROPERTY(qint16 Channel_Limit READ Channel_Limit WRITE setChannel_Limit)
  Q_PROPERTY(QString Company READ Company WRITE setCompany)
  Q_PROPERTY(QString TCP_Last_msg_Rec READ TCP_Last_msg_Rec)
  Q_PROPERTY(QString TCP_Last_Msg_Sent READ TCP_Last_Msg_Sent)
  Q_PROPERTY(QString Com_Connected READ Com_Connected WRITE setCom_Connected)
  Q_PROPERTY(bool Rec_Msg_Valid READ Rec_Msg_Valid)
  Q_PROPERTY(qint16 Version READ Version WRITE setVersion)
  Q_PROPERTY(bool Enable_Events READ Enable_Events WRITE setEnable_Events)
  Q_PROPERTY(QString Scriptname1 READ Scriptname1 WRITE setScriptname1)
  Q_PROPERTY(QString Scriptname2 READ Scriptname2 WRITE setScriptname2)
  Q_PROPERTY(QString Scriptname3 READ Scriptname3 WRITE setScriptname3)
  Q_PROPERTY(QString Scriptname4 READ Scriptname4 WRITE setScriptname4)
  Q_PROPERTY(QString Scriptname5 READ Scriptname5 WRITE setScriptname5)
  Q_PROPERTY(QString Scriptname6 READ Scriptname6 WRITE setScriptname6)
  Q_PROPERTY(qint16 NumberOfPortsUpdated READ NumberOfPortsUpdated)
  Q_PROPERTY(qint16 activator READ activator WRITE setactivator)
  Q_PROPERTY(qint16 Channel1_Port READ Channel1_Port WRITE setChannel1_Port)
  Q_PROPERTY(qint16 Channel1_Type READ Channel1_Type WRITE setChannel1_Type)
  Q_PROPERTY(qint16 Channel2_Type READ Channel2_Type WRITE setChannel2_Type)
  Q_PROPERTY(qint16 Channel3_Type READ Channel3_Type WRITE setChannel3_Type)
  Q_PROPERTY(qint16 Channel4_Type READ Channel4_Type WRITE setChannel4_Type)
  Q_PROPERTY(qint16 Channel5_Type READ Channel5_Type WRITE setChannel5_Type)
  Q_PROPERTY(qint16 Channel6_Type READ Channel6_Type WRITE setChannel6_Type)
  Q_PROPERTY(qint16 Channel7_Type READ Channel7_Type WRITE setChannel7_Type)
  Q_PROPERTY(qint16 Channel8_Type READ Channel8_Type WRITE setChannel8_Type)
  Q_PROPERTY(qint16 Channel9_Type READ Channel9_Type WRITE setChannel9_Type)
  Q_PROPERTY(qint16 Channel10_Type READ Channel10_Type WRITE setChannel10_Type)
  Q_PROPERTY(qint16 Channel11_Type READ Channel11_Type WRITE setChannel11_Type)
  Q_PROPERTY(qint16 Channel12_Type READ Channel12_Type WRITE setChannel12_Type)
  Q_PROPERTY(qint16 Channel1_Dev READ Channel1_Dev WRITE setChannel1_Dev)
  Q_PROPERTY(qint16 Channel2_Dev READ Channel2_Dev WRITE setChannel2_Dev)
  Q_PROPERTY(qint16 Channel3_Dev READ Channel3_Dev WRITE setChannel3_Dev)
  Q_PROPERTY(qint16 Channel4_Dev READ Channel4_Dev WRITE setChannel4_Dev)
  Q_PROPERTY(qint16 Channel5_Dev READ Channel5_Dev WRITE setChannel5_Dev)
  Q_PROPERTY(qint16 Channel6_Dev READ Channel6_Dev WRITE setChannel6_Dev)
  Q_PROPERTY(qint16 Channel7_Dev READ Channel7_Dev WRITE setChannel7_Dev)
  Q_PROPERTY(qint16 Channel8_Dev READ Channel8_Dev WRITE setChannel8_Dev)
  Q_PROPERTY(qint16 Channel9_Dev READ Channel9_Dev WRITE setChannel9_Dev)
  Q_PROPERTY(qint16 Channel10_Dev READ Channel10_Dev WRITE setChannel10_Dev)
  Q_PROPERTY(qint16 Channel12_Dev READ Channel12_Dev WRITE setChannel12_Dev)
  Q_PROPERTY(qint16 Channel2_Port READ Channel2_Port WRITE setChannel2_Port)
  Q_PROPERTY(qint16 Channel3_Port READ Channel3_Port WRITE setChannel3_Port)
  Q_PROPERTY(qint16 Channel4_Port READ Channel4_Port WRITE setChannel4_Port)
  Q_PROPERTY(qint16 Channel5_Port READ Channel5_Port WRITE setChannel5_Port)
  Q_PROPERTY(qint16 Channel6_Port READ Channel6_Port WRITE setChannel6_Port)
  Q_PROPERTY(qint16 Channel7_Port READ Channel7_Port WRITE setChannel7_Port)
  Q_PROPERTY(qint16 Channel8_Port READ Channel8_Port WRITE setChannel8_Port)
  Q_PROPERTY(qint16 Channel9_Port READ Channel9_Port WRITE setChannel9_Port)
  Q_PROPERTY(qint16 Channel10_Port READ Channel10_Port WRITE setChannel10_Port)
  Q_PROPERTY(qint16 Channel11_Port READ Channel11_Port WRITE setChannel11_Port)
  Q_PROPERTY(qint16 Channel12_Port READ Channel12_Port WRITE setChannel12_Port)
  Q_PROPERTY(qint16 Channel11_Dev READ Channel11_Dev WRITE setChannel11_Dev)
  Q_PROPERTY(qint16 Channel13_Port READ Channel13_Port WRITE setChannel13_Port)
  Q_PROPERTY(qint16 Channel14_Port READ Channel14_Port WRITE setChannel14_Port)
  Q_PROPERTY(qint16 Channel15_Port READ Channel15_Port WRITE setChannel15_Port)
  Q_PROPERTY(qint16 Channel16_Port READ Channel16_Port WRITE setChannel16_Port)
  Q_PROPERTY(qint16 Channel17_Port READ Channel17_Port WRITE setChannel17_Port)
  Q_PROPERTY(qint16 Channel18_Port READ Channel18_Port WRITE setChannel18_Port)
  Q_PROPERTY(qint16 Channel19_Port READ Channel19_Port WRITE setChannel19_Port)
  Q_PROPERTY(qint16 Channel20_Port READ Channel20_Port WRITE setChannel20_Port)
  Q_PROPERTY(qint16 Channel21_Port READ Channel21_Port WRITE setChannel21_Port)
  Q_PROPERTY(qint16 Channel22_Port READ Channel22_Port WRITE setChannel22_Port)
  Q_PROPERTY(qint16 Channel23_Port READ Channel23_Port WRITE setChannel23_Port)
  Q_PROPERTY(qint16 Channel24_Port READ Channel24_Port WRITE setChannel24_Port)
  Q_PROPERTY(qint16 Channel13_Dev READ Channel13_Dev WRITE setChannel13_Dev)
  Q_PROPERTY(qint16 Channel14_Dev READ Channel14_Dev WRITE setChannel14_Dev)
  Q_PROPERTY(qint16 Channel15_Dev READ Channel15_Dev WRITE setChannel15_Dev)
  Q_PROPERTY(qint16 Channel16_Dev READ Channel16_Dev WRITE setChannel16_Dev)
  Q_PROPERTY(qint16 Channel17_Dev READ Channel17_Dev WRITE setChannel17_Dev)
  Q_PROPERTY(qint16 Channel18_Dev READ Channel18_Dev WRITE setChannel18_Dev)
  Q_PROPERTY(qint16 Channel19_Dev READ Channel19_Dev WRITE setChannel19_Dev)
  Q_PROPERTY(qint16 Channel20_Dev READ Channel20_Dev WRITE setChannel20_Dev)
  Q_PROPERTY(qint16 Channel21_Dev READ Channel21_Dev WRITE setChannel21_Dev)
  Q_PROPERTY(qint16 Channel22_Dev READ Channel22_Dev WRITE setChannel22_Dev)
  Q_PROPERTY(qint16 Channel23_Dev READ Channel23_Dev WRITE setChannel23_Dev)
  Q_PROPERTY(qint16 Channel24_Dev READ Channel24_Dev WRITE setChannel24_Dev)
  Q_PROPERTY(qint16 Channel13_Type READ Channel13_Type WRITE setChannel13_Type)
  Q_PROPERTY(qint16 Channel14_Type READ Channel14_Type WRITE setChannel14_Type)
  Q_PROPERTY(qint16 Channel15_Type READ Channel15_Type WRITE setChannel15_Type)
  Q_PROPERTY(qint16 Channel16_Type READ Channel16_Type WRITE setChannel16_Type)
  Q_PROPERTY(qint16 Channel17_Type READ Channel17_Type WRITE setChannel17_Type)
  Q_PROPERTY(qint16 Channel18_Type READ Channel18_Type WRITE setChannel18_Type)
  Q_PROPERTY(qint16 Channel19_Type READ Channel19_Type WRITE setChannel19_Type)
  Q_PROPERTY(qint16 Channel20_Type READ Channel20_Type WRITE setChannel20_Type)
  Q_PROPERTY(qint16 Channel21_Type READ Channel21_Type WRITE setChannel21_Type)
  Q_PROPERTY(qint16 Channel22_Type READ Channel22_Type WRITE setChannel22_Type)
  Q_PROPERTY(qint16 Channel23_Type READ Channel23_Type WRITE setChannel23_Type)
  Q_PROPERTY(qint16 Channel24_Type READ Channel24_Type WRITE setChannel24_Type)
  // Not one of the stored properties: not in the dispatch table or the property bag.
  Q_PROPERTY(QString timing READ timing WRITE setTiming)

 public:
  struct Impl;  // the control's parts; not part of the public interface

  explicit ControlCore(QObject* parent = nullptr);
  ~ControlCore() override;

  // Properties. Setters store the value, apply its effect and emit propertyChanged.
  QString TCP_IP() const;
  void setTCP_IP(const QString& value);
  qint32 Com_Baud() const;
  void setCom_Baud(qint32 value);
  QString Password() const;
  void setPassword(const QString& value);
  qint16 User_Limit() const;
  void setUser_Limit(qint16 value);
  qint16 Com_Port() const;
  void setCom_Port(qint16 value);
  qint32 TCP_Port() const;
  void setTCP_Port(qint32 value);
  qint16 Channel_Limit() const;
  void setChannel_Limit(qint16 value);
  QString Company() const;
  void setCompany(const QString& value);
  QString TCP_Last_msg_Rec() const;
  QString TCP_Last_Msg_Sent() const;
  QString Com_Connected() const;
  void setCom_Connected(const QString& value);
  bool Rec_Msg_Valid() const;
  qint16 Version() const;
  void setVersion(qint16 value);
  bool Enable_Events() const;
  void setEnable_Events(bool value);
  QString Scriptname1() const;
  void setScriptname1(const QString& value);
  QString Scriptname2() const;
  void setScriptname2(const QString& value);
  QString Scriptname3() const;
  void setScriptname3(const QString& value);
  QString Scriptname4() const;
  void setScriptname4(const QString& value);
  QString Scriptname5() const;
  void setScriptname5(const QString& value);
  QString Scriptname6() const;
  void setScriptname6(const QString& value);
  qint16 NumberOfPortsUpdated() const;
  qint16 activator() const;
  void setactivator(qint16 value);
  qint16 Channel1_Port() const;
  void setChannel1_Port(qint16 value);
  qint16 Channel1_Type() const;
  void setChannel1_Type(qint16 value);
  qint16 Channel2_Type() const;
  void setChannel2_Type(qint16 value);
  qint16 Channel3_Type() const;
  void setChannel3_Type(qint16 value);
  qint16 Channel4_Type() const;
  void setChannel4_Type(qint16 value);
  qint16 Channel5_Type() const;
  void setChannel5_Type(qint16 value);
  qint16 Channel6_Type() const;
  void setChannel6_Type(qint16 value);
  qint16 Channel7_Type() const;
  void setChannel7_Type(qint16 value);
  qint16 Channel8_Type() const;
  void setChannel8_Type(qint16 value);
  qint16 Channel9_Type() const;
  void setChannel9_Type(qint16 value);
  qint16 Channel10_Type() const;
  void setChannel10_Type(qint16 value);
  qint16 Channel11_Type() const;
  void setChannel11_Type(qint16 value);
  qint16 Channel12_Type() const;
  void setChannel12_Type(qint16 value);
  qint16 Channel1_Dev() const;
  void setChannel1_Dev(qint16 value);
  qint16 Channel2_Dev() const;
  void setChannel2_Dev(qint16 value);
  qint16 Channel3_Dev() const;
  void setChannel3_Dev(qint16 value);
  qint16 Channel4_Dev() const;
  void setChannel4_Dev(qint16 value);
  qint16 Channel5_Dev() const;
  void setChannel5_Dev(qint16 value);
  qint16 Channel6_Dev() const;
  void setChannel6_Dev(qint16 value);
  qint16 Channel7_Dev() const;
  void setChannel7_Dev(qint16 value);
  qint16 Channel8_Dev() const;
  void setChannel8_Dev(qint16 value);
  qint16 Channel9_Dev() const;
  void setChannel9_Dev(qint16 value);
  qint16 Channel10_Dev() const;
  void setChannel10_Dev(qint16 value);
  qint16 Channel12_Dev() const;
  void setChannel12_Dev(qint16 value);
  qint16 Channel2_Port() const;
  void setChannel2_Port(qint16 value);
  qint16 Channel3_Port() const;
  void setChannel3_Port(qint16 value);
  qint16 Channel4_Port() const;
  void setChannel4_Port(qint16 value);
  qint16 Channel5_Port() const;
  void setChannel5_Port(qint16 value);
  qint16 Channel6_Port() const;
  void setChannel6_Port(qint16 value);
  qint16 Channel7_Port() const;
  void setChannel7_Port(qint16 value);
  qint16 Channel8_Port() const;
  void setChannel8_Port(qint16 value);
  qint16 Channel9_Port() const;
  void setChannel9_Port(qint16 value);
  qint16 Channel10_Port() const;
  void setChannel10_Port(qint16 value);
  qint16 Channel11_Port() const;
  void setChannel11_Port(qint16 value);
  qint16 Channel12_Port() const;
  void setChannel12_Port(qint16 value);
  qint16 Channel11_Dev() const;
  void setChannel11_Dev(qint16 value);
  qint16 Channel13_Port() const;
  void setChannel13_Port(qint16 value);
  qint16 Channel14_Port() const;
  void setChannel14_Port(qint16 value);
  qint16 Channel15_Port() const;
  void setChannel15_Port(qint16 value);
  qint16 Channel16_Port() const;
  void setChannel16_Port(qint16 value);
  qint16 Channel17_Port() const;
  void setChannel17_Port(qint16 value);
  qint16 Channel18_Port() const;
  void setChannel18_Port(qint16 value);
  qint16 Channel19_Port() const;
  void setChannel19_Port(qint16 value);
  qint16 Channel20_Port() const;
  void setChannel20_Port(qint16 value);
  qint16 Channel21_Port() const;
  void setChannel21_Port(qint16 value);
  qint16 Channel22_Port() const;
  void setChannel22_Port(qint16 value);
  qint16 Channel23_Port() const;
  void setChannel23_Port(qint16 value);
  qint16 Channel24_Port() const;
  void setChannel24_Port(qint16 value);
  qint16 Channel13_Dev() const;
  void setChannel13_Dev(qint16 value);
  qint16 Channel14_Dev() const;
  void setChannel14_Dev(qint16 value);
  qint16 Channel15_Dev() const;
  void setChannel15_Dev(qint16 value);
  qint16 Channel16_Dev() const;
  void setChannel16_Dev(qint16 value);
  qint16 Channel17_Dev() const;
  void setChannel17_Dev(qint16 value);
  qint16 Channel18_Dev() const;
  void setChannel18_Dev(qint16 value);
  qint16 Channel19_Dev() const;
  void setChannel19_Dev(qint16 value);
  qint16 Channel20_Dev() const;
  void setChannel20_Dev(qint16 value);
  qint16 Channel21_Dev() const;
  void setChannel21_Dev(qint16 value);
  qint16 Channel22_Dev() const;
  void setChannel22_Dev(qint16 value);
  qint16 Channel23_Dev() const;
  void setChannel23_Dev(qint16 value);
  qint16 Channel24_Dev() const;
  void setChannel24_Dev(qint16 value);
  qint16 Channel13_Type() const;
  void setChannel13_Type(qint16 value);
  qint16 Channel14_Type() const;
  void setChannel14_Type(qint16 value);
  qint16 Channel15_Type() const;
  void setChannel15_Type(qint16 value);
  qint16 Channel16_Type() const;
  void setChannel16_Type(qint16 value);
  qint16 Channel17_Type() const;
  void setChannel17_Type(qint16 value);
  qint16 Channel18_Type() const;
  void setChannel18_Type(qint16 value);
  qint16 Channel19_Type() const;
  void setChannel19_Type(qint16 value);
  qint16 Channel20_Type() const;
  void setChannel20_Type(qint16 value);
  qint16 Channel21_Type() const;
  void setChannel21_Type(qint16 value);
  qint16 Channel22_Type() const;
  void setChannel22_Type(qint16 value);
  qint16 Channel23_Type() const;
  void setChannel23_Type(qint16 value);
  qint16 Channel24_Type() const;
  void setChannel24_Type(qint16 value);

  // The timing mode: "compatible" (the default: the poll tick and the fixed waits existing
  // clients and robots were built with) or "fast" (requests served as they arrive, Maestro
  // exchanges ended as soon as their reply is in; script delays stay as written). Any other
  // text throws ControlError.
  QString timing() const;
  void setTiming(const QString& mode);
  // The same as a value.
  Timing timingMode() const;
  void setTimingMode(Timing mode);

  // Methods hosts call. ShowCompiler and ShowCompilerModal need a front-end with the window
  // (see setCompilerWindowFront) and throw ControlError without one; CloseCompiler then has
  // nothing to close.
  Q_INVOKABLE void Open_Com_Port();
  Q_INVOKABLE void Close_Com_Port();
  Q_INVOKABLE void TCP_Disconnect();
  Q_INVOKABLE void TCP_Listen();
  Q_INVOKABLE void TCP_Close();
  Q_INVOKABLE QString IsListening();
  Q_INVOKABLE QString TCP_RemoteHost(qint32 usernum);
  Q_INVOKABLE qint16 TCP_Active_Connections();
  Q_INVOKABLE qint32 TCP_Port_Value(qint16 idx1);
  Q_INVOKABLE void ShowCompiler();
  Q_INVOKABLE void CloseCompiler();
  Q_INVOKABLE void maestro_update_port_settings(const QString& data_str1a);
  Q_INVOKABLE void ShowCompilerModal();
  Q_INVOKABLE void disconnect_user(qint16 index1, const QString& msg1);

  // The dispatch interface: every member with its id, kind and hidden flag.
  static const std::vector<DispatchMember>& members();
  // Calls a member by id or by name; both take the same path. A property is read with no
  // argument and written with one. Throws ControlError for an unknown member or a wrong
  // argument count.
  QVariant invoke(int32_t id, const QVariantList& args = {});
  QVariant invoke(const QString& name, const QVariantList& args = {});

  // The host's property bag: initial values for a newly placed control, reading a stored
  // bag, and writing it. Reading and writing throw ControlError naming the failing key.
  void initProperties();
  void readProperties(PropertyBag& bag);
  void writeProperties(PropertyBag& bag) const;

  // The device template that names serial port N ("/dev/ttyACM{N}"; without {N} a full
  // path), and a device that overrides it whatever Com_Port says (empty: none).
  QString deviceTemplate() const;
  void setDeviceTemplate(const QString& text);
  QString serialDeviceOverride() const;
  void setSerialDeviceOverride(const QString& path);
  // The device the serial port was last opened on, or tried on; before any open, the one the
  // next open names (the override, or port Com_Port through the template).
  QString serialDevice() const;

  // The TCP port the server listens on (the one the system chose when TCP_Port is 0), or 0
  // while it is not listening.
  quint16 listeningPort() const;

  // When the serial port's line fails (PortLost: the device went away) the control closes the
  // port and tries to open the same device again, first after 0.5 s, then after twice the
  // wait each time up to this many milliseconds (default kDefaultSerialRetryMaxMs; 0: it does
  // not try). A try that opens it tells PortOpened and sends the channels' speed and
  // acceleration, as Open_Com_Port does. The tries go on until the port is open again or the
  // host calls Close_Com_Port. A negative wait throws ControlError.
  int serialRetryMaxMs() const;
  void setSerialRetryMaxMs(int ms);

  // ---- What front-ends ask of the control ---------------------------------------------------
  // The configured type (kChannelServo, kChannelSwitch, kChannelSensor), Maestro device and
  // Maestro channel of wire channel [channel] (ChannelN_... of channel N-1); ControlError
  // outside 0..23.
  int channelType(int channel) const;
  int channelDevice(int channel) const;
  int channelPort(int channel) const;
  // The state last sent to switch output [channel].
  bool switchOn(int channel) const;
  // Whether the serial port is open (Com_Connected says the same in words); portOpenChanged
  // tells every change, the port's loss included.
  bool portOpen() const;
  // True where a front-end may start a Maestro exchange of its own: the control's thread stands
  // at a quiet point of its event loop (no exchange, no client's request and no other
  // front-end's call under way, also in a dialog's loop run inside one) and no script runs.
  bool quiet() const;
  // A logged-in TCP client's request waits to be served; a front-end lets it go first.
  bool clientRequestWaiting() const;

  // While one lives, what the control does is told (see happened) as caused by the front-end
  // named [sender] ("web 127.0.0.1:40312", "mqtt", "panel"). Scopes nest; the innermost counts.
  class FrontEndCall {
   public:
    FrontEndCall(ControlCore& core, const QString& sender);
    ~FrontEndCall();
    FrontEndCall(const FrontEndCall&) = delete;
    FrontEndCall& operator=(const FrontEndCall&) = delete;

   private:
    ControlCore& core_;
    QString saved_;
    int saved_kind_;
  };

  // Channel-level access and the Maestro's own commands, for front-ends; none of these is in
  // the dispatch table. [channel] is the wire channel 0..23 (the one clients name; property
  // ChannelN_... is channel N-1); [device] a Maestro device number 0..127. Moves and servo
  // positions are in microseconds. A channel or device out of range, a channel of the wrong
  // type or a value out of range throws ControlError. With the port closed nothing is sent and
  // each of them throws PortNotOpenError; while a script runs (outside the script itself) each
  // throws ScriptRunningError. A reading the Maestro does not answer is -1.
  // Moves servo [channel] to [us] (its own range, then 100..2400 us, clamp the target).
  Q_INVOKABLE void moveChannel(int channel, int us);
  // The position of servo [channel] in microseconds (quarter-microsecond steps), or -1.
  Q_INVOKABLE double channelPosition(int channel);
  // The reading of sensor [channel] (0..1023 on an analog input), or -1.
  Q_INVOKABLE int sensorValue(int channel);
  // For a front-end's queue of calls, in fast timing: fetches in one exchange the readings of
  // [channels] (wire channels; the reads channelPosition and sensorValue make, which follow
  // in the same order), so that each of those reads takes its reading without an exchange of
  // its own and still answers and tells as above. Only the leading channels whose read is a
  // Get Position of the first one's device are fetched; the count is returned (0: nothing
  // was, as in compatible timing, with the port closed, while a script runs, or for fewer
  // than two). Nothing throws. forgetReadAhead drops what no read took.
  int readAhead(const std::vector<int>& channels);
  void forgetReadAhead();
  // Turns switch output [channel] on or off.
  Q_INVOKABLE void setSwitch(int channel, bool on);
  // Speed (0.25 us per 10 ms, 0 = no limit, up to 16383) and acceleration (0..255, 0 = no
  // limit) of servo [channel].
  Q_INVOKABLE void setChannelSpeed(int channel, int speed);
  Q_INVOKABLE void setChannelAcceleration(int channel, int acceleration);
  // 1 while a servo of [device] still moves under a speed or acceleration limit, 0 when none
  // does, -1 without a reply.
  Q_INVOKABLE int movingState(int device);
  // The error bits of [device] (see maestroErrorNames), -1 without a reply. Reading clears
  // the device's error register.
  Q_INVOKABLE int maestroErrors(int device);
  // The names of the error bits set in [bits], lowest bit first.
  static QStringList maestroErrorNames(int bits);
  // Sends every servo and output of [device] to the home position the board keeps.
  Q_INVOKABLE void goHome(int device);
  // Moves every servo channel that has a home position in its options there.
  Q_INVOKABLE void homeChannels();
  // The last target the control sent to servo [channel], whoever sent it (a client, a
  // script, a front-end), in us after every clamp: 0 when its pulses were turned off, -1 when
  // none was sent since the core was made. lastPulseTarget: the last one other than 0.
  double lastTarget(int channel) const;
  double lastPulseTarget(int channel) const;
  // Turns the pulses of servo [channel] off: a target of 0, which the Maestro takes as no
  // pulses at all (the servo goes limp and holds nothing). Told as TargetSet with value 0.
  // Checked as moveChannel is.
  Q_INVOKABLE void pulsesOff(int channel);
  // Stops everything the control drives: asks a running script to stop (as stopScript does,
  // a wait inside it ends early) and turns off the pulses of every servo channel (target 0).
  // Never refused: with a script running, or inside a Maestro exchange, the pulses go off
  // as soon as the script has ended and the exchange is over; with the port closed only the
  // script is stopped. Switch outputs and the board's own script stay as they are.
  struct StopAll {
    bool script_stopped = false;  // a running script was asked to stop
    std::vector<int> channels;    // the servo channels whose pulses go off
  };
  StopAll stopAll();
  // Restarts [device]'s on-board script at [subroutine] (0..127) with [parameter] (0..16383).
  Q_INVOKABLE void restartScriptWithParameter(int device, int subroutine, int parameter);
  // The options of [channel]; setting them takes effect for the next move, and their speed
  // and acceleration are sent now if the port is open, and at every open of the port.
  ChannelOptions channelOptions(int channel) const;
  void setChannelOptions(int channel, const ChannelOptions& options);

  // The login rules; see LoginPolicy. Values below their floor (negative times, fewer than
  // one failure) throw ControlError.
  LoginPolicy loginPolicy() const;
  void setLoginPolicy(const LoginPolicy& policy);
  // A password typed by a user of another front-end, from [source] (its peer address): true
  // when it is the control's password (case-insensitive, compared in constant time) and
  // [source] is not refused; a failure counts against [source] exactly as over TCP.
  bool checkLogin(const QString& password, const QString& source);
  // A failed login from [source] that another front-end saw without a password being tried (a
  // connection that waited out its login deadline, or was pushed out before its login): it
  // counts against [source] as a wrong password does.
  void countLoginFailure(const QString& source);
  // Whether logins from [source] are refused now, after repeated failures through any
  // front-end; a front-end refuses such a source's connections before they cost anything.
  bool loginRefused(const QString& source);

  // Installs how the compiler window is shown and closed; an empty front removes it.
  void setCompilerWindowFront(CompilerWindowFront front);

  // ---- Scripts, for front-ends ----------------------------------------------------------------
  // The control's own scripts as a front-end other than the TCP server and the compiler window
  // works with them (library code in control/ScriptAccess.cpp). A script name names a file
  // directly in the working folder and ends in ".ext" (any letter case); it is not empty, at
  // most 255 bytes, holds no '/', no "..", no control character and does not start with '.'.
  // Any other name throws ControlError, and so does a name that is a symbolic link. Texts are
  // Latin-1, as the engine reads them.

  // A problem the compiler met in a script, beside the listing line that shows it: an error
  // (the statement is not compiled, or the compile fails) or a warning (it is compiled, but not
  // as written, e.g. a value clamped).
  struct ScriptDiagnostic {
    int line = 0;          // 1-based line of the file (CR LF, LF or CR end a line)
    int column = 0;        // 1-based character of the line
    int end_column = 0;    // one past the last character it concerns
    bool error = true;     // false: a warning
    QString reason;        // one line in plain words
    QString text;          // the line as written
    int related_line = 0;  // for a label problem the label's line; 0 when there is none
  };
  // How a compile went.
  struct ScriptCompile {
    bool compiled = false;  // at least two statements kept, the last one E, every label found
    int lines = 0;          // source lines loaded
    int statements = 0;     // statements kept
    QString listing;        // exactly as the compiler writes it, every line ended by CR LF
    QList<ScriptDiagnostic> diagnostics;  // in the order of the file
  };
  // How a run ended: ran to its end, stopped before it, did not compile (nothing ran), or
  // refused because a script was running already (that one goes on).
  enum class ScriptOutcome { Finished, Stopped, NotCompiled, Refused };

  // The folder scripts and the sensor log live in.
  QString workingFolder() const;
  // The script files in the working folder, sorted by name; links are left out.
  QStringList scriptFiles() const;
  // A script file larger than any script can be (kMaxScriptFileBytes in script/ScriptLoader.h:
  // 2000 lines of at most 32767 characters and their CR LF) is refused by every call below that
  // reads one, before it is read: ControlError "<member>: <name>: <size> bytes, more than a
  // script can be (...)".
  //
  // The text of script [name], byte for byte. ControlError when it cannot be read.
  QString scriptText(const QString& name) const;
  // Writes [text] as script [name], byte for byte (created or replaced as a whole: written
  // beside it and renamed over it). ControlError for a character outside Latin-1 or a file that
  // cannot be written, with the system's reason ("No space left on device", "Permission
  // denied") and, when there was a file, that it is unchanged.
  void saveScript(const QString& name, const QString& text);
  // Loads and compiles script [name] for the device of channel 0 (as a run would), replacing
  // the compiled program. ControlError while a script runs or when the file cannot be read.
  ScriptCompile compileScript(const QString& name);
  // Compiles and runs script [name] (or slot [slot] 0..5, the file Scriptname1..6 names, read
  // and compiled as a client's run request does) to its end, starting on the device of
  // channel 0. The run happens inside this call and serves the thread's events before every
  // statement, as every script run does. ControlError for a file that is not there or is too
  // large (a slot: one outside 0..5 or naming no file; a slot's file that is missing just does
  // not compile, as for a client's request).
  ScriptOutcome runScriptFile(const QString& name);
  ScriptOutcome runScriptSlot(int slot);
  // Asks a running script to stop before its next statement (a wait inside it ends early);
  // false when none runs.
  bool stopScript();
  bool scriptRunning() const;
  // Adds a check made every few milliseconds while a script waits in a D (or a B line's delay),
  // beside the look at the TCP clients' text: when one returns true the script is asked to stop.
  // The wait serves the thread's events between its checks (new connections log in, whole
  // requests are read and stops carried out as they come); a check looks, without reading, at
  // what has arrived since. Each front-end adds its own; the number returned takes it away again.
  int addScriptWaitWatch(std::function<bool()> watch);
  void removeScriptWaitWatch(int id);

 signals:
  // A run through runScriptFile or runScriptSlot started script [name] (the slot's file name for
  // a slot); before each statement, its compiled index [line] and description [text], as
  // `tessivo-script run` prints them; the run ended, [stopped] when a stop ended it.
  void scriptStarted(const QString& name);
  void scriptLine(int line, const QString& text);
  void scriptEnded(bool stopped);
  // ---- end of: Scripts, for front-ends --------------------------------------------------------

 signals:
  // What happened on the robot, whoever caused it (see ControlEvent); emitted on the control's
  // thread, usable with a queued connection from another.
  void happened(const tessivo::ControlEvent& event);
  // The serial port opened (true) or closed (false), by the host or by itself.
  void portOpenChanged(bool open);

 signals:
  // The legacy events, with arguments a handler may change.
  // Connect with Qt::DirectConnection: a handler's changes to the arguments reach the control.
  void RecMsgProcessed(bool& statuscmd, QString& msgdata1);
  void MsgArrived(QString& alldata);
  void Disconnevent(QString& alldata);
  // A setter changed the property stored under [key] in the bag.
  void propertyChanged(const QString& key);

 private:
  std::unique_ptr<Impl> d;
  friend struct Impl;
};

}  // namespace tessivo

Q_DECLARE_METATYPE(tessivo::ControlEvent)

// RobotControl: the robot control a Qt host places on one of its windows. It owns the serial
// link to the Maestro controllers, the channel map, the script engine and the TCP server
// through which remote clients log in and send requests. It is the widget face of a
// tessivo::ControlCore (its own, or one the host made), and adds the script compiler and
// debugger window.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tessivo/ControlCore.h>

namespace tessivo {

// Errors that reach the host (a bad index, a socket-layer error, a failing property bag, a
// bad dispatch call) are thrown as tessivo::ControlError, a std::runtime_error.
class RobotControl : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString TCP_IP READ TCP_IP WRITE setTCP_IP)
  Q_PROPERTY(qint32 Com_Baud READ Com_Baud WRITE setCom_Baud)
  // Not DESIGNABLE: a form must never hold the password in the clear.
  Q_PROPERTY(QString Password READ Password WRITE setPassword DESIGNABLE false)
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

  // A control with a core of its own.
  explicit RobotControl(QWidget* parent = nullptr);
  // The face of [core], which the host owns and which must outlive the face.
  explicit RobotControl(ControlCore& core, QWidget* parent = nullptr);
  ~RobotControl() override;

  // The core behind this face.
  ControlCore& core();
  const ControlCore& core() const;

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

  // Methods hosts call.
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

  // The TCP port the server listens on (the one the system chose when TCP_Port is 0), or 0
  // while it is not listening.
  quint16 listeningPort() const;

  QSize sizeHint() const override;

 signals:
  // Connect with Qt::DirectConnection: a handler's changes to the arguments reach the control.
  void RecMsgProcessed(bool& statuscmd, QString& msgdata1);
  void MsgArrived(QString& alldata);
  void Disconnevent(QString& alldata);
  // A setter changed the property stored under [key] in the bag.
  void propertyChanged(const QString& key);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::unique_ptr<Impl> d;
  friend struct Impl;
};

}  // namespace tessivo

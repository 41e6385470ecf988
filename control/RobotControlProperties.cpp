// The property members of RobotControl, one getter and setter per property.
#include "control/RobotControlImpl.h"

namespace tessivo {

namespace {
// Serves the read side of the string properties; setters go the other way through bytes(). The
// parameter hides that function inside this body, so the reverse conversion cannot be called here
// by its plain name.
QString text(const std::string& bytes) { return latin1(bytes); }
}  // namespace

// Shows the pattern for most getters below: the value is copied out of props.fields and nothing is
// changed, so reading a property has no side effects.
QString RobotControl::TCP_IP() const { return text(d->props.fields.TCP_IP); }
// Writes go through a set_ method of props and not straight into fields. The on_changed hook that
// Impl ties to propertyChanged belongs to props, so an assignment to fields here would bypass that
// object and whatever its setter does.
void RobotControl::setTCP_IP(const QString& value) { d->props.set_TCP_IP(bytes(value)); }
// Needs 32 bits because common rates do not fit a qint16: 115200 is far above its maximum of
// 32767.
qint32 RobotControl::Com_Baud() const { return d->props.fields.Com_Baud; }
// Handed on as it comes, with no range check in this layer, so a rule about valid rates belongs in
// props. The link is not called from here either.
void RobotControl::setCom_Baud(qint32 value) { d->props.set_Com_Baud(value); }
QString RobotControl::Password() const { return text(d->props.fields.Password); }
void RobotControl::setPassword(const QString& value) { d->props.set_Password(bytes(value)); }
qint16 RobotControl::User_Limit() const { return d->props.fields.User_Limit; }
// The type is signed, so a negative limit can be passed in and reaches props unchanged.
void RobotControl::setUser_Limit(qint16 value) { d->props.set_User_Limit(value); }
qint16 RobotControl::Com_Port() const { return d->props.fields.Com_Port; }
// Stores the number only. The device template and the device override are separate settings, kept
// by the link and set through setDeviceTemplate and setSerialDeviceOverride.
void RobotControl::setCom_Port(qint16 value) { d->props.set_Com_Port(value); }
// Returns the stored setting, whereas listeningPort() asks the server. The 32-bit type matters,
// since port numbers go up to 65535; squeezed into a qint16, port 50000 would come out as -15536.
qint32 RobotControl::TCP_Port() const { return d->props.fields.TCP_Port; }
// Calls neither TCP_Close nor TCP_Listen itself; a host that wants to control when the server
// listens uses those members.
void RobotControl::setTCP_Port(qint32 value) { d->props.set_TCP_Port(value); }
// The channel properties below do not consult this limit: a host can read and write channel 24
// whatever value is stored here.
qint16 RobotControl::Channel_Limit() const { return d->props.fields.Channel_Limit; }
void RobotControl::setChannel_Limit(qint16 value) { d->props.set_Channel_Limit(value); }
// Goes through a method of props, unlike its neighbours that read fields, so keep the call when
// bringing these getters into one shape. Version does the same.
QString RobotControl::Company() const { return text(d->props.Company()); }
void RobotControl::setCompany(const QString& value) { d->props.set_Company(bytes(value)); }
// This and the next property have getters but no setters here, so a host can read the last
// messages but not replace them through this interface.
QString RobotControl::TCP_Last_msg_Rec() const { return text(d->props.fields.TCP_Last_msg_Rec); }
QString RobotControl::TCP_Last_Msg_Sent() const { return text(d->props.fields.TCP_Last_Msg_Sent); }
// The state is text and not a bool, so callers have to compare strings; a non-empty value alone
// does not say which state it is.
QString RobotControl::Com_Connected() const { return text(d->props.fields.Com_Connected); }
// Passes the text to props and does not touch the link. Opening and closing the port are done by
// Open_Com_Port and Close_Com_Port.
void RobotControl::setCom_Connected(const QString& value) {
  d->props.set_Com_Connected(bytes(value));
}
// Read-only for the host, like the last-message texts above.
bool RobotControl::Rec_Msg_Valid() const { return d->props.fields.Rec_Msg_Valid; }
qint16 RobotControl::Version() const { return d->props.Version(); }
void RobotControl::setVersion(qint16 value) { d->props.set_Version(value); }
// The raise_ methods in Impl emit their signals without looking at this flag, so code that is
// meant to respect it has to test it before calling them.
bool RobotControl::Enable_Events() const { return d->props.fields.Enable_Events; }
void RobotControl::setEnable_Events(bool value) { d->props.set_Enable_Events(value); }
// Three numberings meet here: property Scriptname1 is entry 0 of the array and slot 0 for
// compiler_trigger. In general, property n is entry n-1 and slot n-1.
QString RobotControl::Scriptname1() const { return text(d->props.fields.Scriptname[0]); }
void RobotControl::setScriptname1(const QString& value) {
  // The setter of props takes the property number, 1, and not the array index 0 used by the getter
  // above. Mixing the two would store the name under a neighbouring slot.
  d->props.set_Scriptname(1, bytes(value));
}
QString RobotControl::Scriptname2() const { return text(d->props.fields.Scriptname[1]); }
// Storing a name neither loads nor compiles anything here. compiler_trigger looks the name up when
// it is called, so a new name counts from the next trigger.
void RobotControl::setScriptname2(const QString& value) {
  d->props.set_Scriptname(2, bytes(value));
}
QString RobotControl::Scriptname3() const { return text(d->props.fields.Scriptname[2]); }
void RobotControl::setScriptname3(const QString& value) {
  d->props.set_Scriptname(3, bytes(value));
}
// Traced through: the host sets Scriptname4, props gets number 4, this getter reads entry 3, and a
// trigger for slot 3 opens that file.
QString RobotControl::Scriptname4() const { return text(d->props.fields.Scriptname[3]); }
void RobotControl::setScriptname4(const QString& value) {
  d->props.set_Scriptname(4, bytes(value));
}
QString RobotControl::Scriptname5() const { return text(d->props.fields.Scriptname[4]); }
void RobotControl::setScriptname5(const QString& value) {
  d->props.set_Scriptname(5, bytes(value));
}
// Entry 5 belongs to slot 5, the highest one the client library asks for. A seventh name would
// need a longer array and its own getter and setter, but the range test in compiler_trigger
// follows the array's size by itself.
QString RobotControl::Scriptname6() const { return text(d->props.fields.Scriptname[5]); }
void RobotControl::setScriptname6(const QString& value) {
  d->props.set_Scriptname(6, bytes(value));
}
// Has no setter here, so the host can only read this count.
qint16 RobotControl::NumberOfPortsUpdated() const { return d->props.fields.NumberOfPortsUpdated; }
qint16 RobotControl::activator() const { return d->props.fields.activator; }
// The lower-case letter after set follows the property's own spelling; a rename has to change the
// class declaration as well.
void RobotControl::setactivator(qint16 value) { d->props.set_activator(value); }
// Each channel is spread over three parallel arrays, Channel_Port, Channel_Type and Channel_Dev,
// and channel n uses entry n-1 in all three. The definitions below are not in plain channel order,
// so search by name before adding or moving one.
qint16 RobotControl::Channel1_Port() const { return d->props.fields.Channel_Port[0]; }
// As with the script names, props counts channels from 1 while the getters index from 0. If the
// two numbers in a pair do not differ by exactly one, a host that writes one channel reads back
// another.
void RobotControl::setChannel1_Port(qint16 value) { d->props.set_Channel_Port(1, value); }
qint16 RobotControl::Channel1_Type() const { return d->props.fields.Channel_Type[0]; }
// The type number is forwarded without a check, and the channel's port and device are left alone,
// so a host that changes all three makes three separate calls.
void RobotControl::setChannel1_Type(qint16 value) { d->props.set_Channel_Type(1, value); }
qint16 RobotControl::Channel2_Type() const { return d->props.fields.Channel_Type[1]; }
void RobotControl::setChannel2_Type(qint16 value) { d->props.set_Channel_Type(2, value); }
qint16 RobotControl::Channel3_Type() const { return d->props.fields.Channel_Type[2]; }
void RobotControl::setChannel3_Type(qint16 value) { d->props.set_Channel_Type(3, value); }
qint16 RobotControl::Channel4_Type() const { return d->props.fields.Channel_Type[3]; }
void RobotControl::setChannel4_Type(qint16 value) { d->props.set_Channel_Type(4, value); }
qint16 RobotControl::Channel5_Type() const { return d->props.fields.Channel_Type[4]; }
void RobotControl::setChannel5_Type(qint16 value) { d->props.set_Channel_Type(5, value); }
qint16 RobotControl::Channel6_Type() const { return d->props.fields.Channel_Type[5]; }
void RobotControl::setChannel6_Type(qint16 value) { d->props.set_Channel_Type(6, value); }
// Worked example of the offset: setting channel 7 calls props with 7, and this getter then looks
// at entry 6.
qint16 RobotControl::Channel7_Type() const { return d->props.fields.Channel_Type[6]; }
void RobotControl::setChannel7_Type(qint16 value) { d->props.set_Channel_Type(7, value); }
qint16 RobotControl::Channel8_Type() const { return d->props.fields.Channel_Type[7]; }
void RobotControl::setChannel8_Type(qint16 value) { d->props.set_Channel_Type(8, value); }
qint16 RobotControl::Channel9_Type() const { return d->props.fields.Channel_Type[8]; }
void RobotControl::setChannel9_Type(qint16 value) { d->props.set_Channel_Type(9, value); }
qint16 RobotControl::Channel10_Type() const { return d->props.fields.Channel_Type[9]; }
void RobotControl::setChannel10_Type(qint16 value) { d->props.set_Channel_Type(10, value); }
qint16 RobotControl::Channel11_Type() const { return d->props.fields.Channel_Type[10]; }
void RobotControl::setChannel11_Type(qint16 value) { d->props.set_Channel_Type(11, value); }
// The Type run stops at channel 12 for now; channels 13 to 24 follow in the last block.
qint16 RobotControl::Channel12_Type() const { return d->props.fields.Channel_Type[11]; }
void RobotControl::setChannel12_Type(qint16 value) { d->props.set_Channel_Type(12, value); }
// The Dev run covers channels 1 to 10 and then 12; channel 11 comes later, after Channel12_Port.
qint16 RobotControl::Channel1_Dev() const { return d->props.fields.Channel_Dev[0]; }
void RobotControl::setChannel1_Dev(qint16 value) { d->props.set_Channel_Dev(1, value); }
qint16 RobotControl::Channel2_Dev() const { return d->props.fields.Channel_Dev[1]; }
void RobotControl::setChannel2_Dev(qint16 value) { d->props.set_Channel_Dev(2, value); }
qint16 RobotControl::Channel3_Dev() const { return d->props.fields.Channel_Dev[2]; }
void RobotControl::setChannel3_Dev(qint16 value) { d->props.set_Channel_Dev(3, value); }
qint16 RobotControl::Channel4_Dev() const { return d->props.fields.Channel_Dev[3]; }
void RobotControl::setChannel4_Dev(qint16 value) { d->props.set_Channel_Dev(4, value); }
qint16 RobotControl::Channel5_Dev() const { return d->props.fields.Channel_Dev[4]; }
void RobotControl::setChannel5_Dev(qint16 value) { d->props.set_Channel_Dev(5, value); }
qint16 RobotControl::Channel6_Dev() const { return d->props.fields.Channel_Dev[5]; }
void RobotControl::setChannel6_Dev(qint16 value) { d->props.set_Channel_Dev(6, value); }
qint16 RobotControl::Channel7_Dev() const { return d->props.fields.Channel_Dev[6]; }
void RobotControl::setChannel7_Dev(qint16 value) { d->props.set_Channel_Dev(7, value); }
qint16 RobotControl::Channel8_Dev() const { return d->props.fields.Channel_Dev[7]; }
void RobotControl::setChannel8_Dev(qint16 value) { d->props.set_Channel_Dev(8, value); }
qint16 RobotControl::Channel9_Dev() const { return d->props.fields.Channel_Dev[8]; }
void RobotControl::setChannel9_Dev(qint16 value) { d->props.set_Channel_Dev(9, value); }
qint16 RobotControl::Channel10_Dev() const { return d->props.fields.Channel_Dev[9]; }
void RobotControl::setChannel10_Dev(qint16 value) { d->props.set_Channel_Dev(10, value); }
// The index steps from 9 to 11 because channel 11 is defined further down. Renumbering this to 10
// to close the gap would make it return channel 11's device.
qint16 RobotControl::Channel12_Dev() const { return d->props.fields.Channel_Dev[11]; }
void RobotControl::setChannel12_Dev(qint16 value) { d->props.set_Channel_Dev(12, value); }
// Continues the Port run that began with channel 1 ahead of the Type block, so entry 1 is the
// right start here.
qint16 RobotControl::Channel2_Port() const { return d->props.fields.Channel_Port[1]; }
void RobotControl::setChannel2_Port(qint16 value) { d->props.set_Channel_Port(2, value); }
qint16 RobotControl::Channel3_Port() const { return d->props.fields.Channel_Port[2]; }
void RobotControl::setChannel3_Port(qint16 value) { d->props.set_Channel_Port(3, value); }
qint16 RobotControl::Channel4_Port() const { return d->props.fields.Channel_Port[3]; }
void RobotControl::setChannel4_Port(qint16 value) { d->props.set_Channel_Port(4, value); }
qint16 RobotControl::Channel5_Port() const { return d->props.fields.Channel_Port[4]; }
void RobotControl::setChannel5_Port(qint16 value) { d->props.set_Channel_Port(5, value); }
qint16 RobotControl::Channel6_Port() const { return d->props.fields.Channel_Port[5]; }
void RobotControl::setChannel6_Port(qint16 value) { d->props.set_Channel_Port(6, value); }
qint16 RobotControl::Channel7_Port() const { return d->props.fields.Channel_Port[6]; }
void RobotControl::setChannel7_Port(qint16 value) { d->props.set_Channel_Port(7, value); }
qint16 RobotControl::Channel8_Port() const { return d->props.fields.Channel_Port[7]; }
void RobotControl::setChannel8_Port(qint16 value) { d->props.set_Channel_Port(8, value); }
qint16 RobotControl::Channel9_Port() const { return d->props.fields.Channel_Port[8]; }
void RobotControl::setChannel9_Port(qint16 value) { d->props.set_Channel_Port(9, value); }
qint16 RobotControl::Channel10_Port() const { return d->props.fields.Channel_Port[9]; }
void RobotControl::setChannel10_Port(qint16 value) { d->props.set_Channel_Port(10, value); }
qint16 RobotControl::Channel11_Port() const { return d->props.fields.Channel_Port[10]; }
void RobotControl::setChannel11_Port(qint16 value) { d->props.set_Channel_Port(11, value); }
// Entry 11 ends the first dozen of ports; the following dozen goes on in the same array at entry
// 12.
qint16 RobotControl::Channel12_Port() const { return d->props.fields.Channel_Port[11]; }
void RobotControl::setChannel12_Port(qint16 value) { d->props.set_Channel_Port(12, value); }
// Fills the gap left in the Dev run above: entry 10 lies between channel 10 at entry 9 and channel
// 12 at entry 11.
qint16 RobotControl::Channel11_Dev() const { return d->props.fields.Channel_Dev[10]; }
void RobotControl::setChannel11_Dev(qint16 value) { d->props.set_Channel_Dev(11, value); }
// The second dozen of channels starts here, this time in whole blocks of Port, Dev and Type. It
// uses the same arrays as the first, so the indexes carry on from 12 and do not restart at 0.
qint16 RobotControl::Channel13_Port() const { return d->props.fields.Channel_Port[12]; }
void RobotControl::setChannel13_Port(qint16 value) { d->props.set_Channel_Port(13, value); }
qint16 RobotControl::Channel14_Port() const { return d->props.fields.Channel_Port[13]; }
void RobotControl::setChannel14_Port(qint16 value) { d->props.set_Channel_Port(14, value); }
qint16 RobotControl::Channel15_Port() const { return d->props.fields.Channel_Port[14]; }
void RobotControl::setChannel15_Port(qint16 value) { d->props.set_Channel_Port(15, value); }
qint16 RobotControl::Channel16_Port() const { return d->props.fields.Channel_Port[15]; }
void RobotControl::setChannel16_Port(qint16 value) { d->props.set_Channel_Port(16, value); }
qint16 RobotControl::Channel17_Port() const { return d->props.fields.Channel_Port[16]; }
void RobotControl::setChannel17_Port(qint16 value) { d->props.set_Channel_Port(17, value); }
qint16 RobotControl::Channel18_Port() const { return d->props.fields.Channel_Port[17]; }
void RobotControl::setChannel18_Port(qint16 value) { d->props.set_Channel_Port(18, value); }
// Channel 19 shows that the offset also holds in this half: entry 18 is read, and number 19 is
// written.
qint16 RobotControl::Channel19_Port() const { return d->props.fields.Channel_Port[18]; }
void RobotControl::setChannel19_Port(qint16 value) { d->props.set_Channel_Port(19, value); }
qint16 RobotControl::Channel20_Port() const { return d->props.fields.Channel_Port[19]; }
void RobotControl::setChannel20_Port(qint16 value) { d->props.set_Channel_Port(20, value); }
qint16 RobotControl::Channel21_Port() const { return d->props.fields.Channel_Port[20]; }
void RobotControl::setChannel21_Port(qint16 value) { d->props.set_Channel_Port(21, value); }
qint16 RobotControl::Channel22_Port() const { return d->props.fields.Channel_Port[21]; }
void RobotControl::setChannel22_Port(qint16 value) { d->props.set_Channel_Port(22, value); }
qint16 RobotControl::Channel23_Port() const { return d->props.fields.Channel_Port[22]; }
void RobotControl::setChannel23_Port(qint16 value) { d->props.set_Channel_Port(23, value); }
// The highest port entry is 23, so the array must hold at least 24 entries. The index is written
// into the getter with no size test around it, so shrinking the array would make this read run
// past its end.
qint16 RobotControl::Channel24_Port() const { return d->props.fields.Channel_Port[23]; }
void RobotControl::setChannel24_Port(qint16 value) { d->props.set_Channel_Port(24, value); }
// The device block of the second dozen runs without a gap, from entry 12 up to entry 23.
qint16 RobotControl::Channel13_Dev() const { return d->props.fields.Channel_Dev[12]; }
void RobotControl::setChannel13_Dev(qint16 value) { d->props.set_Channel_Dev(13, value); }
qint16 RobotControl::Channel14_Dev() const { return d->props.fields.Channel_Dev[13]; }
void RobotControl::setChannel14_Dev(qint16 value) { d->props.set_Channel_Dev(14, value); }
qint16 RobotControl::Channel15_Dev() const { return d->props.fields.Channel_Dev[14]; }
void RobotControl::setChannel15_Dev(qint16 value) { d->props.set_Channel_Dev(15, value); }
qint16 RobotControl::Channel16_Dev() const { return d->props.fields.Channel_Dev[15]; }
void RobotControl::setChannel16_Dev(qint16 value) { d->props.set_Channel_Dev(16, value); }
qint16 RobotControl::Channel17_Dev() const { return d->props.fields.Channel_Dev[16]; }
void RobotControl::setChannel17_Dev(qint16 value) { d->props.set_Channel_Dev(17, value); }
qint16 RobotControl::Channel18_Dev() const { return d->props.fields.Channel_Dev[17]; }
void RobotControl::setChannel18_Dev(qint16 value) { d->props.set_Channel_Dev(18, value); }
// A getter copied from a neighbour still compiles with the wrong index, as all entries share one
// type. Check the name against the index: 19 goes with 18.
qint16 RobotControl::Channel19_Dev() const { return d->props.fields.Channel_Dev[18]; }
void RobotControl::setChannel19_Dev(qint16 value) { d->props.set_Channel_Dev(19, value); }
qint16 RobotControl::Channel20_Dev() const { return d->props.fields.Channel_Dev[19]; }
void RobotControl::setChannel20_Dev(qint16 value) { d->props.set_Channel_Dev(20, value); }
qint16 RobotControl::Channel21_Dev() const { return d->props.fields.Channel_Dev[20]; }
void RobotControl::setChannel21_Dev(qint16 value) { d->props.set_Channel_Dev(21, value); }
qint16 RobotControl::Channel22_Dev() const { return d->props.fields.Channel_Dev[21]; }
void RobotControl::setChannel22_Dev(qint16 value) { d->props.set_Channel_Dev(22, value); }
qint16 RobotControl::Channel23_Dev() const { return d->props.fields.Channel_Dev[22]; }
void RobotControl::setChannel23_Dev(qint16 value) { d->props.set_Channel_Dev(23, value); }
// The device array needs the same minimum of 24 entries as the ports, since the three arrays
// describe the same channels.
qint16 RobotControl::Channel24_Dev() const { return d->props.fields.Channel_Dev[23]; }
void RobotControl::setChannel24_Dev(qint16 value) { d->props.set_Channel_Dev(24, value); }
// Picks up the Type run that paused at channel 12, again at entry 12 of the same array.
qint16 RobotControl::Channel13_Type() const { return d->props.fields.Channel_Type[12]; }
void RobotControl::setChannel13_Type(qint16 value) { d->props.set_Channel_Type(13, value); }
qint16 RobotControl::Channel14_Type() const { return d->props.fields.Channel_Type[13]; }
void RobotControl::setChannel14_Type(qint16 value) { d->props.set_Channel_Type(14, value); }
qint16 RobotControl::Channel15_Type() const { return d->props.fields.Channel_Type[14]; }
void RobotControl::setChannel15_Type(qint16 value) { d->props.set_Channel_Type(15, value); }
qint16 RobotControl::Channel16_Type() const { return d->props.fields.Channel_Type[15]; }
void RobotControl::setChannel16_Type(qint16 value) { d->props.set_Channel_Type(16, value); }
qint16 RobotControl::Channel17_Type() const { return d->props.fields.Channel_Type[16]; }
void RobotControl::setChannel17_Type(qint16 value) { d->props.set_Channel_Type(17, value); }
// Here too the getter and setter numbers differ by one: 17 is read and 18 is written.
qint16 RobotControl::Channel18_Type() const { return d->props.fields.Channel_Type[17]; }
void RobotControl::setChannel18_Type(qint16 value) { d->props.set_Channel_Type(18, value); }
qint16 RobotControl::Channel19_Type() const { return d->props.fields.Channel_Type[18]; }
void RobotControl::setChannel19_Type(qint16 value) { d->props.set_Channel_Type(19, value); }
qint16 RobotControl::Channel20_Type() const { return d->props.fields.Channel_Type[19]; }
void RobotControl::setChannel20_Type(qint16 value) { d->props.set_Channel_Type(20, value); }
qint16 RobotControl::Channel21_Type() const { return d->props.fields.Channel_Type[20]; }
void RobotControl::setChannel21_Type(qint16 value) { d->props.set_Channel_Type(21, value); }
qint16 RobotControl::Channel22_Type() const { return d->props.fields.Channel_Type[21]; }
void RobotControl::setChannel22_Type(qint16 value) { d->props.set_Channel_Type(22, value); }
qint16 RobotControl::Channel23_Type() const { return d->props.fields.Channel_Type[22]; }
void RobotControl::setChannel23_Type(qint16 value) { d->props.set_Channel_Type(23, value); }
// Last channel of the last array. Going beyond 24 would take a longer array for each of Port, Type
// and Dev, plus a getter and setter pair for each.
qint16 RobotControl::Channel24_Type() const { return d->props.fields.Channel_Type[23]; }
// 24 is the largest channel number this file passes to props, so its channel setters have to
// accept 1 to 24, both ends included.
void RobotControl::setChannel24_Type(qint16 value) { d->props.set_Channel_Type(24, value); }

}  // namespace tessivo

// The property members of ControlCore, one getter and setter per property.
#include "base/ControlError.h"
#include "control/ControlCoreImpl.h"

namespace tessivo {

namespace {
// Stored strings are std::string and properties are QString, so string getters come through here
// and string setters go the other way through bytes(). The parameter is also named bytes, which
// hides that function, but only inside this body. The unnamed namespace keeps the name local to
// this source file, so a different text() elsewhere in the program does not clash with it.
QString text(const std::string& bytes) { return latin1(bytes); }
}  // namespace

// This pair sets the pattern for most properties below. The getter reads the value straight from
// props.fields, while the setter hands it to a set_ member of props and never assigns the field
// itself. Keep that split when adding a property: writing to fields from here would skip whatever
// the set_ member does besides storing the value.
QString ControlCore::TCP_IP() const { return text(d->props.fields.TCP_IP); }
void ControlCore::setTCP_IP(const QString& value) { d->props.set_TCP_IP(bytes(value)); }
// Numbers need no conversion in either direction, so the property type, the setter's parameter and
// the value handed to props stay the same width. Com_Baud is 32 bits wide because common serial
// rates such as 115200 do not fit in 16 signed bits, which end at 32767.
qint32 ControlCore::Com_Baud() const { return d->props.fields.Com_Baud; }
void ControlCore::setCom_Baud(qint32 value) { d->props.set_Com_Baud(value); }
QString ControlCore::Password() const { return text(d->props.fields.Password); }
void ControlCore::setPassword(const QString& value) { d->props.set_Password(bytes(value)); }
qint16 ControlCore::User_Limit() const { return d->props.fields.User_Limit; }
// The parameter is a qint16, so a larger integer passed from C++ is narrowed before this body runs
// and cannot be detected here. A cast of 70000, for instance, arrives as 4464. ControlCore::invoke
// checks the range before it sets a property, so callers with unchecked numbers should go that
// way.
void ControlCore::setUser_Limit(qint16 value) { d->props.set_User_Limit(value); }
qint16 ControlCore::Com_Port() const { return d->props.fields.Com_Port; }
void ControlCore::setCom_Port(qint16 value) { d->props.set_Com_Port(value); }
// TCP_Port is 32 bits wide although Com_Port is 16. TCP port numbers run up to 65535, and a qint16
// would show everything above 32767 as negative.
qint32 ControlCore::TCP_Port() const { return d->props.fields.TCP_Port; }
void ControlCore::setTCP_Port(qint32 value) { d->props.set_TCP_Port(value); }
qint16 ControlCore::Channel_Limit() const { return d->props.fields.Channel_Limit; }
void ControlCore::setChannel_Limit(qint16 value) { d->props.set_Channel_Limit(value); }
// Company is read through a member function of props rather than from props.fields, and Version
// below does the same. Keep the call: replacing it with a field read would bypass whatever that
// function does to produce the value.
QString ControlCore::Company() const { return text(d->props.Company()); }
void ControlCore::setCompany(const QString& value) { d->props.set_Company(bytes(value)); }
// The two last-message properties have getters but no setters here, so a user of the control can
// read them but not assign them. Their spelling differs, with msg in this one and Msg in the next.
// Properties are looked up by exact name, so evening out the case would break callers that use the
// name as text.
QString ControlCore::TCP_Last_msg_Rec() const { return text(d->props.fields.TCP_Last_msg_Rec); }
QString ControlCore::TCP_Last_Msg_Sent() const { return text(d->props.fields.TCP_Last_Msg_Sent); }
// The connection state is text, not a bool, and it is writable. Code that tests it has to compare
// strings, because a non-empty value is not the same thing as true.
QString ControlCore::Com_Connected() const { return text(d->props.fields.Com_Connected); }
void ControlCore::setCom_Connected(const QString& value) {
  d->props.set_Com_Connected(bytes(value));
}
// Another value without a setter. Unlike Com_Connected this is a real bool, so it can be tested
// directly.
bool ControlCore::Rec_Msg_Valid() const { return d->props.fields.Rec_Msg_Valid; }
// Reads through props.Version() instead of a field, as Company does, yet it still has an ordinary
// setter. What was set and what is read back are therefore linked only through props.
qint16 ControlCore::Version() const { return d->props.Version(); }
void ControlCore::setVersion(qint16 value) { d->props.set_Version(value); }
bool ControlCore::Enable_Events() const { return d->props.fields.Enable_Events; }
void ControlCore::setEnable_Events(bool value) { d->props.set_Enable_Events(value); }
// The six script names share one array, and the two directions count differently. A getter indexes
// the array from zero, while set_Scriptname takes the number in the property name. Scriptname1
// reads Scriptname[0] and writes with 1; Scriptname4 reads Scriptname[3] and writes with 4. Using
// the same number on both sides would make a property read its neighbour's value.
QString ControlCore::Scriptname1() const { return text(d->props.fields.Scriptname[0]); }
void ControlCore::setScriptname1(const QString& value) {
  d->props.set_Scriptname(1, bytes(value));
}
QString ControlCore::Scriptname2() const { return text(d->props.fields.Scriptname[1]); }
void ControlCore::setScriptname2(const QString& value) {
  d->props.set_Scriptname(2, bytes(value));
}
QString ControlCore::Scriptname3() const { return text(d->props.fields.Scriptname[2]); }
void ControlCore::setScriptname3(const QString& value) {
  d->props.set_Scriptname(3, bytes(value));
}
QString ControlCore::Scriptname4() const { return text(d->props.fields.Scriptname[3]); }
void ControlCore::setScriptname4(const QString& value) {
  d->props.set_Scriptname(4, bytes(value));
}
QString ControlCore::Scriptname5() const { return text(d->props.fields.Scriptname[4]); }
void ControlCore::setScriptname5(const QString& value) {
  d->props.set_Scriptname(5, bytes(value));
}
// The highest script property reads index 5, so the Scriptname array needs at least six elements.
// A seventh property would need a longer array and a set_Scriptname that accepts 7.
QString ControlCore::Scriptname6() const { return text(d->props.fields.Scriptname[5]); }
void ControlCore::setScriptname6(const QString& value) {
  d->props.set_Scriptname(6, bytes(value));
}
// Read only from outside, since no setter is defined for it.
qint16 ControlCore::NumberOfPortsUpdated() const { return d->props.fields.NumberOfPortsUpdated; }
qint16 ControlCore::activator() const { return d->props.fields.activator; }
// The lower-case letter after set follows the property name, which is activator and not Activator.
void ControlCore::setactivator(qint16 value) { d->props.set_activator(value); }
// Each channel has a port, a type and a device, held in three parallel arrays where channel n sits
// at index n - 1. The setters take n itself, as with the script names. For channel 7 the getters
// read index 6 and the setters pass 7, so one channel's three settings are always found at the
// same index of the three arrays.
qint16 ControlCore::Channel1_Port() const { return d->props.fields.Channel_Port[0]; }
void ControlCore::setChannel1_Port(qint16 value) { d->props.set_Channel_Port(1, value); }
// The three settings of a channel are stored by separate calls, so changing a channel's port, type
// and device takes three steps. Between them the channel holds a mix of old and new values.
qint16 ControlCore::Channel1_Type() const { return d->props.fields.Channel_Type[0]; }
void ControlCore::setChannel1_Type(qint16 value) { d->props.set_Channel_Type(1, value); }
qint16 ControlCore::Channel2_Type() const { return d->props.fields.Channel_Type[1]; }
void ControlCore::setChannel2_Type(qint16 value) { d->props.set_Channel_Type(2, value); }
qint16 ControlCore::Channel3_Type() const { return d->props.fields.Channel_Type[2]; }
void ControlCore::setChannel3_Type(qint16 value) { d->props.set_Channel_Type(3, value); }
qint16 ControlCore::Channel4_Type() const { return d->props.fields.Channel_Type[3]; }
void ControlCore::setChannel4_Type(qint16 value) { d->props.set_Channel_Type(4, value); }
qint16 ControlCore::Channel5_Type() const { return d->props.fields.Channel_Type[4]; }
void ControlCore::setChannel5_Type(qint16 value) { d->props.set_Channel_Type(5, value); }
qint16 ControlCore::Channel6_Type() const { return d->props.fields.Channel_Type[5]; }
void ControlCore::setChannel6_Type(qint16 value) { d->props.set_Channel_Type(6, value); }
qint16 ControlCore::Channel7_Type() const { return d->props.fields.Channel_Type[6]; }
void ControlCore::setChannel7_Type(qint16 value) { d->props.set_Channel_Type(7, value); }
qint16 ControlCore::Channel8_Type() const { return d->props.fields.Channel_Type[7]; }
void ControlCore::setChannel8_Type(qint16 value) { d->props.set_Channel_Type(8, value); }
qint16 ControlCore::Channel9_Type() const { return d->props.fields.Channel_Type[8]; }
void ControlCore::setChannel9_Type(qint16 value) { d->props.set_Channel_Type(9, value); }
qint16 ControlCore::Channel10_Type() const { return d->props.fields.Channel_Type[9]; }
void ControlCore::setChannel10_Type(qint16 value) { d->props.set_Channel_Type(10, value); }
qint16 ControlCore::Channel11_Type() const { return d->props.fields.Channel_Type[10]; }
void ControlCore::setChannel11_Type(qint16 value) { d->props.set_Channel_Type(11, value); }
// The types pause here at channel 12 and go on with channel 13 further down, after the ports and
// devices. Search for the full member name instead of expecting a channel's members side by side.
qint16 ControlCore::Channel12_Type() const { return d->props.fields.Channel_Type[11]; }
void ControlCore::setChannel12_Type(qint16 value) { d->props.set_Channel_Type(12, value); }
// Devices follow the same rule as the types: index 0 for channel 1 when reading, number 1 when
// writing.
qint16 ControlCore::Channel1_Dev() const { return d->props.fields.Channel_Dev[0]; }
void ControlCore::setChannel1_Dev(qint16 value) { d->props.set_Channel_Dev(1, value); }
qint16 ControlCore::Channel2_Dev() const { return d->props.fields.Channel_Dev[1]; }
void ControlCore::setChannel2_Dev(qint16 value) { d->props.set_Channel_Dev(2, value); }
qint16 ControlCore::Channel3_Dev() const { return d->props.fields.Channel_Dev[2]; }
void ControlCore::setChannel3_Dev(qint16 value) { d->props.set_Channel_Dev(3, value); }
qint16 ControlCore::Channel4_Dev() const { return d->props.fields.Channel_Dev[3]; }
void ControlCore::setChannel4_Dev(qint16 value) { d->props.set_Channel_Dev(4, value); }
qint16 ControlCore::Channel5_Dev() const { return d->props.fields.Channel_Dev[4]; }
void ControlCore::setChannel5_Dev(qint16 value) { d->props.set_Channel_Dev(5, value); }
qint16 ControlCore::Channel6_Dev() const { return d->props.fields.Channel_Dev[5]; }
void ControlCore::setChannel6_Dev(qint16 value) { d->props.set_Channel_Dev(6, value); }
qint16 ControlCore::Channel7_Dev() const { return d->props.fields.Channel_Dev[6]; }
void ControlCore::setChannel7_Dev(qint16 value) { d->props.set_Channel_Dev(7, value); }
qint16 ControlCore::Channel8_Dev() const { return d->props.fields.Channel_Dev[7]; }
void ControlCore::setChannel8_Dev(qint16 value) { d->props.set_Channel_Dev(8, value); }
qint16 ControlCore::Channel9_Dev() const { return d->props.fields.Channel_Dev[8]; }
void ControlCore::setChannel9_Dev(qint16 value) { d->props.set_Channel_Dev(9, value); }
qint16 ControlCore::Channel10_Dev() const { return d->props.fields.Channel_Dev[9]; }
void ControlCore::setChannel10_Dev(qint16 value) { d->props.set_Channel_Dev(10, value); }
// Channel 12 comes before channel 11, whose device pair stands after the port of channel 12. Index
// 11 is therefore right here and not a slip in the count. The order of these definitions has no
// effect on behaviour; only the index and the number inside each pair matter.
qint16 ControlCore::Channel12_Dev() const { return d->props.fields.Channel_Dev[11]; }
void ControlCore::setChannel12_Dev(qint16 value) { d->props.set_Channel_Dev(12, value); }
// The ports resume at channel 2, because the pair for channel 1 stands above, ahead of the types.
qint16 ControlCore::Channel2_Port() const { return d->props.fields.Channel_Port[1]; }
void ControlCore::setChannel2_Port(qint16 value) { d->props.set_Channel_Port(2, value); }
qint16 ControlCore::Channel3_Port() const { return d->props.fields.Channel_Port[2]; }
void ControlCore::setChannel3_Port(qint16 value) { d->props.set_Channel_Port(3, value); }
qint16 ControlCore::Channel4_Port() const { return d->props.fields.Channel_Port[3]; }
void ControlCore::setChannel4_Port(qint16 value) { d->props.set_Channel_Port(4, value); }
qint16 ControlCore::Channel5_Port() const { return d->props.fields.Channel_Port[4]; }
void ControlCore::setChannel5_Port(qint16 value) { d->props.set_Channel_Port(5, value); }
qint16 ControlCore::Channel6_Port() const { return d->props.fields.Channel_Port[5]; }
void ControlCore::setChannel6_Port(qint16 value) { d->props.set_Channel_Port(6, value); }
qint16 ControlCore::Channel7_Port() const { return d->props.fields.Channel_Port[6]; }
void ControlCore::setChannel7_Port(qint16 value) { d->props.set_Channel_Port(7, value); }
qint16 ControlCore::Channel8_Port() const { return d->props.fields.Channel_Port[7]; }
void ControlCore::setChannel8_Port(qint16 value) { d->props.set_Channel_Port(8, value); }
qint16 ControlCore::Channel9_Port() const { return d->props.fields.Channel_Port[8]; }
void ControlCore::setChannel9_Port(qint16 value) { d->props.set_Channel_Port(9, value); }
qint16 ControlCore::Channel10_Port() const { return d->props.fields.Channel_Port[9]; }
void ControlCore::setChannel10_Port(qint16 value) { d->props.set_Channel_Port(10, value); }
qint16 ControlCore::Channel11_Port() const { return d->props.fields.Channel_Port[10]; }
void ControlCore::setChannel11_Port(qint16 value) { d->props.set_Channel_Port(11, value); }
qint16 ControlCore::Channel12_Port() const { return d->props.fields.Channel_Port[11]; }
void ControlCore::setChannel12_Port(qint16 value) { d->props.set_Channel_Port(12, value); }
// This is the device pair left out between channels 10 and 12, with index 10 for reading and
// number 11 for writing.
qint16 ControlCore::Channel11_Dev() const { return d->props.fields.Channel_Dev[10]; }
void ControlCore::setChannel11_Dev(qint16 value) { d->props.set_Channel_Dev(11, value); }
// From here on come channels 13 to 24: first all their ports, then their devices, then their
// types. They use the same three arrays as channels 1 to 12, with no second bank and no offset, so
// channel 13 is simply index 12.
qint16 ControlCore::Channel13_Port() const { return d->props.fields.Channel_Port[12]; }
void ControlCore::setChannel13_Port(qint16 value) { d->props.set_Channel_Port(13, value); }
qint16 ControlCore::Channel14_Port() const { return d->props.fields.Channel_Port[13]; }
void ControlCore::setChannel14_Port(qint16 value) { d->props.set_Channel_Port(14, value); }
qint16 ControlCore::Channel15_Port() const { return d->props.fields.Channel_Port[14]; }
void ControlCore::setChannel15_Port(qint16 value) { d->props.set_Channel_Port(15, value); }
qint16 ControlCore::Channel16_Port() const { return d->props.fields.Channel_Port[15]; }
void ControlCore::setChannel16_Port(qint16 value) { d->props.set_Channel_Port(16, value); }
qint16 ControlCore::Channel17_Port() const { return d->props.fields.Channel_Port[16]; }
void ControlCore::setChannel17_Port(qint16 value) { d->props.set_Channel_Port(17, value); }
qint16 ControlCore::Channel18_Port() const { return d->props.fields.Channel_Port[17]; }
void ControlCore::setChannel18_Port(qint16 value) { d->props.set_Channel_Port(18, value); }
qint16 ControlCore::Channel19_Port() const { return d->props.fields.Channel_Port[18]; }
void ControlCore::setChannel19_Port(qint16 value) { d->props.set_Channel_Port(19, value); }
qint16 ControlCore::Channel20_Port() const { return d->props.fields.Channel_Port[19]; }
void ControlCore::setChannel20_Port(qint16 value) { d->props.set_Channel_Port(20, value); }
qint16 ControlCore::Channel21_Port() const { return d->props.fields.Channel_Port[20]; }
void ControlCore::setChannel21_Port(qint16 value) { d->props.set_Channel_Port(21, value); }
qint16 ControlCore::Channel22_Port() const { return d->props.fields.Channel_Port[21]; }
void ControlCore::setChannel22_Port(qint16 value) { d->props.set_Channel_Port(22, value); }
qint16 ControlCore::Channel23_Port() const { return d->props.fields.Channel_Port[22]; }
void ControlCore::setChannel23_Port(qint16 value) { d->props.set_Channel_Port(23, value); }
// Channel 24 is the last one and reads index 23, which means each of the three channel arrays
// needs at least 24 elements. The getters index directly with constants and make no bounds check
// of their own.
qint16 ControlCore::Channel24_Port() const { return d->props.fields.Channel_Port[23]; }
void ControlCore::setChannel24_Port(qint16 value) { d->props.set_Channel_Port(24, value); }
qint16 ControlCore::Channel13_Dev() const { return d->props.fields.Channel_Dev[12]; }
void ControlCore::setChannel13_Dev(qint16 value) { d->props.set_Channel_Dev(13, value); }
qint16 ControlCore::Channel14_Dev() const { return d->props.fields.Channel_Dev[13]; }
void ControlCore::setChannel14_Dev(qint16 value) { d->props.set_Channel_Dev(14, value); }
qint16 ControlCore::Channel15_Dev() const { return d->props.fields.Channel_Dev[14]; }
void ControlCore::setChannel15_Dev(qint16 value) { d->props.set_Channel_Dev(15, value); }
qint16 ControlCore::Channel16_Dev() const { return d->props.fields.Channel_Dev[15]; }
void ControlCore::setChannel16_Dev(qint16 value) { d->props.set_Channel_Dev(16, value); }
qint16 ControlCore::Channel17_Dev() const { return d->props.fields.Channel_Dev[16]; }
void ControlCore::setChannel17_Dev(qint16 value) { d->props.set_Channel_Dev(17, value); }
qint16 ControlCore::Channel18_Dev() const { return d->props.fields.Channel_Dev[17]; }
void ControlCore::setChannel18_Dev(qint16 value) { d->props.set_Channel_Dev(18, value); }
qint16 ControlCore::Channel19_Dev() const { return d->props.fields.Channel_Dev[18]; }
void ControlCore::setChannel19_Dev(qint16 value) { d->props.set_Channel_Dev(19, value); }
qint16 ControlCore::Channel20_Dev() const { return d->props.fields.Channel_Dev[19]; }
void ControlCore::setChannel20_Dev(qint16 value) { d->props.set_Channel_Dev(20, value); }
qint16 ControlCore::Channel21_Dev() const { return d->props.fields.Channel_Dev[20]; }
void ControlCore::setChannel21_Dev(qint16 value) { d->props.set_Channel_Dev(21, value); }
qint16 ControlCore::Channel22_Dev() const { return d->props.fields.Channel_Dev[21]; }
void ControlCore::setChannel22_Dev(qint16 value) { d->props.set_Channel_Dev(22, value); }
qint16 ControlCore::Channel23_Dev() const { return d->props.fields.Channel_Dev[22]; }
void ControlCore::setChannel23_Dev(qint16 value) { d->props.set_Channel_Dev(23, value); }
qint16 ControlCore::Channel24_Dev() const { return d->props.fields.Channel_Dev[23]; }
void ControlCore::setChannel24_Dev(qint16 value) { d->props.set_Channel_Dev(24, value); }
// The types of channels 13 to 24 close the numbered properties. When adding a channel, extend all
// three groups together, or its port, device and type will not all be reachable.
qint16 ControlCore::Channel13_Type() const { return d->props.fields.Channel_Type[12]; }
void ControlCore::setChannel13_Type(qint16 value) { d->props.set_Channel_Type(13, value); }
qint16 ControlCore::Channel14_Type() const { return d->props.fields.Channel_Type[13]; }
void ControlCore::setChannel14_Type(qint16 value) { d->props.set_Channel_Type(14, value); }
qint16 ControlCore::Channel15_Type() const { return d->props.fields.Channel_Type[14]; }
void ControlCore::setChannel15_Type(qint16 value) { d->props.set_Channel_Type(15, value); }
qint16 ControlCore::Channel16_Type() const { return d->props.fields.Channel_Type[15]; }
void ControlCore::setChannel16_Type(qint16 value) { d->props.set_Channel_Type(16, value); }
qint16 ControlCore::Channel17_Type() const { return d->props.fields.Channel_Type[16]; }
void ControlCore::setChannel17_Type(qint16 value) { d->props.set_Channel_Type(17, value); }
qint16 ControlCore::Channel18_Type() const { return d->props.fields.Channel_Type[17]; }
void ControlCore::setChannel18_Type(qint16 value) { d->props.set_Channel_Type(18, value); }
qint16 ControlCore::Channel19_Type() const { return d->props.fields.Channel_Type[18]; }
void ControlCore::setChannel19_Type(qint16 value) { d->props.set_Channel_Type(19, value); }
qint16 ControlCore::Channel20_Type() const { return d->props.fields.Channel_Type[19]; }
void ControlCore::setChannel20_Type(qint16 value) { d->props.set_Channel_Type(20, value); }
qint16 ControlCore::Channel21_Type() const { return d->props.fields.Channel_Type[20]; }
void ControlCore::setChannel21_Type(qint16 value) { d->props.set_Channel_Type(21, value); }
qint16 ControlCore::Channel22_Type() const { return d->props.fields.Channel_Type[21]; }
void ControlCore::setChannel22_Type(qint16 value) { d->props.set_Channel_Type(22, value); }
qint16 ControlCore::Channel23_Type() const { return d->props.fields.Channel_Type[22]; }
void ControlCore::setChannel23_Type(qint16 value) { d->props.set_Channel_Type(23, value); }
qint16 ControlCore::Channel24_Type() const { return d->props.fields.Channel_Type[23]; }
void ControlCore::setChannel24_Type(qint16 value) { d->props.set_Channel_Type(24, value); }

// Text form of timingMode(). It yields exactly the two words that setTiming accepts, so a value
// read here can always be written back. Going through timingMode() keeps the mapping from the
// stored state in one place.
QString ControlCore::timing() const {
  return timingMode() == Timing::Fast ? QStringLiteral("fast") : QStringLiteral("compatible");
}

void ControlCore::setTiming(const QString& mode) {
  // The comparison is exact and case sensitive: "fast" is accepted, while "Fast", " fast" and an
  // empty string all end in the ControlError below. The error is thrown before anything is stored,
  // so a rejected word leaves the current mode in place.
  if (mode == QLatin1String("compatible"))
    setTimingMode(Timing::Compatible);
  else if (mode == QLatin1String("fast"))
    setTimingMode(Timing::Fast);
  else
    throw ControlError("timing", "\"" + mode.toStdString() + "\" is neither compatible nor fast");
}

// Timing is the type callers see and TimingMode the one kept in the state; this function and
// setTimingMode translate between them. Any stored value other than Fast is reported as
// Compatible, so a third mode would have to be added in both functions and in the two text
// members.
Timing ControlCore::timingMode() const {
  return d->state.timing == TimingMode::Fast ? Timing::Fast : Timing::Compatible;
}

void ControlCore::setTimingMode(Timing mode) {
  // The mode is translated first so that the comparison and the assignment below both work on the
  // stored type.
  const TimingMode timing = mode == Timing::Fast ? TimingMode::Fast : TimingMode::Compatible;
  // Setting the mode that is already active does nothing, so the server is told only about real
  // changes.
  if (timing == d->state.timing) return;
  // The state is updated before the server is notified. timing_changed() takes no argument, so the
  // new mode has to be in place by then; with the two lines swapped, a look at the state during
  // the call would still find the old mode.
  d->state.timing = timing;
  d->server.timing_changed();
}

}  // namespace tessivo

// The control as its host sees it: Qt properties, the dispatch table by id and by name,
// hidden members and shared per-thread state.
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QTemporaryDir>
#include <QTimer>
#include <set>
#include <thread>

#include "compiler_window/CompilerWindow.h"
#include "base/ControlError.h"
#include "base/ControlState.h"
#include "tessivo/ControlCore.h"
#include "tessivo/RobotControl.h"

namespace tessivo {
namespace {

using Kind = DispatchMember::Kind;

// The kind is part of the key because a property can have a Get and a Put row under one name and
// one id. A null result is a valid answer: it is how a test shows that a read-only property has no
// Put row.
const DispatchMember* find(const std::string& name, Kind kind) {
  for (const DispatchMember& m : RobotControl::members())
    if (m.name == name && m.kind == kind) return &m;
  return nullptr;
}

TEST(HostInterfaceTest, PropertiesAreQtPropertiesWithTheirNames) {
  RobotControl control;
  // The set succeeds although 0 is below the range: the value is raised to 1 rather than refused.
  EXPECT_TRUE(control.setProperty("User_Limit", 0));
  EXPECT_EQ(control.property("User_Limit").toInt(), 1);
  // A channel's port starts one below its number, so channel 5 has port 4.
  EXPECT_EQ(control.property("Channel5_Port").toInt(), 4);
  EXPECT_TRUE(control.setProperty("Channel5_Port", 9));
  EXPECT_EQ(control.property("Channel5_Port").toInt(), 9);
  // The property writes straight to the shared per-thread table, which counts from 0: channel 5 is
  // entry 4.
  EXPECT_EQ(control_state().channel_table[4].Port, 9);
  EXPECT_EQ(control.property("Company").toString(), "Halvorine for Quorbel");
  EXPECT_EQ(control.property("activator").toInt(), 900);

  const QMetaObject* meta = control.metaObject();
  for (const char* read_only :
       {"TCP_Last_msg_Rec", "TCP_Last_Msg_Sent", "Rec_Msg_Valid", "NumberOfPortsUpdated"}) {
    // An unknown name gives index -1 and an invalid property. The check for validity has to come
    // first, since an invalid property is not writable either and a misspelt name would pass for a
    // read-only one.
    const QMetaProperty p = meta->property(meta->indexOfProperty(read_only));
    ASSERT_TRUE(p.isValid()) << read_only;
    EXPECT_FALSE(p.isWritable()) << read_only;
    EXPECT_FALSE(control.setProperty(read_only, 1)) << read_only;
  }
  int channel_properties = 0;
  // Counting from propertyOffset() leaves out the properties inherited from the base class.
  // Channel_Limit shares the prefix but belongs to no single channel, so it is left out too.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
    if (QString(meta->property(i).name()).startsWith("Channel") &&
        QString(meta->property(i).name()) != "Channel_Limit")
      ++channel_properties;
  // 24 channels with a Port, a Dev and a Type each: 24 * 3 = 72.
  EXPECT_EQ(channel_properties, 72);
}

TEST(HostInterfaceTest, PropertyChangesCarryTheBagKey) {
  RobotControl control;
  QStringList keys;
  QObject::connect(&control, &RobotControl::propertyChanged,
                   [&](const QString& key) { keys << key; });
  // The key reported is not always the property's name: activator is announced as Activator.
  control.setProperty("activator", 0);
  control.setProperty("Version", 9);
  control.setProperty("Channel3_Type", 2);
  EXPECT_EQ(keys, (QStringList{"Activator", "Version", "Channel3_Type"}));
  // Version announces a change like the others, yet the 9 written to it is dropped and it still
  // reads 3.
  EXPECT_EQ(control.property("Version").toInt(), 3);
}

TEST(HostInterfaceTest, MembersHaveUniqueIdsPerKindAndTheirPublicIds) {
  const struct {
    const char* name;
    Kind kind;
    int32_t id;
  } rows[] = {{"TCP_IP", Kind::Get, 0x68030053},        {"TCP_IP", Kind::Put, 0x68030053},
              {"activator", Kind::Put, 0x68030000},     {"Channel1_Port", Kind::Get, 0x68030060},
              {"Channel24_Type", Kind::Get, 0x68030009}, {"Channel11_Dev", Kind::Put, 0x68030036},
              {"Scriptname6", Kind::Get, 0x68030002},   {"Open_Com_Port", Kind::Method, 0x6003009c},
              {"disconnect_user", Kind::Method, 0x600300ba}, {"MsgArrived", Kind::Event, 2}};
  for (const auto& row : rows) {
    const DispatchMember* m = find(row.name, row.kind);
    ASSERT_NE(m, nullptr) << row.name;
    EXPECT_EQ(m->id, row.id) << row.name;
    EXPECT_FALSE(m->hidden) << row.name;
  }
  EXPECT_EQ(find("TCP_Last_msg_Rec", Kind::Put), nullptr);

  // An id alone may occur twice, as TCP_IP's Get and Put show, so it is the pair of id and kind
  // that must be unique.
  std::set<std::pair<int32_t, Kind>> seen;
  std::set<int32_t> public_ids;
  for (const DispatchMember& m : RobotControl::members()) {
    EXPECT_TRUE(seen.insert({m.id, m.kind}).second) << m.name;
    if (!m.hidden) public_ids.insert(m.id);
  }
  // This needs a second pass: the public ids must all be collected before a hidden one can be
  // checked against them, whatever the order of the table.
  for (const DispatchMember& m : RobotControl::members()) {
    if (!m.hidden) continue;
    EXPECT_EQ(m.kind, Kind::Method) << m.name;
    // The upper 16 bits must be 0x6003, the same range that public methods such as Open_Com_Port
    // at 0x6003009c use, which is why a clash is possible at all.
    EXPECT_EQ(m.id & 0xFFFF0000, 0x60030000) << m.name;
    EXPECT_EQ(public_ids.count(m.id), 0u) << m.name;
  }
}

TEST(HostInterfaceTest, HiddenMembersAreEveryInternalOperation) {
  std::set<std::string> hidden;
  for (const DispatchMember& m : RobotControl::members())
    if (m.hidden) hidden.insert(m.name);
  for (const char* name :
       {"waitnow", "path_filter", "MSComm1Input", "MscommOutput", "init_com_port1",
        "deinit_com_port", "maestro_init_vals", "maestro_servo_send", "maestro_set_target",
        "maestro_set_speed", "maestro_get_pos", "maestro_get_script", "maestro_stop_scripts",
        "maestro_restart_scripts", "maestro_set_targets", "maestro_servo_send_buf",
        "maestro_calc_actual_value", "maestro_activator_on", "maestro_activator_off",
        "maestro_activator_on_master", "maestro_activator_off_master", "compiler_parse",
        "compiler_bytonly", "compiler_intonly", "compiler_intonly127", "compiler_find_labl",
        "compiler_skipspaces", "compiler_skipcol", "compiler_skipnosemicol", "compiler_skipnonum",
        "compiler_skipnum", "compiler_skipnoalpha", "compiler_skipalpha",
        "compiler_skipseminoalpha", "compiler_proc", "compiler_trigger", "compiler_open",
        "start_server", "stop_server", "disconnect_server", "winssend1", "winsget1",
        "userboundary", "find_free_connect", "init_free_connect", "maestro_message_parser",
        "maestro_listener_interpreter", "maestro_send_data_listener",
        "maestro_send_listener_settings", "maestro_store_sensors_host"})
    EXPECT_EQ(hidden.count(name), 1u) << name;
  // With each listed name found above, the equal count shows that no other name is hidden. A new
  // hidden member needs both the list and this number changed.
  EXPECT_EQ(hidden.size(), 50u);
}

// Every public member called by id and by name gives the same result.
TEST(HostInterfaceTest, EveryPublicMemberByIdAndByNameAgree) {
  RobotControl control;
  // These would make the second call start from a different state than the first, so comparing the
  // two results would say nothing.
  const std::set<std::string> skipped = {
      // Members that change what the control does: the next test takes them in order.
      "ShowCompiler", "ShowCompilerModal", "CloseCompiler", "TCP_Listen", "TCP_Close",
      "TCP_Disconnect", "Open_Com_Port", "Close_Com_Port"};
  for (const DispatchMember& m : RobotControl::members()) {
    if (m.hidden || m.kind == Kind::Event || skipped.count(m.name)) continue;
    QVariantList args;
    if (m.kind == Kind::Put) {
      // Get and Put share an id, and a call without arguments reads. Writing the same value back
      // keeps the state as it was for the call by name and for later members.
      args << control.invoke(m.id);  // write back what is there
    } else if (m.name == "TCP_RemoteHost") {
      args << 3;
    } else if (m.name == "TCP_Port_Value") {
      // 20 is the last index taken; 21 is refused, as the test of bad calls shows.
      args << 20;
    } else if (m.name == "maestro_update_port_settings") {
      // The length is given because the text holds zero characters, at which it would otherwise
      // end.
      args << QString::fromLatin1("\x0C\x00\x00\x0C", 4);
    } else if (m.name == "disconnect_user") {
      args << 9 << QString("");
    }
    const QVariant by_id = control.invoke(m.id, args);
    const QVariant by_name = control.invoke(QString::fromStdString(m.name), args);
    EXPECT_EQ(by_id, by_name) << m.name;
  }
  EXPECT_EQ(control.invoke("TCP_RemoteHost", {3}).toString(), "No Connection");
  EXPECT_EQ(control.invoke(0x600300b1).toString(), "Not Listening");
  EXPECT_EQ(control.invoke("NumberOfPortsUpdated").toInt(), 1);
}

// The members that change what the control is doing, called once by id and once by name,
// leave the same observable state.
TEST(HostInterfaceTest, StatefulMembersByIdAndByNameAgree) {
  RobotControl control;
  control.setProperty("TCP_Port", 0);
  // No device can exist under this path, so Open_Com_Port finds nothing to connect to on any
  // machine.
  control.setDeviceTemplate("/nonexistent/tty{N}");
  struct Observed {
    QString listening;
    QString connected;
    bool window_open;
    bool operator==(const Observed&) const = default;
  };
  auto observe = [&] {
    return Observed{control.IsListening(), control.Com_Connected(),
                    open_compiler_window() != nullptr};
  };
  // The order matters, as each step starts from what the one before left. The last one leaves
  // nothing listening and no window open, so the second pass, on the same control, begins like the
  // first.
  const struct {
    const char* name;
    int32_t id;
  } steps[] = {{"Open_Com_Port", 0x6003009c},     {"Close_Com_Port", 0x6003009d},
               {"TCP_Listen", 0x6003009f},        {"TCP_Close", 0x600300a7},
               {"TCP_Disconnect", 0x6003009e},    {"ShowCompiler", 0x600300b6},
               {"CloseCompiler", 0x600300b7},     {"ShowCompilerModal", 0x600300b9}};
  for (const bool by_name : {false, true}) {
    std::vector<Observed> seen;
    // For the modal show, the closing call must be queued before the show is invoked: it is served
    // by the loop inside the show, which would otherwise never return.
    for (const auto& step : steps) {
      // The modal show returns once a handler closes the window.
      if (step.id == 0x600300b9) QTimer::singleShot(0, [] { CloseCompiler(); });
      if (by_name)
        control.invoke(step.name);
      else
        control.invoke(step.id);
      seen.push_back(observe());
    }
    // One row for each step. TCP_Close leaves the control listening, and it is TCP_Disconnect that
    // ends it.
    const std::vector<Observed> expected = {
        {"Not Listening", "Not Connected", false}, {"Not Listening", "Not Connected", false},
        {"Listening", "Not Connected", false},     {"Listening", "Not Connected", false},
        {"Not Listening", "Not Connected", false}, {"Not Listening", "Not Connected", true},
        {"Not Listening", "Not Connected", false}, {"Not Listening", "Not Connected", false}};
    for (size_t k = 0; k < expected.size(); ++k)
      EXPECT_TRUE(seen[k] == expected[k]) << (by_name ? "by name " : "by id ") << steps[k].name;
  }
}

TEST(HostInterfaceTest, BadCallsAreClearErrors) {
  RobotControl control;
  // The overflow values would look harmless if merely cut to size: 70000 becomes 4464 in 16 bits,
  // 65536 becomes 0, and 1 << 33 becomes 0 in 32 bits. Each must be refused instead.
  const struct {
    const char* what;
    std::function<void()> call;
    // Only a part of the error's text, so the wording around it may change.
    const char* message;
  } rows[] = {
      {"unknown id", [&] { control.invoke(0x60039999); }, "no member"},
      {"unknown name", [&] { control.invoke("Fly"); }, "no member named Fly"},
      {"argument count", [&] { control.invoke("TCP_RemoteHost"); }, "takes 1 argument"},
      {"read-only put", [&] { control.invoke("Rec_Msg_Valid", {true}); }, "read only"},
      {"event", [&] { control.invoke(1); }, "is an event"},
      {"remote host index", [&] { control.invoke("TCP_RemoteHost", {10}); }, "TCP_RemoteHost"},
      {"port value index", [&] { control.invoke("TCP_Port_Value", {21}); }, "TCP_Port_Value"},
      {"bad property value", [&] { control.invoke("Com_Port", {QString("two")}); }, "Com_Port"},
      {"16-bit property overflow", [&] { control.invoke("Channel5_Port", {70000}); },
       "Channel5_Port"},
      {"32-bit property overflow", [&] { control.invoke("TCP_Port", {qlonglong{1} << 33}); },
       "TCP_Port"},
      {"16-bit argument overflow",
       [&] { control.invoke("disconnect_user", {65536, QString("bye")}); }, "16-bit number"},
      {"argument not a number", [&] { control.invoke("waitnow", {QString("soon")}); },
       "32-bit number"},
  };
  for (const auto& row : rows) {
    try {
      row.call();
      // Reached only when the call returns normally.
      ADD_FAILURE() << row.what << " did not fail";
    } catch (const ControlError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos)
          << row.what << ": " << e.what();
    }
  }
}

TEST(HostInterfaceTest, HiddenMembersReachTheirParts) {
  RobotControl control;
  // The low byte comes first: 0x70 + 256 * 0x17 = 112 + 5888 = 6000.
  EXPECT_EQ(control.invoke("maestro_calc_actual_value", {0x70, 0x17}).toInt(), 6000);
  EXPECT_EQ(control.invoke("userboundary", {0, 10}).toInt(), 1);
  EXPECT_EQ(control.invoke("path_filter", {QString("/srv/robot/")}).toString(), "/srv/robot");
  // A value above the limit is capped, not refused.
  EXPECT_EQ(control.invoke("compiler_intonly127", {500}).toInt(), 127);
  EXPECT_EQ(control.invoke("find_free_connect").toInt(), 0);
  control.invoke("compiler_skipnonum", {QString("ab12;"), 1});
  // Positions count from 1: from the a at 1 the scan passes the b at 2 and stops at the digit 1,
  // at 3.
  EXPECT_EQ(control_state().engine.scan_position, 3);
}

// The control's working state belongs to its thread: a second control there would share and
// reset the first's, so it is refused; another thread has a state of its own.
// The login policy reads back as it was set, each end of its ranges is taken, and one past an
// end is refused with the policy left as it was.
TEST(HostInterfaceTest, TheLoginPolicyReadsBackAsSetAndItsEndsAreChecked) {
  ControlCore core;
  // Compares field by field, so a field added to LoginPolicy must be added here as well or its
  // loss goes unseen.
  const auto same = [](const LoginPolicy& a, const LoginPolicy& b) {
    return a.deadline_ms == b.deadline_ms && a.max_failures == b.max_failures &&
           a.window_s == b.window_s && a.first_refusal_s == b.first_refusal_s &&
           a.longest_refusal_s == b.longest_refusal_s;
  };
  const LoginPolicy least{0, 1, 1, 0, 0};
  core.setLoginPolicy(least);
  EXPECT_TRUE(same(core.loginPolicy(), least));
  const LoginPolicy set{250, 7, 90, 20, 300};
  core.setLoginPolicy(set);
  EXPECT_TRUE(same(core.loginPolicy(), set));
  // Each policy differs from the accepted one in a single value, so each refusal tests one limit.
  // In the last, the longest refusal of 19 s is shorter than the first one of 20 s.
  for (const LoginPolicy& bad : {LoginPolicy{-1, 7, 90, 20, 300}, LoginPolicy{250, 0, 90, 20, 300},
                                 LoginPolicy{250, 7, 0, 20, 300}, LoginPolicy{250, 7, 90, -1, 300},
                                 LoginPolicy{250, 7, 90, 20, 19}}) {
    EXPECT_THROW(core.setLoginPolicy(bad), ControlError);
    EXPECT_TRUE(same(core.loginPolicy(), set));
  }
}

TEST(HostInterfaceTest, OneControlPerThread) {
  {
    RobotControl first;
    first.setProperty("Channel2_Port", 40);
    EXPECT_THROW(RobotControl second, ControlError);
    EXPECT_THROW(ControlCore core, ControlError);
    EXPECT_EQ(first.property("Channel2_Port").toInt(), 40);  // untouched by the refusals
    EXPECT_EQ(control_state().channel_table[1].Port, 40);

    int port_there = -1;
    // The result is carried out in a variable and checked after join(), when the other thread can
    // no longer write it. Its core is destroyed before that thread ends.
    std::thread other([&port_there] {
      ControlCore core;
      core.setChannel2_Port(41);
      // channelPort() counts from 0, so index 1 is channel 2.
      port_there = core.channelPort(1);
    });
    other.join();
    EXPECT_EQ(port_there, 41);
    EXPECT_EQ(control_state().channel_table[1].Port, 40);
  }
  RobotControl after;  // the first is gone: a new one may live here
  // Back to channel 2's starting value of 1: the new control does not inherit the 40 set on the
  // first.
  EXPECT_EQ(after.property("Channel2_Port").toInt(), 1);
}

}  // namespace
}  // namespace tessivo

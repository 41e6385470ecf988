// Property setters: clamps, fixed values, change names and the mirror into the channel table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ControlProperties.h"

namespace tessivo {
namespace {

// Checks what the setters of ControlProperties leave in its fields, in the thread's ControlState
// and in the list of reported names. SetUp runs the creation step on the shared per-thread state
// and then hooks the callback, so each test begins with preset channels and an empty change list.
// A test writes through props and reads back fields, state and changes. The name lists are
// compared whole, so the order and number of notices count as much as the names.
class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_creation_step(state);
    // The state outlives the fixture, so the 900 written by the activator test could otherwise
    // still be there when the initial-values test expects 0.
    state.activator_us = 0;  // thread start value; the creation step leaves it alone
    props.on_changed = [this](const std::string& key) { changes.push_back(key); };
  }
  ControlState& state = control_state();
  // Declared after state, because members are initialised in declaration order and props is built
  // from that reference.
  ControlProperties props{state};
  std::vector<std::string> changes;
};

TEST_F(PropertiesTest, UserLimitIsClampedToOneToTen) {
  const struct {
    int16_t written;
    int16_t read;
  } rows[] = {{0, 1}, {25, 10}, {-3, 1}, {1, 1}, {10, 10}, {7, 7}};
  for (const auto& row : rows) {
    props.set_User_Limit(row.written);
    EXPECT_EQ(props.fields.User_Limit, row.read) << "written " << row.written;
  }
  // The fourth row writes 1 when the field already holds 1 from the clamped -3, and it still
  // counts: a notice follows each write, not a change of value.
  EXPECT_EQ(changes, std::vector<std::string>(6, "User_Limit"));
}

TEST_F(PropertiesTest, VersionAndCompanyKeepTheirFixedValuesAndStillNotify) {
  props.set_Version(9);
  props.set_Company("Someone Else");
  EXPECT_EQ(props.Version(), 3);
  EXPECT_EQ(props.fields.Version, 3);
  EXPECT_EQ(props.Company(), "Halvorine for Quorbel");
  EXPECT_EQ(changes, (std::vector<std::string>{"Version", "Company"}));
}

TEST_F(PropertiesTest, ChannelWriteChangesExactlyItsTableField) {
  const auto before = state.channel_table;
  props.set_Channel_Type(5, 1);
  props.set_Channel_Port(24, 77);
  props.set_Channel_Dev(13, -4);  // no range check
  for (int i = 0; i < kChannelTableSize; ++i) {
    // Channel numbers count from 1 and the table from 0, so channel 5 is entry 4, channel 24 entry
    // 23 and channel 13 entry 12. Going through the whole table catches a write that lands in a
    // neighbour.
    ChannelEntry expected = before[i];
    if (i == 4) expected.Type = 1;
    if (i == 23) expected.Port = 77;
    if (i == 12) expected.Dev = -4;
    EXPECT_EQ(state.channel_table[i].Port, expected.Port) << i;
    EXPECT_EQ(state.channel_table[i].Type, expected.Type) << i;
    EXPECT_EQ(state.channel_table[i].Dev, expected.Dev) << i;
    EXPECT_EQ(state.channel_table[i].state, expected.state) << i;
  }
  EXPECT_EQ(props.fields.Channel_Type[4], 1);
  EXPECT_EQ(changes,
            (std::vector<std::string>{"Channel5_Type", "Channel24_Port", "Channel13_Dev"}));
}

TEST_F(PropertiesTest, ActivatorSetsThePulseWidthUnderTheNameActivator) {
  props.set_activator(0);
  EXPECT_EQ(state.activator_us, 0);
  props.set_activator(900);
  EXPECT_EQ(state.activator_us, 900);
  EXPECT_EQ(changes, (std::vector<std::string>{"Activator", "Activator"}));
}

TEST_F(PropertiesTest, PlainSettersStoreAndNotifyUnderTheirOwnName) {
  props.set_TCP_IP("10.0.0.2");
  props.set_Com_Baud(9600);
  props.set_Com_Port(3);
  props.set_TCP_Port(5000);
  props.set_Channel_Limit(30);  // the server clamps when it starts, the setter does not
  props.set_Com_Connected("Connected to Port#3");
  props.set_Enable_Events(true);
  props.set_Scriptname(6, "walk.ext");
  EXPECT_EQ(props.fields.Channel_Limit, 30);
  EXPECT_EQ(props.fields.Scriptname[5], "walk.ext");
  EXPECT_EQ(changes, (std::vector<std::string>{"TCP_IP", "Com_Baud", "Com_Port", "TCP_Port",
                                                "Channel_Limit", "Com_Connected", "Enable_Events",
                                                "Scriptname6"}));
}

TEST_F(PropertiesTest, InitialValuesAreTheDefaultsAndLeaveTheStateAlone) {
  // The table entry gets 42 and the property 9, so the two copies differ: resetting the property
  // to 0 must not be mirrored into the table.
  state.channel_table[0].Port = 42;
  props.fields.User_Limit = 7;
  props.fields.Channel_Port[0] = 9;
  props.apply_initial_values();
  EXPECT_EQ(props.fields.User_Limit, 1);
  EXPECT_EQ(props.fields.Channel_Port[0], 0);
  EXPECT_EQ(props.fields.Channel_Port[23], 23);
  EXPECT_EQ(props.fields.Channel_Dev[17], 12);
  EXPECT_EQ(props.fields.TCP_Port, 4455);
  EXPECT_EQ(props.fields.Scriptname[2], "script3.ext");
  EXPECT_EQ(props.fields.Password, "");
  EXPECT_EQ(state.channel_table[0].Port, 42);
  EXPECT_EQ(state.activator_us, 0);
  // Unlike the setters, apply_initial_values reports nothing.
  EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace tessivo

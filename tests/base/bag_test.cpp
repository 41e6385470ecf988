// Reading and writing the property bag: key order, defaults, conversions, the protected
// password, and the INI-file bag.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/ControlError.h"
#include "base/ControlProperties.h"
#include "base/PasswordProtection.h"
#include "base/PropertyBag.h"
#include "base/PropertyBagIO.h"

namespace tessivo {
namespace {

// Records the order in which keys are read and written.
class RecordingBag : public MemoryPropertyBag {
 public:
  // The key is noted before the base class looks it up, so a key that is absent from the bag still
  // shows in the order. That is how an empty bag can reveal the whole sequence of reads.
  QVariant read(const std::string& key, const QVariant& def) override {
    order.push_back(key);
    return MemoryPropertyBag::read(key, def);
  }
  // Noted before the base class handles the value, since a value equal to its default leaves no
  // key in the bag. Without this, a write of default values would look like no write at all.
  void write(const std::string& key, const QVariant& value, const QVariant& def) override {
    order.push_back(key);
    MemoryPropertyBag::write(key, value, def);
  }
  std::vector<std::string> order;
};

// Gives each test its own configuration directory, so the password key file is created there and
// not in the user's own. The state is held by reference, hence the creation step before each test.
// It must be declared before the properties, which are built from it.
class BagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    run_creation_step(state);
    state.activator_us = 0;  // thread start value; the creation step leaves it alone
  }
  QTemporaryDir home;
  ControlState& state = control_state();
  ControlProperties props{state};
};

TEST_F(BagTest, KeysComeInTheStoredOrder) {
  RecordingBag bag;
  props.read_bag(bag);
  // ASSERT ends the test here on a mismatch. With fewer than 20 keys, the copy of the first 20
  // below would run past the end of the vector.
  ASSERT_EQ(bag.order.size(), 94u);
  const std::vector<std::string> head(bag.order.begin(), bag.order.begin() + 20);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "Channel1_Port", "Channel1_Type", "Channel2_Type", "Channel3_Type",
                      "Channel4_Type", "Channel5_Type", "Channel6_Type", "Channel7_Type",
                      "Channel8_Type", "Channel9_Type", "Channel10_Type", "Channel11_Type",
                      "Channel12_Type", "TCP_IP", "Com_Baud", "Password", "User_Limit", "Com_Port",
                      "TCP_Port", "Channel1_Dev"}));
  // Position of a key in the recorded order. A missing key gives the size, 94, and no pair below
  // can then match by accident: the only key at position 93 is the last one, Activator.
  auto at = [&](const std::string& key) {
    return std::find(bag.order.begin(), bag.order.end(), key) - bag.order.begin();
  };
  // Channel 11 breaks the numeric order: the devices go from 10 straight to 12, then come the
  // ports from channel 2 on, and only after Channel12_Port does Channel11_Dev follow.
  EXPECT_EQ(at("Channel10_Dev") + 1, at("Channel12_Dev"));
  EXPECT_EQ(at("Channel12_Dev") + 1, at("Channel2_Port"));
  EXPECT_EQ(at("Channel12_Port") + 1, at("Channel11_Dev"));
  EXPECT_EQ(at("Channel11_Dev") + 1, at("Channel_Limit"));
  EXPECT_EQ(at("Version") + 1, at("Channel13_Port"));
  EXPECT_EQ(at("Channel24_Type") + 1, at("Enable_Events"));
  EXPECT_EQ(bag.order.back(), "Activator");

  RecordingBag written;
  props.write_bag(written);
  EXPECT_EQ(written.order, bag.order);
}

// The two fields are changed first so that the read has to put the defaults back itself. The write
// that follows depends on this: a User_Limit still at 9 would be stored and the bag would not be
// empty.
TEST_F(BagTest, EmptyBagGivesDefaultsAndDefaultsWriteNoKeys) {
  props.fields.User_Limit = 9;
  props.fields.Channel_Port[4] = 3;
  MemoryPropertyBag empty;
  props.read_bag(empty);
  EXPECT_EQ(props.fields.User_Limit, 1);
  EXPECT_EQ(props.fields.Channel_Port[4], 4);
  EXPECT_EQ(props.fields.Company, "Halvorine for Quorbel");

  MemoryPropertyBag bag;
  props.write_bag(bag);
  EXPECT_TRUE(bag.values.empty());
  ControlProperties again(state);
  again.read_bag(bag);
  EXPECT_EQ(again.fields.TCP_Port, 4455);
  EXPECT_EQ(again.fields.activator, 900);
}

// A key counts channels from 1 and the arrays from 0, so Channel5_Port lands in index 4. The
// stored 50, 9 and 1000 must reach the fields as they are, while the live table and activator_us
// stay as they were. The fixture's reset of activator_us to 0 makes that last check meaningful.
TEST_F(BagTest, ReadingNeitherClampsNorMirrors) {
  const auto table = state.channel_table;
  MemoryPropertyBag bag;
  bag.values["User_Limit"] = 50;
  bag.values["Channel5_Port"] = 9;
  bag.values["Activator"] = 1000;
  props.read_bag(bag);
  EXPECT_EQ(props.fields.User_Limit, 50);
  EXPECT_EQ(props.fields.Channel_Port[4], 9);
  EXPECT_EQ(props.fields.activator, 1000);
  EXPECT_EQ(state.channel_table[4].Port, table[4].Port);
  EXPECT_EQ(state.activator_us, 0);
}

// The field and the accessor of the same name differ on purpose here: the read fills the field
// with the stored 7, while Version() answers 3 whatever the field holds. Company behaves the same
// way.
TEST_F(BagTest, StoredVersionAndCompanyStillReadAsTheirFixedValues) {
  MemoryPropertyBag bag;
  bag.values["Version"] = 7;
  bag.values["Company"] = QString("Someone Else");
  props.read_bag(bag);
  EXPECT_EQ(props.fields.Version, 7);
  EXPECT_EQ(props.fields.Company, "Someone Else");
  EXPECT_EQ(props.Version(), 3);
  EXPECT_EQ(props.Company(), "Halvorine for Quorbel");
}

TEST_F(BagTest, RoundTripKeepsEveryChangedValue) {
  props.fields.TCP_IP = "192.168.1.9";
  props.fields.Com_Baud = 115200;
  props.fields.Enable_Events = true;
  props.fields.Scriptname[3] = "dance.ext";
  props.fields.Channel_Type[23] = 2;
  props.fields.TCP_Last_msg_Rec = "rr1-3--1500--0-ss1";
  props.fields.Password = "Secret";
  MemoryPropertyBag bag;
  props.write_bag(bag);
  ControlProperties loaded(state);
  loaded.read_bag(bag);
  EXPECT_EQ(loaded.fields.TCP_IP, "192.168.1.9");
  EXPECT_EQ(loaded.fields.Com_Baud, 115200);
  EXPECT_TRUE(loaded.fields.Enable_Events);
  EXPECT_EQ(loaded.fields.Scriptname[3], "dance.ext");
  EXPECT_EQ(loaded.fields.Channel_Type[23], 2);
  EXPECT_EQ(loaded.fields.TCP_Last_msg_Rec, "rr1-3--1500--0-ss1");
  EXPECT_EQ(loaded.fields.Password, "Secret");
}

// A password without the marker is taken as it stands, and the next write replaces it with the
// protected form. That write also has to leave a key file behind, which the fresh object below
// needs to get the password back.
TEST_F(BagTest, ClearTextPasswordLoadsAndIsSavedProtected) {
  MemoryPropertyBag bag;
  bag.values["Password"] = QString("robot");
  props.read_bag(bag);
  EXPECT_EQ(props.fields.Password, "robot");

  props.write_bag(bag);
  const std::string stored = bag.values.at("Password").toString().toStdString();
  EXPECT_TRUE(is_protected_password(stored));
  EXPECT_EQ(stored.find("robot"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(password_key_path()));
  // The mask keeps just the read, write and execute bits of owner, group and others, so the
  // comparison demands exactly 0600: one extra bit for the group or others fails it.
  EXPECT_EQ(std::filesystem::status(password_key_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ControlProperties loaded(state);
  loaded.read_bag(bag);
  EXPECT_EQ(loaded.fields.Password, "robot");
}

TEST_F(BagTest, DamagedProtectedPasswordIsAReportedFailure) {
  MemoryPropertyBag bag;
  props.fields.Password = "robot";
  props.write_bag(bag);
  std::string stored = bag.values.at("Password").toString().toStdString();
  // Base64 padding fills at most the last two places, so the third from the end is a data
  // character. Choosing B when it is already A makes sure the text really changes.
  stored[stored.size() - 3] = stored[stored.size() - 3] == 'A' ? 'B' : 'A';
  bag.values["Password"] = QString::fromStdString(stored);

  ControlProperties loaded(state);
  try {
    loaded.read_bag(bag);
    FAIL() << "a damaged password must not load";
  } catch (const ControlError& error) {
    EXPECT_NE(std::string(error.what()).find("Password"), std::string::npos);
  }
  EXPECT_EQ(loaded.fields.Password, "");
}

// The read stops at the failing key and does not roll back. User_Limit comes earlier in the stored
// order and keeps its 4, while Activator comes last and stays at its default 900 instead of 5.
// Com_Port is tried out of range both as a number and as text.
TEST_F(BagTest, ValueThatDoesNotConvertEndsTheReadAtItsKey) {
  const struct {
    const char* key;
    QVariant value;
  } rows[] = {{"Com_Port", QString("two")},
              {"Com_Port", 40000},
              {"Com_Port", QString("70000")},
              {"TCP_Port", QString("4455x")},
              {"Enable_Events", QString("maybe")}};
  for (const auto& row : rows) {
    MemoryPropertyBag bag;
    bag.values["User_Limit"] = 4;  // read before the failing key
    bag.values["Activator"] = 5;  // read after every other key
    bag.values[row.key] = row.value;
    ControlProperties loaded(state);
    try {
      loaded.read_bag(bag);
      // ADD_FAILURE does not return, unlike FAIL, so the field checks and the remaining rows still
      // run.
      ADD_FAILURE() << row.key << " should have failed";
    } catch (const ControlError& error) {
      EXPECT_NE(std::string(error.what()).find(row.key), std::string::npos) << error.what();
    }
    EXPECT_EQ(loaded.fields.User_Limit, 4) << row.key;
    EXPECT_EQ(loaded.fields.activator, 900) << row.key;
  }
}

// TCP_IP, User_Limit and Com_Port are written in that order. The failure in the middle leaves the
// first in the bag and never gets to the last. Both outer values differ from their defaults,
// otherwise a missing key would prove nothing.
TEST_F(BagTest, FailingBagEndsWritingAtThatKey) {
  MemoryPropertyBag bag;
  bag.failing_key = "User_Limit";
  props.fields.TCP_IP = "10.1.1.1";
  props.fields.Com_Port = 5;
  EXPECT_THROW(props.write_bag(bag), ControlError);
  EXPECT_EQ(bag.values.count("TCP_IP"), 1u);
  EXPECT_EQ(bag.values.count("Com_Port"), 0u);
}

TEST_F(BagTest, IniFileRoundTripUsesTheRobotControlSection) {
  const std::string path = home.filePath("robot.ini").toStdString();
  // The default is 2, so 0 is a real value that must be written out and not be mistaken for an
  // unset one.
  props.fields.Com_Port = 0;
  props.fields.Channel_Type[2] = 2;
  props.fields.Enable_Events = true;
  props.fields.Password = "pw-with-dashes";
  {
    IniPropertyBag bag(path);
    props.write_bag(bag);
  }
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("[RobotControl]"), std::string::npos);
  EXPECT_NE(text.find("Com_Port=0"), std::string::npos);
  EXPECT_EQ(text.find("TCP_Port"), std::string::npos);  // default, left out
  EXPECT_EQ(text.find("pw-with-dashes"), std::string::npos);  // base64 never holds a dash

  IniPropertyBag bag(path);
  ControlProperties loaded(state);
  loaded.read_bag(bag);
  EXPECT_EQ(loaded.fields.Com_Port, 0);
  EXPECT_EQ(loaded.fields.Channel_Type[2], 2);
  EXPECT_TRUE(loaded.fields.Enable_Events);
  EXPECT_EQ(loaded.fields.Password, "pw-with-dashes");
}

TEST_F(BagTest, IniTextWithCommas) {
  const std::string path = home.filePath("robot.ini").toStdString();
  props.fields.TCP_Last_msg_Rec = "a, b,c";
  {
    IniPropertyBag bag(path);
    props.write_bag(bag);
  }
  ControlProperties loaded(state);
  {
    IniPropertyBag bag(path);
    loaded.read_bag(bag);
  }
  EXPECT_EQ(loaded.fields.TCP_Last_msg_Rec, "a, b,c");

  // Written by hand without quotes, the value would come back as a list: a reported failure
  // at its key, never a silently empty text.
  { std::ofstream(path) << "[RobotControl]\nTCP_IP=10.0.0.9\nPassword=abc,def\n"; }
  // TCP_IP is read before Password, so its value is already loaded when the list is refused, and
  // the password field keeps its empty default.
  IniPropertyBag bag(path);
  ControlProperties hand(state);
  try {
    hand.read_bag(bag);
    FAIL() << "no error";
  } catch (const ControlError& error) {
    EXPECT_NE(std::string(error.what()).find("Password"), std::string::npos) << error.what();
  }
  EXPECT_EQ(hand.fields.TCP_IP, "10.0.0.9");
  EXPECT_EQ(hand.fields.Password, "");
}

TEST_F(BagTest, ValueBackAtItsDefaultIsRemovedFromTheIniFile) {
  const std::string path = home.filePath("robot.ini").toStdString();
  props.fields.Com_Port = 7;
  {
    IniPropertyBag bag(path);
    props.write_bag(bag);
  }
  // Back to the default after 7 was saved. Merely skipping the key on the second write would leave
  // Com_Port=7 in the file, and the next read would bring the old value back.
  props.fields.Com_Port = 2;
  {
    IniPropertyBag bag(path);
    props.write_bag(bag);
  }
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text.find("Com_Port"), std::string::npos);
}

TEST_F(BagTest, UnwritableIniFileIsAReportedWriteFailure) {
  // The parent is a plain file, so not even root can create the bag.
  const std::string parent = home.filePath("plain").toStdString();
  { std::ofstream(parent) << "x"; }
  // Built outside the try block because the constructor is not expected to fail; the error has to
  // come out of write_bag and name the file.
  IniPropertyBag bag(parent + "/robot.ini");
  props.fields.Com_Port = 4;
  try {
    props.write_bag(bag);
    FAIL() << "the write must fail";
  } catch (const ControlError& error) {
    EXPECT_NE(std::string(error.what()).find("robot.ini"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

// In turn: the marker alone, characters outside base64, a short text after the marker, a truncated
// value and a text with no marker. The last line opens the untouched value with the same key,
// which shows that the refusals come from the input and not from a missing key.
TEST(PasswordProtectionTest, ValuesThatCannotBeOpenedGiveNothing) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  const std::string good = protect_password("robot");
  const std::string rows[] = {kProtectedMarker, std::string(kProtectedMarker) + "%%%",
                              std::string(kProtectedMarker) + "QUJD", good.substr(0, good.size() - 4),
                              "robot"};
  for (const std::string& stored : rows) EXPECT_FALSE(unprotect_password(stored)) << stored;
  EXPECT_EQ(unprotect_password(good), "robot");
}

}  // namespace
}  // namespace tessivo

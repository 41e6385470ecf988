// Builders, request cutting and the server's lenient field conversions of the wire format.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/WireFormat.h"

namespace {

using namespace std::string_literals;

// Checks the text protocol from both ends: strings built from values, and values cut back out of
// strings. Most tests walk a table of rows and put the row's name into the failure message. A
// settings update goes the longest way: groups of raw bytes gain a checksum byte, travel as the
// second field of a request with code 25 and come back through parse_request. That parser uses up
// its buffer one request per call and writes into fields that outlive the call, so the order of
// calls matters in the parser tests.
TEST(WireFormatBuilders, RequestsAndReplies) {
  struct Row {
    const char* name;
    std::string got;
    std::string expected;
  };
  // A request is rr1-, three fields joined by two dashes, then -ss1. A negative field brings its
  // own dash, so a negative second field makes three dashes in a row. An update request carries a
  // checksum behind its text: the bytes of abc add up to 294, 294 mod 255 is 39, and byte 39 is
  // the apostrophe. Empty text has a zero byte there, hence the s suffix on that literal.
  const std::vector<Row> rows = {
      {"servo move", protocol::build_request(3, 1500, 0), "rr1-3--1500--0-ss1"},
      {"negative values", protocol::build_request(-1, -2147483647 - 1, -32768),
       "rr1--1---2147483648---32768-ss1"},
      {"text fields", protocol::build_request("25", "abc'", "0"), "rr1-25--abc'--0-ss1"},
      {"first script slot", protocol::build_request(0, 0, protocol::kActionFirstExternalScript),
       "rr1-0--0--270-ss1"},
      {"last script slot", protocol::build_request(0, 0, protocol::kActionLastExternalScript),
       "rr1-0--0--275-ss1"},
      {"data reply", protocol::build_data_reply(3, 1500), "cr1-3--1500--0-ss1"},
      {"data reply 32-bit value", protocol::build_data_reply(23, 2147483647, 0),
       "cr1-23--2147483647--0-ss1"},
      {"update request abc", protocol::build_settings_update_request("abc"), "rr1-25--abc'--0-ss1"},
      {"update request empty", protocol::build_settings_update_request(""), "rr1-25--\0--0-ss1"s},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
}

TEST(WireFormatBuilders, SettingsReplyOf24ChannelsIs81Characters) {
  std::vector<protocol::ChannelGroup> groups(24);
  groups[1] = {1, 1, 0};
  groups[2] = {2, 0, 0};
  const std::string reply = protocol::build_settings_reply(groups);
  // Marker, count byte, 24 groups of three digits and end marker: 4 + 1 + 72 + 4 = 81. A wrong
  // size must stop the test here, because substr(77) throws on a string shorter than 77.
  ASSERT_EQ(reply.size(), 81u);
  EXPECT_EQ(reply.substr(0, 4), "sr1-");
  EXPECT_EQ(static_cast<unsigned char>(reply[4]), 24);
  EXPECT_EQ(reply.substr(5, 9), "000110200");
  EXPECT_EQ(reply.substr(77), "-ss1");
}

TEST(WireFormatBuilders, SettingsReplyShiftsWithWideValues) {
  const std::vector<protocol::ChannelGroup> groups = {{12, 0, 0}, {0, 0, 0}};
  // 12 takes two digits, so the first group is 1200 and the next starts one place later; cutting
  // by threes would give 120, 000 and a spare 0. The literal is split because \x02 would swallow
  // the digits behind it.
  EXPECT_EQ(protocol::build_settings_reply(groups),
            "sr1-\x02"
            "1200000-ss1");
}

TEST(WireFormatBuilders, SettingsTextAndChecksum) {
  struct Row {
    const char* name;
    std::string text;
    int checksum;
  };
  // Bytes count as unsigned: 1000 bytes of 254 make 254000, which is 20 mod 255. The result lies
  // in 0 to 254, so it fits in one byte.
  const std::vector<Row> rows = {
      {"empty", "", 0},
      {"abc: 294 mod 255", "abc", 39},
      {"device 12 channel 0 servo", "\x0C\0\0"s, 12},
      {"multiple of 255 gives 0, never 255", "\xFF", 0},
      {"510", "\xFF\xFF", 0},
      {"all high bytes", std::string(1000, '\xFE'), (1000 * 254) % 255},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(protocol::settings_checksum(row.text), row.checksum) << row.name;
  }
  const std::vector<protocol::ChannelSetting> one = {{12, 0, 0}};
  EXPECT_EQ(protocol::build_settings_text(one), "\x0C\0\0\x0C"s);
  const std::vector<protocol::ChannelSetting> all(24, {12, 5, 2});
  EXPECT_EQ(protocol::build_settings_text(all).size(), 73u);
}

TEST(WireFormatBuilders, SettingsGroupsAreTheTextWithoutItsChecksum) {
  // 45 is the code of the dash, so the expected text shows that setting values go out raw, even
  // where they resemble part of a separator.
  const std::vector<protocol::ChannelSetting> two = {{12, 0, 0}, {45, 255, 2}};
  EXPECT_EQ(protocol::build_settings_groups(two), "\x0C\0\0-\xFF\x02"s);
  EXPECT_EQ(protocol::build_settings_groups(two) + "\x3B",  // (12 + 45 + 255 + 2) mod 255 = 59
            protocol::build_settings_text(two));
  EXPECT_EQ(protocol::build_settings_update_request(protocol::build_settings_groups(two)),
            "rr1-25--\x0C\0\0-\xFF\x02\x3B--0-ss1"s);
  EXPECT_EQ(protocol::build_settings_groups({}), "");
}

TEST(WireFormatBuilders, SettingsUpdatesThatTheServerWouldCutElsewhere) {
  struct Row {
    const char* name;
    std::string groups;
    bool survives;
  };
  // The server splits at the first two pairs of dashes. A checksum can form such a pair: + and two
  // bytes of 1 give 43 + 1 + 1 = 45, a dash, which joins the separator behind it and is lost from
  // the text. Groups that begin with ss1 complete an end marker with the second dash of the
  // separator before them, so the request stops right after its code.
  const std::vector<Row> rows = {
      {"one servo channel", "\x0C\0\0"s, true},
      {"two channels", "\x0C\0\0\x0C\x01\x02"s, true},
      {"no channels", "", true},
      {"a dash first, after the separator", "-\x01\x02", true},
      {"a dash last in the groups, before the checksum", "\x01\x01-", true},
      {"two dashes in the groups", "--\0"s, false},
      {"a dash across two groups", "\x01\x01--\x01\x01", false},
      {"a checksum that is a dash", "+\x01\x01", false},
      {"an end marker in the groups", "\x01-ss1\0"s, false},
      {"groups starting with ss1 end the request early", "ss1", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(protocol::settings_update_survives_cutting(row.groups), row.survives) << row.name;
    // The server's own parser agrees: it reads the text and checksum back whole, or not.
    std::string buffer = protocol::build_settings_update_request(row.groups);
    // Declared inside the loop because parse_request keeps old values where a field does not
    // convert; shared fields could let a row pass on its predecessor's data.
    protocol::RequestFields fields;
    const bool valid = protocol::parse_request(buffer, fields);
    const std::string sent =
        row.groups + static_cast<char>(protocol::settings_checksum(row.groups));
    // Being valid is not enough. With two dashes between two pairs of 1 bytes the request still
    // has three non-empty fields, but the text comes back as the first two bytes alone, so the
    // text is compared whole.
    EXPECT_EQ(valid && buffer.empty() && fields.xlistn1 == protocol::kSettingsUpdate &&
                  fields.data_str1 == sent,
              row.survives)
        << row.name;
  }
}

TEST(WireFormatBuilders, UpperCaseOfPasswords) {
  EXPECT_EQ(protocol::upper_case("Secret-12"), "SECRET-12");
  EXPECT_EQ(protocol::upper_case("\xE9t\xE9"), "\xC9T\xC9");        // Latin-1 e acute
  // Subtracting 0x20 from every high byte would turn F7, the division sign, into D7, the
  // multiplication sign. The capitals of FF and DF lie outside Latin-1.
  EXPECT_EQ(protocol::upper_case("\xF7\xFF\xDF"), "\xF7\xFF\xDF");  // no upper form in Latin-1
  EXPECT_EQ(protocol::upper_case(""), "");
}

TEST(WireFormatReaders, DataReplies) {
  struct Row {
    const char* name;
    std::string reply;
    std::optional<std::string> channel;
    std::string value;
  };
  // Cutting converts nothing, so the space before 4 and the plus of +5.5 stay. A third dash after
  // a separator belongs to the value, which is how -1 comes through. An empty channel is accepted.
  const std::vector<Row> rows = {
      {"a position", "cr1-3--1500--0-ss1", "3", "1500"},
      {"beyond 16 bits", protocol::build_data_reply(7, 40000), "7", "40000"},
      {"a failed read", "cr1-3---1--0-ss1", "3", "-1"},
      {"text before the marker", "xcr1-2--5--0-ss1", "2", "5"},
      {"fields as they are", "cr1- 4--+5.5--0-ss1", " 4", "+5.5"},
      {"an empty channel", "cr1---5--0-ss1", "", "5"},
      {"no second separator", "cr1-3--1500-ss1", std::nullopt, ""},
      {"no separator", "cr1-3", std::nullopt, ""},
      {"no marker", "3--1500--0-ss1", std::nullopt, ""},
      {"a settings reply",
       "sr1-\x01"
       "000-ss1",
       std::nullopt, ""},
  };
  for (const Row& row : rows) {
    const std::optional<protocol::DataReplyCut> cut = protocol::cut_data_reply(row.reply);
    // Stops the test on a mismatch, since the lines below read both optionals and need them to
    // agree.
    ASSERT_EQ(cut.has_value(), row.channel.has_value()) << row.name;
    if (!cut) continue;
    EXPECT_EQ(cut->channel, *row.channel) << row.name;
    EXPECT_EQ(cut->value, row.value) << row.name;
  }
}

TEST(WireFormatReaders, SettingsReplies) {
  using Groups = std::vector<std::string>;
  struct Row {
    const char* name;
    std::string reply;
    bool cuts;
    int count;
    Groups groups;
  };
  const std::vector<protocol::ChannelGroup> four = {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {1, 0, 0}};
  // The count comes from the byte after the marker, the groups from the text present, and the two
  // may disagree: count 5 with six digits gives two groups. The search for the end marker starts
  // behind the count byte, so in sr1--ss1-ss1 the second dash is the count 45 and ss1 becomes a
  // group.
  const std::vector<Row> rows = {
      {"as the server builds it", protocol::build_settings_reply(four), true, 4,
       Groups{"000", "110", "200", "100"}},
      {"text before the marker",
       "xsr1-\x01"
       "200-ss1",
       true, 1, Groups{"200"}},
      {"a count above the groups sent",
       "sr1-\x05"
       "000110-ss1",
       true, 5, Groups{"000", "110"}},
      {"an incomplete group is left out",
       "sr1-\x02"
       "00011-ss1",
       true, 2, Groups{"000"}},
      {"no groups", "sr1-\x01-ss1", true, 1, Groups{}},
      {"a count byte '-' is no end marker", "sr1--ss1-ss1", true, 45, Groups{"ss1"}},
      {"a count byte above 127",
       "sr1-\xC8"
       "000-ss1",
       true, 200, Groups{"000"}},
      {"no count byte", "sr1-", false, 0, Groups{}},
      {"no end marker",
       "sr1-\x01"
       "000",
       false, 0, Groups{}},
      {"no marker", "cr1-3--1500--0-ss1", false, 0, Groups{}},
  };
  for (const Row& row : rows) {
    const std::optional<protocol::SettingsReplyCut> cut = protocol::cut_settings_reply(row.reply);
    ASSERT_EQ(cut.has_value(), row.cuts) << row.name;
    if (!cut) continue;
    EXPECT_EQ(cut->count, row.count) << row.name;
    EXPECT_EQ(cut->groups, row.groups) << row.name;
  }
}

TEST(WireFormatCutting, OnePassOverTheBuffer) {
  struct Row {
    const char* name;
    std::string buffer;
    // True when the first end marker stands behind a start marker; valid also needs three
    // non-empty fields. The difference decides what is kept: a framed request with a missing field
    // is dropped alone and the text behind it remains, while an unframed buffer is discarded
    // whole, even a request whose end marker is not there yet.
    bool framed;
    bool valid;
    std::string f1, f2, f3;
    std::string remaining;
  };
  const std::vector<Row> rows = {
      {"plain request", "rr1-3--1500--0-ss1", true, true, "3", "1500", "0", ""},
      {"text before the marker is discarded", "xyzrr1-24--0--0-ss1", true, true, "24", "0", "0",
       ""},
      {"end marker first discards everything", "-ss1rr1-24--0--0-ss1", false, false, "", "", "",
       ""},
      {"missing field", "rr1-24--0-ss1", true, false, "", "", "", ""},
      {"missing field keeps what follows", "rr1-24--0-ss1rr1-1--2--3-ss1", true, false, "", "", "",
       "rr1-1--2--3-ss1"},
      {"two requests: the first is cut", "rr1-3--1500--0-ss1rr1-4--0--2-ss1", true, true, "3",
       "1500", "0", "rr1-4--0--2-ss1"},
      {"no markers", "hello", false, false, "", "", "", ""},
      {"no end marker", "rr1-3--1500--0", false, false, "", "", "", ""},
      {"no start marker", "3--1500--0-ss1", false, false, "", "", "", ""},
      {"empty F1", "rr1---5--0-ss1", true, false, "", "", "", ""},
      {"empty F2", "rr1-3----0-ss1", true, false, "", "", "", ""},
      {"empty F3", "rr1-3--5---ss1", true, false, "", "", "", ""},
      {"non-numeric fields stay valid", "rr1-a--b--c-ss1", true, true, "a", "b", "c", ""},
      {"settings text cut at adjacent dashes", "rr1-25--a--b\x01--0-ss1", true, true, "25", "a",
       "b\x01--0", ""},
      {"tail stays", "rr1-1--2--3-ss1tail", true, true, "1", "2", "3", "tail"},
      {"empty buffer", "", false, false, "", "", "", ""},
      {"long text before a request", std::string(40000, 'x') + "rr1-5--6--7-ss1", true, true, "5",
       "6", "7", ""},
  };
  for (const Row& row : rows) {
    const protocol::RequestCut cut = protocol::cut_request(row.buffer);
    EXPECT_EQ(cut.framed, row.framed) << row.name;
    EXPECT_EQ(cut.valid, row.valid) << row.name;
    EXPECT_EQ(cut.f1, row.f1) << row.name;
    EXPECT_EQ(cut.f2, row.f2) << row.name;
    EXPECT_EQ(cut.f3, row.f3) << row.name;
    EXPECT_EQ(cut.remaining, row.remaining) << row.name;
  }
}

TEST(WireFormatConversions, LenientNumbers) {
  struct Row {
    const char* text;
    std::optional<int16_t> as16;
    std::optional<int32_t> as32;
  };
  // Halves round to the even neighbour: 1.5 and 2.5 both give 2. The range is checked after
  // rounding, so 32767.4 fits 16 bits, 32767.5 becomes 32768 and fails, and -32768.5 rounds to
  // -32768 and passes. Spaces and tabs are dropped around a number but refused inside it.
  const std::vector<Row> rows = {
      {"12", 12, 12},
      {" 12 ", 12, 12},
      {"\t3\t", 3, 3},
      {"+7", 7, 7},
      {"-7", -7, -7},
      {"-0", 0, 0},
      {"1.5", 2, 2},
      {"2.5", 2, 2},
      {"-2.5", -2, -2},
      {"2.51", 3, 3},
      {"1.49999", 1, 1},
      {"0.5", 0, 0},
      {".5", 0, 0},
      {"5.", 5, 5},
      {"007", 7, 7},
      {"32767", 32767, 32767},
      {"32768", std::nullopt, 32768},
      {"-32768", -32768, -32768},
      {"-32769", std::nullopt, -32769},
      {"32767.4", 32767, 32767},
      {"32767.5", std::nullopt, 32768},
      {"-32768.5", -32768, -32768},
      {"2147483647", std::nullopt, 2147483647},
      {"2147483648", std::nullopt, std::nullopt},
      {"-2147483648", std::nullopt, -2147483647 - 1},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"- 5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1,5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(protocol::convert_int16(row.text), row.as16) << '"' << row.text << '"';
    EXPECT_EQ(protocol::convert_int32(row.text), row.as32) << '"' << row.text << '"';
  }
  EXPECT_EQ(protocol::convert_number("99999999999"), 99999999999);
  EXPECT_EQ(protocol::convert_number("x"), std::nullopt);
}

TEST(WireFormatParser, FieldsThatDoNotConvertKeepTheirValues) {
  protocol::RequestFields fields;
  // Three requests share one buffer and one set of fields, so a field that fails to convert shows
  // what an earlier request left.
  std::string buffer = "rr1-3--1500--0-ss1rr1-x--1200--2-ss1rr1-5--y--z-ss1";
  ASSERT_TRUE(protocol::parse_request(buffer, fields));
  EXPECT_EQ(fields.xlistn1, 3);
  EXPECT_EQ(fields.data_ln, 1500);
  EXPECT_EQ(fields.data_typ1, 0);
  EXPECT_EQ(buffer, "rr1-x--1200--2-ss1rr1-5--y--z-ss1");

  ASSERT_TRUE(protocol::parse_request(buffer, fields));
  EXPECT_EQ(fields.xlistn1, 3);  // F1 text "x": the previous channel stands
  EXPECT_EQ(fields.data_ln, 1200);
  EXPECT_EQ(fields.data_typ1, 2);

  ASSERT_TRUE(protocol::parse_request(buffer, fields));
  EXPECT_EQ(fields.xlistn1, 5);
  // The y and z of the third request do not convert, so 1200 and 2 still stand from the second.
  EXPECT_EQ(fields.data_ln, 1200);
  EXPECT_EQ(fields.data_typ1, 2);
  EXPECT_EQ(buffer, "");
}

TEST(WireFormatParser, TextFieldFromCode25AndInvalidRequests) {
  protocol::RequestFields fields;
  // A mark to watch: with code 25 the second field goes to data_str1, and this number must come
  // through untouched.
  fields.data_ln = 77;
  std::string buffer = "rr1-25--abc'--0-ss1";
  ASSERT_TRUE(protocol::parse_request(buffer, fields));
  EXPECT_EQ(fields.xlistn1, 25);
  EXPECT_EQ(fields.data_str1, "abc'");
  EXPECT_EQ(fields.data_ln, 77);

  // F1 does not convert, so the previous 25 decides that F2 is text.
  buffer = "rr1-q--12--0-ss1";
  ASSERT_TRUE(protocol::parse_request(buffer, fields));
  EXPECT_EQ(fields.data_str1, "12");
  EXPECT_EQ(fields.data_ln, 77);

  buffer = "rr1-24--0-ss1rest";
  EXPECT_FALSE(protocol::parse_request(buffer, fields));
  EXPECT_FALSE(fields.request_valid);
  // The 24 of the invalid request is not taken over, though it would convert. The buffer still
  // moves past the end marker, so a bad request cannot block what follows it.
  EXPECT_EQ(fields.xlistn1, 25);
  EXPECT_EQ(buffer, "rest");

  // The leftover text has no markers, so this call fails too and empties the buffer.
  EXPECT_FALSE(protocol::parse_request(buffer, fields));
  EXPECT_EQ(buffer, "");
}

}  // namespace

// Message scrambling, its helper routines, and the secure key-exchange request as a receiving
// peer reads it.
#include "msgs/Scramble.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dranvek/Msgs.h"

namespace {

using dranvek::Msgs;
using dranvek::MsgsError;
namespace scramble = dranvek::scramble;
using namespace std::string_literals;

// These routines are the steps the member functions are defined by, so they are pinned down first.
// The swapped form writes the low digit before the high one, and parse_hex_swapped reads that form
// back.
TEST(ScrambleRoutines, HexDigitsAndShuffles) {
  EXPECT_EQ(scramble::hex_byte(0), "00");
  EXPECT_EQ(scramble::hex_byte(10), "0A");
  EXPECT_EQ(scramble::hex_byte(0xAB), "AB");
  EXPECT_EQ(scramble::hex_byte(255), "FF");
  EXPECT_EQ(scramble::hex_byte_swapped(10), "A0");
  EXPECT_EQ(scramble::hex_byte_swapped(0xAB), "BA");

  struct Row {
    const char* text;
    int value;
  };
  // The last character weighs 16 and the one before it 1, so "BA" is 11 + 10 * 16 = 171. A lone
  // character is also the last one, which makes "F" 240 and not 15. Text longer than two
  // characters, or holding a character that is no hex digit, reads as 0.
  const std::vector<Row> rows = {{"A0", 10}, {"a0", 10}, {"BA", 0xAB}, {"FF", 255},
                                 {"00", 0},  {"F", 240}, {"1", 16},    {"", 0},
                                 {"G0", 0},  {"0G", 0},  {"ABC", 0},   {" 1", 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(scramble::parse_hex_swapped(row.text), row.value) << '"' << row.text << '"';
  }
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(scramble::parse_hex_swapped(scramble::hex_byte_swapped(static_cast<uint8_t>(x))), x);
  }

  // Characters at even positions, counted from 1, come first and those at odd positions follow.
  EXPECT_EQ(scramble::shuffle("123456"), "246135");
  EXPECT_EQ(scramble::shuffle("12345"), "24135");
  EXPECT_EQ(scramble::shuffle(""), "");
  EXPECT_EQ(scramble::unshuffle("246135"), "123456");
  EXPECT_EQ(scramble::unshuffle(""), "");
  // Odd lengths: half of 5 rounds to 2, half of 7 to 4; positions past the end give nothing.
  EXPECT_EQ(scramble::unshuffle("12345"), "3142");
  // With half taken as 4, the pairs are positions 5 1, 6 2, 7 3 and then 4 alone, since position 8
  // does not exist.
  EXPECT_EQ(scramble::unshuffle("1234567"), "5162734");
  // Half of 1 rounds to 0, so the single character is lost, while half of 3 rounds to 2 and keeps
  // all three.
  EXPECT_EQ(scramble::unshuffle("1"), "");
  EXPECT_EQ(scramble::unshuffle("123"), "312");
}

TEST(ScrambleMembers, KnownTexts) {
  const Msgs m;
  struct Row {
    const char* name;
    std::string msg;
    std::string key;
    std::string scrambled;
  };
  // "A" with key "B": 0x42 ^ 0x41 ^ 0 = 0x03, swapped "30", shuffled "03".
  // "AB" with key "B": 03 and 0x42 ^ 0x42 ^ 1 = 01, swapped "3010", shuffled "0031".
  const std::vector<Row> rows = {
      {"one character", "A", "B", "03"},
      {"two characters", "AB", "B", "0031"},
      {"empty message", "", "key", ""},
      {"empty key", "hello", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(m.encodeMsgDev(row.msg, 0, row.key), row.scrambled) << row.name;
    // An empty key scrambles "hello" to nothing, so there is no message to get back from that row.
    if (!row.key.empty()) {
      EXPECT_EQ(m.decodeMsgDev(row.scrambled, 0, row.key), row.msg) << row.name;
    }
  }
  // The empty message is handled before the key is looked at, so an empty key raises no error
  // here, although it does for a message with content.
  EXPECT_EQ(m.decodeMsgDev("", 0, ""), "");
  EXPECT_EQ(m.encodeMsgDev("same text", 7, "k1"), m.encodeMsgDev("same text", 7, "k1"));
  // sockidx has no other effect.
  EXPECT_EQ(m.encodeMsgDev("same text", 7, "k1"), m.encodeMsgDev("same text", 500, "k1"));
}

TEST(ScrambleMembers, CounterWrapsAfter256Characters) {
  const Msgs m;
  // With a zero message and a zero key, every byte is the counter itself.
  const std::string msg(300, '\0');
  // The s suffix makes this a key of one NUL byte. A plain "\0" would convert to an empty key, and
  // the result would be empty.
  const std::string hex = m.encodeMsgDev(msg, 0, "\0"s);
  // An ASSERT, because the substr calls below throw if the text is too short.
  ASSERT_EQ(hex.size(), 600u);
  const std::string plain = scramble::unshuffle(hex);
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const int expected = static_cast<int>(i < 256 ? i : i - 256);
    EXPECT_EQ(scramble::parse_hex_swapped(plain.substr(2 * i, 2)), expected) << i;
  }
  // 299 - 256 = 43, written out so that the wrap is also checked without the formula in the loop.
  EXPECT_EQ(scramble::parse_hex_swapped(plain.substr(2 * 299, 2)), 43);
  EXPECT_EQ(m.decodeMsgDev(hex, 0, "\0"s), msg);
}

TEST(ScrambleMembers, NonHexPairsAndOddLengths) {
  const Msgs m;
  // "ZZ" unshuffles to "ZZ", reads as byte 0, then meets key 'K' and counter 0.
  EXPECT_EQ(m.decodeMsgDev("ZZ", 0, "K"), "K");
  // Three characters give two bytes, the last from a single digit; nothing breaks.
  EXPECT_EQ(m.decodeMsgDev("123", 0, "K").size(), 2u);
  // "12345" unshuffles to the four characters "3142", but the number of bytes follows the received
  // length: pairs start at 0, 2 and 4, and the last pair is empty and reads as 0.
  EXPECT_EQ(m.decodeMsgDev("12345", 0, "K").size(), 3u);
}

// Messages of up to 700 bytes pass the counter's wrap more than once, and keys may be longer or
// shorter than the message. Keys start at length 1 because an empty key cannot be reversed.
TEST(ScrambleMembers, RoundTripOfRandomMessagesAndKeys) {
  const Msgs m;
  std::mt19937 gen(20261222);
  // The distribution draws int and the result is cast, since the standard does not allow char as
  // its type.
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> msg_len(0, 700);
  std::uniform_int_distribution<int> key_len(1, 40);
  std::uniform_int_distribution<int32_t> sock(0, dranvek::kLastSocketIndex);
  for (int round = 0; round < 500; ++round) {
    std::string msg(static_cast<std::size_t>(msg_len(gen)), '\0');
    for (char& ch : msg) ch = static_cast<char>(byte(gen));
    std::string key(static_cast<std::size_t>(key_len(gen)), '\0');
    for (char& ch : key) ch = static_cast<char>(byte(gen));
    const int32_t idx = sock(gen);
    const std::string scrambled = m.encodeMsgDev(msg, idx, key);
    ASSERT_EQ(scrambled.size(), 2 * msg.size());
    ASSERT_EQ(m.decodeMsgDev(scrambled, idx, key), msg) << "round " << round;
  }
}

// The members written step by step from the routines, to hold the library's direct loops to.
std::string reference_encode(const std::string& msg, const std::string& key) {
  std::string hex;
  for (char ch : scramble::apply_key_stream(msg, key)) {
    hex += scramble::hex_byte_swapped(static_cast<uint8_t>(ch));
  }
  // Shuffling swapped pairs puts the high digits in the first half and the low digits in the
  // second. Bytes 1A 2B are "A1B2" when swapped and "12AB" when shuffled. The direct loops rely on
  // this layout.
  return scramble::shuffle(hex);
}

// The loop runs over the received length and not over the unshuffled one, which can be one
// character shorter. The missing pair then reads as byte 0, so an odd text of m characters always
// gives (m + 1) / 2 bytes.
std::string reference_decode(const std::string& msg, const std::string& key) {
  const std::string h = scramble::unshuffle(msg);
  std::string bytes;
  for (std::size_t pos = 0; pos < msg.size(); pos += 2) {
    bytes.push_back(static_cast<char>(
        scramble::parse_hex_swapped(pos < h.size() ? h.substr(pos, 2) : std::string())));
  }
  return scramble::apply_key_stream(bytes, key);
}

// The multi-pass members and the routines they called, as they stood before the one-pass
// encode_message / decode_message, kept here unchanged (but renamed) to hold those to.
constexpr std::array<int8_t, 256> kMultiPassHexValue = [] {
  std::array<int8_t, 256> t{};
  // Characters that are no hex digit stay at -1. The decoder depends on that value being negative.
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<int8_t>(10 + i);
    t['a' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

// Serves the odd-length path of multi_pass_decode, while the even path looks digits up in the
// table above. Both must accept the same characters.
int multi_pass_hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

uint8_t multi_pass_parse_hex_swapped(std::string_view t) {
  if (t.size() > 2) return 0;
  int sum = 0;
  int weight = 16;
  // Walks from the last character back, giving it weight 16 and the one before it weight 1.
  // Setting the weight to 1 is enough because longer texts were refused above, and the largest
  // sum, 15 * 16 + 15 = 255, fits the result.
  for (auto it = t.rbegin(); it != t.rend(); ++it) {
    const int v = multi_pass_hex_value(*it);
    if (v < 0) return 0;
    sum += v * weight;
    weight = 1;
  }
  return static_cast<uint8_t>(sum);
}

std::string multi_pass_unshuffle(std::string_view t) {
  std::size_t n = t.size() / 2;
  // Rounds an odd length's half to the nearest even number: 5 / 2 goes down to 2, 7 / 2 goes up to
  // 4. After rounding up, n + i can pass the end of the text, and after rounding down the last
  // character is never read.
  if (t.size() % 2 == 1 && n % 2 == 1) ++n;
  std::string out;
  out.reserve(2 * n);
  auto append_at = [&](std::size_t pos1) {  // 1-based; past the end gives nothing
    if (pos1 >= 1 && pos1 <= t.size()) out.push_back(t[pos1 - 1]);
  };
  // Takes one character from the second half, then one from the first, which restores the swapped
  // pairs with the low digit in front.
  for (std::size_t i = 1; i <= n; ++i) {
    append_at(n + i);
    append_at(i);
  }
  return out;
}

// XORs each byte with the repeating key and a counter of its position modulo 256. XOR undoes
// itself, so the same routine scrambles and unscrambles. The key must not be empty when there are
// bytes to process, because key[0] is read at once; both callers deal with an empty key first.
std::string multi_pass_key_stream(std::string_view bytes, std::string_view key) {
  std::string out(bytes.size(), '\0');
  std::size_t k = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned key_byte = static_cast<unsigned char>(key[k]);
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    out[i] = static_cast<char>(key_byte ^ b ^ (i & 0xFF));
    // Steps through the key without a division. A one-byte key goes back to 0 after each byte.
    if (++k == key.size()) k = 0;
  }
  return out;
}

std::string multi_pass_decode(const std::string& msg1, const std::string& userkey) {
  // Must stay ahead of the key check, so that an empty message with an empty key gives an empty
  // result and no error.
  if (msg1.empty()) return {};
  if (userkey.empty()) {
    throw MsgsError(MsgsError::Kind::kInvalidArgument, "decodeMsgDev: the key is empty");
  }
  std::string bytes;
  // For an even length the first half holds the high digits and the second half the low ones, so
  // each byte is read straight from positions i and n + i without unshuffling.
  if (msg1.size() % 2 == 0) {
    const std::size_t n = msg1.size() / 2;
    bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const int high = kMultiPassHexValue[static_cast<unsigned char>(msg1[i])];
      const int low = kMultiPassHexValue[static_cast<unsigned char>(msg1[n + i])];
      // One test covers both digits: valid ones are 0 to 15, and OR with a -1 leaves the sign bit
      // set. A pair with one bad digit becomes byte 0 as a whole.
      bytes[i] = static_cast<char>((high | low) < 0 ? 0 : high * 16 + low);
    }
  } else {
    // Odd lengths do not split into two equal halves, so they take the literal route of
    // unshuffling and then reading pairs. For "123" the unshuffled text is "312", read as the pair
    // "31" and the lone digit "2".
    const std::string h = multi_pass_unshuffle(msg1);
    bytes.reserve((msg1.size() + 1) / 2);
    for (std::size_t pos = 0; pos < msg1.size(); pos += 2) {
      const std::string_view pair =
          pos < h.size() ? std::string_view(h).substr(pos, 2) : std::string_view();
      bytes.push_back(static_cast<char>(multi_pass_parse_hex_swapped(pair)));
    }
  }
  return multi_pass_key_stream(bytes, userkey);
}

std::string multi_pass_encode(const std::string& msg1, const std::string& userkey) {
  // Unlike decoding, encoding with an empty key returns nothing and does not throw.
  if (userkey.empty()) return {};
  const std::string bytes = multi_pass_key_stream(msg1, userkey);
  constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t n = bytes.size();
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(bytes[i]);
    // High digits fill the first half and low digits the second, the order that swapping and
    // shuffling would produce, in a single pass over the bytes.
    out[i] = kHex[x >> 4];
    out[n + i] = kHex[x & 0x0F];
  }
  return out;
}

TEST(ScrambleMembers, MatchTheStepByStepDefinition) {
  const Msgs m;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(0, 90);
  // Both cases of hex digits, plus characters that are no digits, one of them above 127, so that
  // table lookups with a negative char would show up.
  const std::string alphabet = "0123456789ABCDEFabcdefG -\xFF";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 300; ++round) {
    std::string msg(static_cast<std::size_t>(len(gen)), '\0');
    for (char& ch : msg) ch = static_cast<char>(byte(gen));
    // Key lengths 1 to 9, never 0, because the reference functions have no handling of their own
    // for an empty key.
    std::string key(1 + static_cast<std::size_t>(len(gen)) % 9, '\0');
    for (char& ch : key) ch = static_cast<char>(byte(gen));
    ASSERT_EQ(m.encodeMsgDev(msg, 1, key), reference_encode(msg, key));
    // Arbitrary received texts, odd and even, hex and not.
    std::string text(static_cast<std::size_t>(len(gen)), '\0');
    for (char& ch : text) ch = alphabet[pick(gen)];
    ASSERT_EQ(m.decodeMsgDev(text, 1, key), reference_decode(text, key)) << '"' << text << '"';
  }
}

// [s] for a failure message: its length and its first bytes in hex.
std::string shown(const std::string& s) {
  std::string out = std::to_string(s.size()) + " bytes:";
  // Long inputs are cut to 24 bytes to keep the message readable. The length in front still tells
  // how much there was.
  for (std::size_t i = 0; i < s.size() && i < 24; ++i) {
    out += ' ' + scramble::hex_byte(static_cast<uint8_t>(s[i]));
  }
  return s.size() > 24 ? out + " ..." : out;
}

// The one-pass routines and the members against the multi-pass code in every direction: [msg]
// scrambled, scrambled back, and a received [text] unscrambled.
testing::AssertionResult same_as_multi_pass(const std::string& msg, const std::string& text,
                                            const std::string& key) {
  // Returns at the first difference and names the routine that differed, so that the callers'
  // loops report the inputs along with the failing step.
  const Msgs m;
  auto failure = [&](const char* what) {
    return testing::AssertionFailure() << what << "\n  msg " << shown(msg) << "\n  text "
                                       << shown(text) << "\n  key " << shown(key);
  };
  const std::string scrambled = multi_pass_encode(msg, key);
  if (scramble::encode_message(msg, key) != scrambled) return failure("encode_message");
  if (m.encodeMsgDev(msg, 0, key) != scrambled) return failure("encodeMsgDev");
  // With an empty key, decode_message returns an empty string while the member throws for a text
  // with content. The member is therefore not called here, and the round trip is skipped because
  // the scrambled text is empty.
  if (key.empty()) {
    if (!scramble::decode_message(text, key).empty()) return failure("decode with empty key");
    return testing::AssertionSuccess();
  }
  if (scramble::decode_message(scrambled, key) != msg) return failure("round trip");
  const std::string plain = multi_pass_decode(text, key);
  if (scramble::decode_message(text, key) != plain) return failure("decode_message");
  if (m.decodeMsgDev(text, 0, key) != plain) return failure("decodeMsgDev");
  return testing::AssertionSuccess();
}

// Runs the full product of keys and messages, then of keys and received texts. Messages test both
// directions, while the texts are paired with an empty message because only their decoding
// matters.
TEST(ScrambleRoutines, OnePassMatchesTheMultiPassCodeOnEdgeCases) {
  std::string all_bytes(256, '\0');
  for (int b = 0; b < 256; ++b) all_bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
  // Around the counter's wrap at 256, NUL and high bytes, odd lengths.
  std::vector<std::string> messages = {
      "", "\0"s, "A", "AB", "abc", "\x80", "\xFF\x00\xFF"s, "hello\0world"s, all_bytes};
  // The last byte of these lengths has counter 254, 255 and 0 again.
  for (std::size_t n : {255, 256, 257}) messages.emplace_back(n, '\0');
  messages.emplace_back(513, '\xFF');
  // Empty, one byte, key lengths that divide 256 and that do not, one longer than most messages.
  std::vector<std::string> keys = {
      "", "\0"s, "\xFF", "K", "k1", "\x80\x01\xFE\x7F\x00\xC3\x5A\xA5\x10\x20\x30\x40\x50"s};
  keys.push_back(std::string(256, '\x5A'));
  // Lengths 255 and 257 beside 256 make the key's repeat drift against the counter's, where the
  // 256-byte key above stays in step with it.
  keys.push_back(all_bytes.substr(1, 255));
  keys.push_back(all_bytes + "\x01");
  keys.push_back(std::string(600, '\xEE'));
  // Received texts, odd and even: halves of m and m + 1, non-hex pairs, either case, NUL.
  std::vector<std::string> texts = {
      "",      "0",       "Z",   "F",        "00",        "ZZ",    "0Z", "Z0", "aB", "123",
      "12345", "1234567", "fF0", "\xFF\xFF", "123456789", "G0G0G", "-1", " 1", "1 "};
  // Adds lengths 22, 23 and 24, each ending in zeros where characters were appended.
  for (std::string hex = "0123456789abcdefABCDEF"; hex.size() < 25; hex += '0') {
    texts.push_back(hex);
  }
  texts.push_back("\0\0\0"s);
  // 511 and 513 both get a half of 256, one by rounding up and the other by rounding down.
  texts.push_back(std::string(511, 'f'));
  texts.push_back(std::string(513, 'A'));
  for (int b = 0; b < 256; ++b) {  // every byte where a single digit, a pair or a tail is read
    const char c = static_cast<char>(b);
    // The # marks where the byte goes. In "1#2", which unshuffles to "21#", it is read as a lone
    // digit; in "A#" it is the low digit of a pair; in "12#45" it shares a pair with the 1; in
    // "123#567" it is the tail left after three pairs. A text of "#" alone is dropped by the
    // unshuffling and gives byte 0.
    for (std::string t : {"#"s, "1#2"s, "##"s, "12#45"s, "123#567"s, "A#"s}) {
      for (char& ch : t) ch = ch == '#' ? c : ch;
      texts.push_back(t);
    }
  }
  const Msgs m;
  for (const std::string& key : keys) {
    for (const std::string& msg : messages) {
      // A scrambled text cut to an odd length, as a receiver may get it.
      std::string cut = m.encodeMsgDev(msg, 0, key);
      // An empty message or an empty key gives an empty text, on which pop_back is undefined.
      if (!cut.empty()) cut.pop_back();
      EXPECT_TRUE(same_as_multi_pass(msg, cut, key));
    }
    for (const std::string& text : texts) EXPECT_TRUE(same_as_multi_pass("", text, key));
  }
}

TEST(ScrambleRoutines, OnePassMatchesTheMultiPassCodeOnRandomInputs) {
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> coin(0, 3);
  const std::string hex_digits = "0123456789ABCDEFabcdef";
  std::uniform_int_distribution<std::size_t> digit(0, hex_digits.size() - 1);
  // Short lengths half the time, so that odd and tiny inputs come up often.
  auto length = [&](std::size_t most) {
    // Two of the four coin values choose the short range of 0 to 40, the other two the full range.
    return std::uniform_int_distribution<std::size_t>(0, coin(gen) < 2 ? 40 : most)(gen);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string msg(length(1100), '\0');
    for (char& ch : msg) ch = static_cast<char>(byte(gen));
    // The 1 in front keeps the key from being empty; that case belongs to the edge case test.
    std::string key(1 + length(300), '\0');
    for (char& ch : key) ch = static_cast<char>(byte(gen));
    // Mostly hex digits, with any byte now and then.
    std::string text(length(1100), '\0');
    for (char& ch : text) {
      // One character in four is drawn from all byte values, so most pairs are valid hex and some
      // are not.
      ch = coin(gen) == 0 ? static_cast<char>(byte(gen)) : hex_digits[digit(gen)];
    }
    ASSERT_TRUE(same_as_multi_pass(msg, text, key)) << "round " << round;
  }
}

TEST(ScrambleMembers, ErrorsOfTheMembers) {
  const Msgs m;
  struct Row {
    const char* name;
    // The calls are stored and not made here, so that the exception arises inside the try block of
    // its own row.
    std::function<void()> call;
    MsgsError::Kind kind;
  };
  // Index 501 lies just past the last valid one. Encoding with index -1 and an empty key must
  // still report kIndex, which shows that the index is checked before the empty key returns early.
  const std::vector<Row> rows = {
      {"decode sockidx 501", [&] { m.decodeMsgDev("00", 501, "k"); }, MsgsError::Kind::kIndex},
      {"decode sockidx -1", [&] { m.decodeMsgDev("00", -1, "k"); }, MsgsError::Kind::kIndex},
      {"encode sockidx 501", [&] { m.encodeMsgDev("a", 501, "k"); }, MsgsError::Kind::kIndex},
      {"encode sockidx -1", [&] { m.encodeMsgDev("a", -1, ""); }, MsgsError::Kind::kIndex},
      {"secure sockidx 501", [&] { m.SendSecureRequestMsgDev(501, "k"); }, MsgsError::Kind::kIndex},
      {"secure sockidx -1", [&] { m.SendSecureRequestMsgDev(-1, "k"); }, MsgsError::Kind::kIndex},
      {"decode with empty key", [&] { m.decodeMsgDev("00", 0, ""); },
       MsgsError::Kind::kInvalidArgument},
      {"secure with empty key data", [&] { m.SendSecureRequestMsgDev(0, ""); },
       MsgsError::Kind::kInvalidArgument},
      {"secure with 256 characters", [&] { m.SendSecureRequestMsgDev(0, std::string(256, 'k')); },
       MsgsError::Kind::kInvalidArgument},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << row.name << ": no error";
    } catch (const MsgsError& e) {
      EXPECT_EQ(e.kind(), row.kind) << row.name << ": " << e.what();
    }
  }
  // The largest accepted values, the counterparts of the rows above: index 500, and 255 characters
  // of key data, the most a single length byte can express.
  EXPECT_NO_THROW(m.decodeMsgDev("00", 500, "k"));
  EXPECT_NO_THROW(m.encodeMsgDev("a", 500, "k"));
  EXPECT_NO_THROW(m.SendSecureRequestMsgDev(500, "k"));
  EXPECT_NO_THROW(m.SendSecureRequestMsgDev(0, std::string(255, 'k')));
}

std::vector<uint8_t> hex_to_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  // The bound i + 1 leaves out a lone digit at the end instead of reading past it.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// What a receiving peer does with a secure request: recover the connection key S from C and r,
// the key data from B and S, and check A against the verification text.
struct Received {
  // Recovered as B XOR S, so it is right only if the connection key and its direction are.
  std::string keydata;
  std::string connection_key;
  std::string verification;
  // The byte r: it masks the connection key, and its parity gives the order in which that key is
  // applied.
  int mask_byte = 0;
};

Received receive_secure_request(const std::string& hex, uint8_t mask,
                                const std::string& expected_text) {
  const std::vector<uint8_t> bytes = hex_to_bytes(hex);
  Received got;
  // The first byte is the length XORed with the mask. After it come B with n bytes, r with one, C
  // with n and A with 18, which makes 2n + 20 bytes. The positions below follow from that order.
  const std::size_t n = bytes.at(0) ^ mask;
  const std::size_t b_at = 1;
  const std::size_t r_at = b_at + n;
  const std::size_t c_at = r_at + 1;
  const std::size_t a_at = c_at + n;
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns a Received. If the request is too short, the at() calls throw.
  EXPECT_EQ(bytes.size(), a_at + dranvek::kVerificationTextLength);
  got.mask_byte = bytes.at(r_at);
  // The whole connection key has to be recovered before the next loop, which may read it from its
  // end.
  for (std::size_t i = 0; i < n; ++i) {
    got.connection_key.push_back(static_cast<char>(bytes.at(c_at + i) ^ got.mask_byte));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // An even r uses the connection key from front to back, an odd r from back to front. With n =
    // 10 and an odd r, the first byte of B belongs to S[9].
    const std::size_t s = got.mask_byte % 2 == 0 ? i : n - 1 - i;
    got.keydata.push_back(
        static_cast<char>(bytes.at(b_at + i) ^ static_cast<uint8_t>(got.connection_key[s])));
  }
  std::string a;
  for (std::size_t i = 0; i < expected_text.size(); ++i) a.push_back(bytes.at(a_at + i));
  // XOR undoes itself, so running A through the key stream again with the recovered key data
  // yields the verification text.
  got.verification = scramble::apply_key_stream(a, got.keydata);
  return got;
}

TEST(SecureRequest, LengthAndUpperCaseHex) {
  const Msgs m;
  const std::string hex = m.SendSecureRequestMsgDev(3, "0123456789");
  // Two hex digits for each of 2 * 10 + 20 bytes.
  EXPECT_EQ(hex.size(), 80u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(m.SendSecureRequestMsgDev(3, std::string(255, 'x')).size(), 4u * 255 + 40);
  // Equal key data must not give equal requests, since the connection key and r are drawn anew.
  EXPECT_NE(m.SendSecureRequestMsgDev(3, "0123456789"), m.SendSecureRequestMsgDev(3, "0123456789"));
}

TEST(SecureRequest, AReceiverRebuildsKeyDataAndConnectionKey) {
  const Msgs m;
  // A NUL and bytes above 127 show that the key data is handled by its length and as raw bytes.
  const std::string keydata = "k\x00\xFFy-data\x7F"s;
  std::set<int> parities;
  // The parity of r is random, so requests are repeated until both orders have been seen. If the
  // two are about equally likely, 64 rounds without one of them practically do not happen.
  for (int round = 0; round < 64 && parities.size() < 2; ++round) {
    const std::string hex = m.SendSecureRequestMsgDev(42, keydata);
    const Received got =
        receive_secure_request(hex, dranvek::kDefaultLengthMask, dranvek::verification_text());
    EXPECT_EQ(got.keydata, keydata);
    EXPECT_EQ(got.verification, dranvek::kDefaultVerificationText);
    // Sending also stores both keys under the socket index, and they must be the ones the receiver
    // works out.
    EXPECT_EQ(got.connection_key, scramble::connection_key_table_entry(42));
    EXPECT_EQ(scramble::key_table_entry(42), keydata);
    EXPECT_LT(got.mask_byte, 255);
    parities.insert(got.mask_byte % 2);
  }
  EXPECT_EQ(parities.size(), 2u) << "both key orders seen";
}

TEST(SecureRequest, FollowsTheConfiguredPeerSettings) {
  const Msgs m;
  dranvek::set_verification_text("peer-check-text-18");
  dranvek::set_length_mask(0xC3);
  const std::string hex = m.SendSecureRequestMsgDev(1, "abc");
  const Received got = receive_secure_request(hex, 0xC3, "peer-check-text-18");
  // Both settings outlive this test, and other tests expect the defaults, so they go back before
  // the results are checked.
  dranvek::set_verification_text(dranvek::kDefaultVerificationText);
  dranvek::set_length_mask(dranvek::kDefaultLengthMask);
  // 3 XOR 0xC3 is 0xC0.
  EXPECT_EQ(hex_to_bytes(hex).at(0), 3 ^ 0xC3);
  EXPECT_EQ(got.keydata, "abc");
  EXPECT_EQ(got.verification, "peer-check-text-18");
}

TEST(SecureRequest, TablesArePerThread) {
  const Msgs m;
  m.SendSecureRequestMsgDev(7, "main-thread");
  // A start value other than empty proves that the thread really wrote its result.
  std::string seen_key = "unset";
  std::string seen_connection = "unset";
  std::thread other([&] {
    seen_key = scramble::key_table_entry(7);
    seen_connection = scramble::connection_key_table_entry(7);
  });
  // The join must come before the strings are read, as the other thread writes them without a
  // lock.
  other.join();
  EXPECT_EQ(seen_key, "");
  EXPECT_EQ(seen_connection, "");
  EXPECT_EQ(scramble::key_table_entry(7), "main-thread");
  // The connection key is as long as the key data, here the 11 characters of "main-thread".
  EXPECT_EQ(scramble::connection_key_table_entry(7).size(), 11u);
}

TEST(RandomKey, OsBytesOrTheGeneratorsWhenTheyFail) {
  // The source is passed in, so both outcomes can be forced. When it reports success its bytes are
  // taken unchanged, including 0xFF.
  const std::string fixed = scramble::random_key(40, [](std::span<unsigned char> out) {
    for (unsigned char& b : out) b = 0xFF;
    return true;
  });
  EXPECT_EQ(fixed, std::string(40, '\xFF'));
  const std::string fallback =
      scramble::random_key(200, [](std::span<unsigned char>) { return false; });
  ASSERT_EQ(fallback.size(), 200u);
  // The fallback yields values from 0 to 254 only, which distinguishes it from the source above.
  for (char ch : fallback) EXPECT_LT(static_cast<unsigned char>(ch), 255);
  EXPECT_EQ(scramble::random_key(0), "");
  EXPECT_EQ(scramble::random_key(16).size(), 16u);
  EXPECT_NE(scramble::random_key(16), scramble::random_key(16));
}

}  // namespace

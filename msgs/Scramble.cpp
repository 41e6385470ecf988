#include "msgs/Scramble.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <vector>

#include "dranvek/Msgs.h"

namespace dranvek::scramble {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kTableSize = static_cast<std::size_t>(kLastSocketIndex) + 1;

// Values 0..15 of a hex digit (either case), -1 otherwise.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// The digit and value forms below are arithmetic rather than table look-ups so that the
// message loops compile to vector code.
unsigned char hex_digit(unsigned char v) {  // v in 0..15
  return static_cast<unsigned char>(v + (v < 10 ? '0' : 'A' - 10));
}

// Set in digit_value's result for a byte that is not a hex digit.
constexpr unsigned char kNotADigit = 0x80;

// 0..15 for a hex digit of either case, kNotADigit for every other byte.
unsigned char digit_value(unsigned char ch) {
  const auto decimal = static_cast<unsigned char>(ch - '0');
  const auto letter = static_cast<unsigned char>((ch | 0x20) - 'a');  // 'A'..'F' as 'a'..'f'
  if (decimal < 10) return decimal;
  return letter < 6 ? static_cast<unsigned char>(letter + 10) : kNotADigit;
}

// The key repeated end to end, so that the message loops walk the message in stretches that
// start on a key boundary and need no key index of their own. A key shorter than kMinStretch is
// repeated to the first whole number of keys reaching kMinStretch bytes, or only as far as the
// message goes; a longer key is used as it is.
class KeyStretch {
 public:
  static constexpr std::size_t kMinStretch = 256;

  std::span<const unsigned char> over(std::string_view key, std::size_t message_size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    if (key.size() >= kMinStretch) return {bytes, key.size()};
    const std::size_t whole = (kMinStretch + key.size() - 1) / key.size() * key.size();
    const std::size_t size = std::min(whole, std::max(message_size, key.size()));
    std::copy(bytes, bytes + key.size(), buffer_.begin());
    for (std::size_t filled = key.size(); filled < size;) {  // doubling copies
      const std::size_t more = std::min(filled, size - filled);
      std::copy_n(buffer_.begin(), more, buffer_.begin() + filled);
      filled += more;
    }
    return {buffer_.data(), size};
  }

 private:
  std::array<unsigned char, 2 * kMinStretch> buffer_;
};

std::mt19937& generator() {
  thread_local std::mt19937 gen(static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return gen;
}

void seed_from_clock() {
  const auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  std::seed_seq seq{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
  generator().seed(seq);
}

struct KeyTables {
  std::array<std::string, kTableSize> key_table;
  std::array<std::string, kTableSize> connection_key_table;
};

KeyTables& tables() {
  thread_local KeyTables t;
  return t;
}

}  // namespace

std::string hex_byte(uint8_t x) { return {kHexDigits[x >> 4], kHexDigits[x & 0x0F]}; }

std::string hex_byte_swapped(uint8_t x) { return {kHexDigits[x & 0x0F], kHexDigits[x >> 4]}; }

uint8_t parse_hex_swapped(std::string_view t) {
  if (t.size() > 2) return 0;
  int sum = 0;
  int weight = 16;
  for (auto it = t.rbegin(); it != t.rend(); ++it) {
    const int v = hex_value(*it);
    if (v < 0) return 0;
    sum += v * weight;
    weight = 1;
  }
  return static_cast<uint8_t>(sum);
}

std::string shuffle(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 1; i < t.size(); i += 2) out.push_back(t[i]);
  for (std::size_t i = 0; i < t.size(); i += 2) out.push_back(t[i]);
  return out;
}

std::string unshuffle(std::string_view t) {
  // Half the length, halves to even: odd lengths 2m+1 give m when m is even, m+1 when odd.
  std::size_t n = t.size() / 2;
  if (t.size() % 2 == 1 && n % 2 == 1) ++n;
  std::string out;
  out.reserve(2 * n);
  auto append_at = [&](std::size_t pos1) {  // 1-based; past the end gives nothing
    if (pos1 >= 1 && pos1 <= t.size()) out.push_back(t[pos1 - 1]);
  };
  for (std::size_t i = 1; i <= n; ++i) {
    append_at(n + i);
    append_at(i);
  }
  return out;
}

std::string apply_key_stream(std::string_view bytes, std::string_view key) {
  std::string out(bytes.size(), '\0');
  std::size_t k = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned key_byte = static_cast<unsigned char>(key[k]);
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    out[i] = static_cast<char>(key_byte ^ b ^ (i & 0xFF));
    if (++k == key.size()) k = 0;
  }
  return out;
}

std::string encode_message(std::string_view msg, std::string_view key) {
  if (key.empty()) return {};
  const std::size_t n = msg.size();
  std::string out(2 * n, '\0');
  KeyStretch stretch;
  const std::span<const unsigned char> stream = stretch.over(key, n);
  const auto* in = reinterpret_cast<const unsigned char*>(msg.data());
  auto* high = reinterpret_cast<unsigned char*>(out.data());
  auto* low = high + n;
  for (std::size_t base = 0; base < n; base += stream.size()) {
    const std::size_t len = std::min(stream.size(), n - base);
    for (std::size_t j = 0; j < len; ++j) {
      const unsigned char x = in[base + j] ^ stream[j] ^ static_cast<unsigned char>(base + j);
      high[base + j] = hex_digit(x >> 4);
      low[base + j] = hex_digit(x & 0x0F);
    }
  }
  return out;
}

std::string decode_message(std::string_view text, std::string_view key) {
  if (text.empty() || key.empty()) return {};
  const std::size_t pairs = text.size() / 2;
  const bool odd = text.size() % 2 == 1;
  // Where the low digits start: half the length, an odd m of 2m+1 rounding up to m + 1.
  const std::size_t low_at = odd && pairs % 2 == 1 ? pairs + 1 : pairs;
  std::string out(pairs + (odd ? 1 : 0), '\0');
  KeyStretch stretch;
  const std::span<const unsigned char> stream = stretch.over(key, pairs);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t base = 0; base < pairs; base += stream.size()) {
    const std::size_t len = std::min(stream.size(), pairs - base);
    for (std::size_t j = 0; j < len; ++j) {
      const unsigned char high = digit_value(in[base + j]);
      const unsigned char low = digit_value(in[low_at + base + j]);
      const auto x =
          static_cast<unsigned char>(((high | low) & kNotADigit) ? 0 : (high << 4) | low);
      bytes[base + j] = x ^ stream[j] ^ static_cast<unsigned char>(base + j);
    }
  }
  if (odd) {
    // The last byte has no low digit: its high digit is text[m] when the low digits start at
    // m + 1, and there is none when they start at m.
    const unsigned char high = low_at > pairs ? digit_value(in[pairs]) : kNotADigit;
    const auto x = static_cast<unsigned char>((high & kNotADigit) ? 0 : high << 4);
    bytes[pairs] =
        x ^ static_cast<unsigned char>(key[pairs % key.size()]) ^ static_cast<unsigned char>(pairs);
  }
  return out;
}

bool os_random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::string random_key(std::size_t n, const RandomSource& source) {
  seed_from_clock();
  std::uniform_int_distribution<int> draw(0, 254);
  std::string key(n, '\0');
  for (char& ch : key) ch = static_cast<char>(draw(generator()));
  std::vector<unsigned char> bytes(n);
  if (source && source(bytes)) {
    for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<char>(bytes[i]);
  }
  return key;
}

int draw_mask_byte() {
  std::uniform_int_distribution<int> draw(0, 254);
  return draw(generator());
}

const std::string& key_table_entry(int32_t sockidx) {
  return tables().key_table.at(static_cast<std::size_t>(sockidx));
}

const std::string& connection_key_table_entry(int32_t sockidx) {
  return tables().connection_key_table.at(static_cast<std::size_t>(sockidx));
}

void store_keys(int32_t sockidx, std::string keydata, std::string connection_key) {
  KeyTables& t = tables();
  t.key_table.at(static_cast<std::size_t>(sockidx)) = std::move(keydata);
  t.connection_key_table.at(static_cast<std::size_t>(sockidx)) = std::move(connection_key);
}

}  // namespace dranvek::scramble

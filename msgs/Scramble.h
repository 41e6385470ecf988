// The library's own scrambling routines and key tables behind the Msgs members. Not installed:
// tests and the library itself include it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace dranvek::scramble {

// x as two upper-case hex digits, high digit first ("0A").
std::string hex_byte(uint8_t x);
// The same two digits, low digit first ("A0" for 10).
std::string hex_byte_swapped(uint8_t x);
// Reads one or two hex digits written low digit first (the last counts 16 times); 0 for a
// non-hex character or a text of more than two characters.
uint8_t parse_hex_swapped(std::string_view t);
// Characters at positions 2, 4, 6, ... then those at 1, 3, 5, ... (1-based).
std::string shuffle(std::string_view t);
// With n = half the length rounded half to even: t[n+1], t[1], t[n+2], t[2], ... t[2n], t[n];
// positions past the end give nothing. Undoes shuffle for even lengths.
std::string unshuffle(std::string_view t);

// Applies the key stream to [bytes]: byte i meets key byte (i mod key length) and counter
// (i mod 256). [key] must not be empty.
std::string apply_key_stream(std::string_view bytes, std::string_view key);

// The message scrambling of Msgs::encodeMsgDev in one pass over [msg]: byte i becomes
// msg[i] ^ key[i mod key length] ^ (i mod 256), written as the high hex digits of all bytes
// followed by their low digits (upper case, twice the length of [msg]). An empty key gives the
// empty text.
std::string encode_message(std::string_view msg, std::string_view key);
// Its inverse in one pass over [text], as Msgs::decodeMsgDev reads it: byte i has high digit
// text[i] and low digit text[h + i], where h is half the length (odd lengths 2m+1 take h = m
// for even m, m + 1 for odd m), and a pair that is not two hex digits reads as 0. An odd length
// gives a last byte m from text[m] alone (high digit, low 0) when h = m + 1, and 0 when h = m;
// it then meets the key stream like every other byte. An empty text or key gives the empty text.
std::string decode_message(std::string_view text, std::string_view key);

// Fills [out] with OS random bytes; false when the OS cannot.
using RandomSource = std::function<bool(std::span<unsigned char> out)>;
bool os_random_bytes(std::span<unsigned char> out);

// n characters drawn from the clock-seeded generator (codes 0..254), then overwritten by
// [source]; when the source fails the generator's characters stand.
std::string random_key(std::size_t n, const RandomSource& source = os_random_bytes);

// A draw 0..254 of this thread's clock-seeded generator.
int draw_mask_byte();

// This thread's tables, entries 0..kLastSocketIndex; for tests and the secure request only.
const std::string& key_table_entry(int32_t sockidx);
const std::string& connection_key_table_entry(int32_t sockidx);
void store_keys(int32_t sockidx, std::string keydata, std::string connection_key);

}  // namespace dranvek::scramble

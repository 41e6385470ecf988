// The one table of statement letters: for each letter the record letter it stores, the
// procedure that scans its operands into the opened record and the builder of its listing
// description. The compiler and the compiler window both go through this table.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ScriptEngineState.h"

namespace tessivo {

// The mark a compiled line's listing line starts with, as the scan of the line leaves it.
enum class LineMark : uint8_t { None, Error, MissingSemicolon, Insufficient, InvalidCondition };

// The text of [mark]; empty for None.
inline std::string_view mark_text(LineMark mark) {
  static constexpr std::array<std::string_view, 5> kTexts = {
      "", "*Error* ", "*Error* Missing Semicolon ", "*Error* Insufficient Parameters ",
      " Invalid Condition "};
  return kTexts[static_cast<std::size_t>(mark)];
}

// What a label or jump reads when the line names no label at all.
inline constexpr std::string_view kInvalidLabel = "Invalid Label";

// A problem a scan met on its line: the columns it concerns (1-based, [end_column] one past
// the last) and the reason in plain words.
struct LineProblem {
  int column = 0;
  int end_column = 0;
  std::string reason;
};

// The line being compiled. The compiler opens [record] before calling the statement's scan;
// every scan sets [mark], the listing's mark for the line, and leaves [pos] at -1 when the
// line is to be dropped. Beside that, the scan says why in [fault] (the first fault it met) and
// notes in [warnings] what it compiles differently than written; they become the compile's
// diagnostics. [fault] and [warnings] come empty and are kept by the compiler from line to line.
struct LineScan {
  LineScan(ScriptEngineState& engine_in, const std::string& line_in, CompiledLine& record_in,
           int16_t pos_in, LineProblem& fault_in, std::vector<LineProblem>& warnings_in)
      : engine(engine_in),
        line(line_in),
        text(line_in.data() - 1),
        length(static_cast<int16_t>(line_in.size())),
        record(record_in),
        pos(pos_in),
        scan_position(pos_in),
        fault(fault_in),
        warnings(warnings_in) {}

  // Whether the line holds a ';' anywhere; looked for once, unless the scan stands on one.
  bool has_semicolon() {
    if (pos >= 1 && text[pos] == ';') return true;
    if (semicolon_ < 0) semicolon_ = std::string_view(line).find(';') != std::string_view::npos;
    return semicolon_ != 0;
  }

  ScriptEngineState& engine;
  const std::string& line;  // at most kMaxLineLength characters
  const char* text;         // the line's characters by 1-based position; text[length + 1] is 0
  int16_t length;
  CompiledLine& record;
  int16_t pos = 0;            // starts at the statement letter
  int16_t scan_position = 0;  // the last primitive's answer, for `engine.scan_position`
  bool end_of_pairs = false;
  LineMark mark = LineMark::None;
  LineProblem& fault;           // reason empty while none was met
  std::vector<LineProblem>& warnings;

 private:
  int8_t semicolon_ = -1;  // -1 while not looked for
};

// Writes a listing's parts into room a ListingCursor made for them, without a check each. It is
// one pointer, passed and returned by value, so that whoever writes keeps it in a register.
class ListingWriter {
 public:
  explicit ListingWriter(char* at) : at_(at) {}

  void put(std::string_view text) { at_ = std::copy_n(text.data(), text.size(), at_); }
  void put(char c) { *at_++ = c; }
  // The decimal form of [value], at most kNumberRoom characters.
  void put_number(int64_t value) {
    if (value >= 0 && value < 10000) {  // line numbers, counts and most arguments
      const auto n = static_cast<unsigned>(value);
      if (n < 10) {
        *at_++ = static_cast<char>('0' + n);
      } else if (n < 100) {
        put_two_digits(n);
      } else if (n < 1000) {
        *at_++ = static_cast<char>('0' + n / 100);
        put_two_digits(n % 100);
      } else {
        put_two_digits(n / 100);
        put_two_digits(n % 100);
      }
      return;
    }
    at_ = std::to_chars(at_, at_ + kNumberRoom, value).ptr;
  }
  char* at() const { return at_; }

  static constexpr std::size_t kNumberRoom = 20;  // INT64_MIN: a sign and 19 digits

 private:
  // [n] below 100 as two digits, from a table of the pairs "00" to "99".
  void put_two_digits(unsigned n) {
    static constexpr auto kPairs = [] {
      std::array<char, 200> pairs{};
      for (unsigned i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
      }
      return pairs;
    }();
    at_ = std::copy_n(kPairs.data() + 2 * n, 2, at_);
  }

  char* at_;
};

// Writes a listing into room made ahead instead of growing it part by part: a listing line
// asks once for the room its parts can take (room_for), then puts them without a check each,
// itself or through a writer it hands out and takes back.
// While the cursor writes, the text's size is the room made, not what was written; finish()
// cuts it to what was written, and the text is not to be read or changed otherwise before that.
class ListingCursor {
 public:
  // Writes after the text [out] holds.
  explicit ListingCursor(std::string& out) : ListingCursor(out, out.size()) {}
  // Writes from [from] (at most out.size()) on, over what [out] holds there: room it already
  // holds is not filled again (a listing compiled again overwrites the last one).
  ListingCursor(std::string& out, std::size_t from)
      : out_(out), at_(out.data() + from), end_(out.data() + out.size()) {}

  // Makes room for [count] more characters.
  void room_for(std::size_t count) {
    if (static_cast<std::size_t>(end_ - at_) < count) grow(count);
  }
  // The writer's puts, from where the cursor stands.
  void put(std::string_view text) { with_writer([text](ListingWriter& w) { w.put(text); }); }
  void put(char c) { with_writer([c](ListingWriter& w) { w.put(c); }); }
  void put_number(int64_t value) {
    with_writer([value](ListingWriter& w) { w.put_number(value); });
  }
  // A writer from where the cursor stands, and where one that wrote there ended.
  ListingWriter writer() const { return ListingWriter(at_); }
  void take(ListingWriter written) { at_ = written.at(); }
  void finish() { out_.resize(written()); }

  static constexpr std::size_t kNumberRoom = ListingWriter::kNumberRoom;

 private:
  std::size_t written() const { return static_cast<std::size_t>(at_ - out_.data()); }

  template <typename Write>
  void with_writer(Write write) {
    ListingWriter writer(at_);
    write(writer);
    at_ = writer.at();
  }

  // Room within the text's capacity is made a few pages at a time, so that little of it is
  // filled ahead of being written; past the capacity the text grows by at least half.
  void grow(std::size_t count) {
    constexpr std::size_t kAhead = 4096;
    const std::size_t length = written();
    const std::size_t want = length + count;
    out_.resize(want <= out_.capacity() ? std::min(out_.capacity(), want + kAhead)
                                        : std::max(want, out_.size() + out_.size() / 2));
    at_ = out_.data() + length;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* at_;   // where the next character goes
  char* end_;  // end of the room made
};

using StatementScan = void (*)(LineScan& scan);
// Puts the listing description of [record] to [out], which has description_room(record) room,
// and answers the writer past it.
using StatementDescribe = ListingWriter (*)(const CompiledLine& record, ListingWriter out);

struct StatementRule {
  char letter;         // upper-case statement letter as written (':' for labels)
  char record_letter;  // `letter` of the opened record ('L' for labels)
  StatementScan scan;
  StatementDescribe describe;
  const char* form;     // how it is written, e.g. "M c v [c v ...];"
  const char* meaning;  // what it does when run, one sentence
};

// Every statement of the language, in the order of the language's statement table.
std::span<const StatementRule> statement_rules();

namespace statement_detail {
// The rule of each character code; nullptr for characters that open no statement.
extern const std::array<const StatementRule*, 256> kRuleOfCode;
}  // namespace statement_detail

// The rule for an upper-cased statement letter; nullptr for unrecognised and reserved letters.
inline const StatementRule* find_statement_rule(char letter) {
  return statement_detail::kRuleOfCode[static_cast<unsigned char>(letter)];
}

// The description of a compiled record, looked up by its statement (label lines, `I` lines
// by `if_form`, everything else by `letter`); empty for a record no rule describes.
std::string describe_record(const CompiledLine& record);

// Appends the decimal form of [value].
void append_number(std::string& out, int64_t value);

// Room enough for any description of [record]: its fixed words, two numbers and its labels.
inline std::size_t description_room(const CompiledLine& record) {
  return 64 + 2 * ListingCursor::kNumberRoom + record.label.size() +
         std::as_const(record.items)[1].label.size();
}

// The same for any record compiled from a line of [line_size] characters, without reading the
// record: each of its labels is a part of the line or kInvalidLabel.
inline std::size_t description_room(std::size_t line_size) {
  return 64 + 2 * ListingCursor::kNumberRoom + 2 * std::max(line_size, kInvalidLabel.size());
}

// [text] in quotes for a diagnostic's reason, cut short when it is long.
std::string quoted(std::string_view text);

// True when [text], spaces around it removed, is a non-empty run of decimal digits.
bool is_plain_number(std::string_view text);

}  // namespace tessivo

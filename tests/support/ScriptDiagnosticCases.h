// Bad scripts and the exact diagnostics the compiler gives for each, as "LINE:COLUMN: severity:
// reason" texts in the order of the file. The compiler's, tessivo-script check's (plain and
// --json), the API's and the language server's tests all read this one table.
#pragma once

#include <string>
#include <vector>

namespace tessivo::testing {

// Pairs script texts with the diagnostics expected of them, and lets a test replay a text with
// other line ends. diagnostic_cases() hands out the table by reference and uses thirty_targets()
// for a line too long to write out; with_line_ends() turns the LF ends of a text into those a test
// asks for. The expected strings carry line and column numbers counted from 1, so an edit to a
// script text must be followed through to the positions listed beside it. Nothing here runs the
// compiler: a test does that and compares.
struct DiagnosticCase {
  // Points at a string literal, which lasts as long as the program, so nobody owns or frees it.
  const char* name;
  std::string text;  // lines ended by LF; the tests also try CR LF and CR
  // Empty when the script must give no diagnostic at all, as for "clean"; warnings are listed as
  // well as errors.
  std::vector<std::string> expected;
};

// Declares 30 targets and gives 30 values, so the limit of 24 is the only thing to report; the 30
// in the text and the loop's bound must change together. The line has no LF of its own: the
// "async" case adds it.
inline std::string thirty_targets() {
  std::string line = "A 0 30";
  for (int i = 0; i < 30; ++i) line += " 1500";
  return line + ";";
}

// The table is built on the first call, and since the function is inline, the source files that
// include it share one copy. The reference stays good between calls, so a test can loop over it
// without copying.
inline const std::vector<DiagnosticCase>& diagnostic_cases() {
  // A missing ';' is placed one past the last character: "M 0 1500" has eight, hence 2:9 in
  // "pairs". A bad name is placed at its first letter: in "I S 1 EQ 1 J sub;" that is column 14,
  // hence 9:14 in "labels".
  static const std::vector<DiagnosticCase> cases = {
      {"clean", "; a comment line\n:top;\nM 0 1500 1 1200;\nD 100;\nG top;\nE", {}},
      {"warnings_only", "D 40000;\nE", {"1:3: warning: '40000' is above 32767 and is taken as 32767"}},
      {"pairs",
       "D 1;\nM 0 1500\nM 0 1500 fast;\nM 0 1500 1;\nmove 0 to 1500 and 1 to 900;\nE",
       {"2:9: error: missing ';' at the end of the statement",
        "3:10: error: unexpected 'fast' after the pairs: only ';' may follow them",
        "4:10: error: channel '1' has no value: the numbers come in channel and value pairs"}},
      {"numbers",
       "D;\nD 40000;\nK 200;\nP 300;\nM 40000 1500;\nN 5\nD 99999999999;\nE",
       {"1:2: error: expected the delay in milliseconds",
        "2:3: warning: '40000' is above 32767 and is taken as 32767",
        "3:3: warning: '200' is above 127 and is taken as 127",
        "4:3: warning: '300' is above 255 and is taken as 255",
        "5:3: warning: '40000' is above 32767 and is taken as 32767",
        "6:4: error: missing ';' at the end of the statement",
        "7:3: warning: '99999999999' is above 32767 and is taken as 32767"}},
      {"async",
       "A 0 3 1000 1500;\nA 0 1 1000 2000;\n" + thirty_targets() + "\nE",
       {"1:5: error: 3 targets declared but 2 values given",
        "2:5: warning: 2 values given for 1 target: only the first 1 is sent",
        "3:5: warning: 30 targets declared: only the first 24 are sent"}},
      {"conditions",
       "S 4 LE 100 M 0 1000;\nS 4 LE 100 A 0 1 1000;\nI S 4 NE 5 G top;\nS 4 XEQ 5 M 0 1;\n"
       ":top;\nE",
       {"1:5: error: 'LE' is not a condition: use GE, LT or EQ",
        "2:5: warning: 'LE' is not a condition: use GE, LT or EQ; the line is kept but never acts",
        "3:7: error: 'NE' is not a condition: use GE, LT or EQ",
        "4:5: warning: 'XEQ' is accepted, but only GE, LT or EQ exactly can hold when run: this "
        "condition never holds"}},
      {"actions",
       "B 1 X;\nI S 4 EQ 5 Q top;\nO H 12:00 Q top;\nO hours 12:00 G top;\nS 4 EQ 5 W 1 2;\n"
       "I Q 4 EQ 5 G top;\nI X 4 EQ 5 G top;\nB 1 D x;\nI S 4 EQ 5 P x;\nO H G top;\n:top;\nE",
       {"1:5: error: 'X' is not an action of B: use G, J, D, P or H",
        "2:12: error: 'Q' is not an action of I: use G, J, P or H",
        "3:11: error: 'Q' is not an action of O: use G or J",
        "4:3: error: 'hours' is not a unit of O: write H, M or S (one letter)",
        "5:10: error: 'W' is not an action of S: use M, V or A",
        "6:3: warning: I 'Q' does not test a sensor: write I S",
        "7:3: error: I X (a camera condition) is not available: write I S",
        "8:6: warning: no plain number after D: 'x' is taken as 0",
        "9:14: error: P needs the internal script number after it, and nothing else",
        "10:4: error: O needs a time after its unit, e.g. O H 12:02:14 G name;"}},
      {"not_statements",
       "; a comment\nX 1;\nWalk;\n\tM 0 1500;\nQ 5;\n# note\n\t; tabbed comment\nD 1;\nE",
       {"2:1: error: 'X' is a reserved letter, not a statement: the line is not compiled",
        "3:1: error: 'W' is a reserved letter, not a statement: the line is not compiled",
        "4:1: error: a tab before the statement: only spaces may come before its letter, so the "
        "line is not compiled",
        "5:1: error: 'Q' is not a statement letter: the line is not compiled",
        "6:1: warning: the line is not a statement and is ignored: comment lines start with ';'"}},
      {"labels",
       "G nowhere;\nGtop;\nGOTO top;\n: top;\n:top;\n:top;\nG loop ;\n:loop;\n"
       "I S 1 EQ 1 J sub;\n:;\nE",
       {"1:3: error: no label 'nowhere' in the script: add :nowhere; or correct the name",
        "2:5: error: the label name is empty: letters written right after G or J belong to the "
        "statement word (write G name;)",
        "4:2: warning: the label's name ' top' starts with a space: a jump finds it only when "
        "written with that space",
        "6:1: warning: label 'top' is defined again: jumps go to the first, on line 5",
        "7:3: error: no label 'loop ': the label on line 8 is named 'loop' (spaces are part of a "
        "name)",
        "9:14: error: no label 'sub' in the script: add :sub; or correct the name",
        "10:2: warning: the label has no name: no jump can name it"}},
      {"after_end",
       "D 1;\nE\nM 1 1500;",
       {"3:1: error: a statement after E: E must be the last statement compiled, so the script "
        "does not compile (put subroutines before E, with a G over them)"}},
      {"no_end", "M 1 1500;",
       {"1:1: error: the script does not end with E: the last statement compiled is this one"}},
      {"end_alone", "  E",
       {"1:3: error: E alone is not a script: at least one statement must come before it"}},
      {"comments_only", "; only a comment\n",
       {"1:1: error: no statement is compiled: a script needs at least two, the last of them E"}},
  };
  return cases;
}

// [text] with its LF line ends replaced by [line_end].
inline std::string with_line_ends(const std::string& text, const std::string& line_end) {
  // The text must have plain LF ends: a CR already before an LF would stay and be doubled by a CR
  // LF [line_end]. "D 1;\nE" grows from 6 to 7 characters with CR LF, and a last line without an
  // end gets none.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tessivo::testing

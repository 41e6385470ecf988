/*
 * Supplies the window's fixed help texts and turns a given time into the compile header's clock
 * text or a new script's file name. The help texts are built once and handed out by reference; the
 * time texts depend on their argument and, for the header, on the default locale.
 */
#include "compiler_window/CompilerTexts.h"

#include <QLocale>

namespace tessivo {
namespace {

// Keeps the last two decimal digits of a value that is not negative: 7 gives "07" and 123 gives
// "23".
std::string two_digits(int value) {
  std::string out(2, '0');
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out;
}

}  // namespace

const std::string& command_summary() {
  static const std::string text =
      "E; - End Script\r\n"
      ", D; - Delay\r\n"
      ", G; - Goto <Label>\r\n"
      ", M; - Move Servo(s)\r\n"
      ", S; - Get Sensor Value & Move Servo \r\n";
  return text;
}

const std::array<const char*, kExampleCount>& statement_examples() {
  // The entry count must match kExampleCount: too many entries do not compile, but too few would
  // leave null pointers at the end without an error.
  static const std::array<const char*, kExampleCount> examples = {
      "",
      ":loop1; - <label>",
      "E; - End of Script",
      "G loop1; - Goto <Label>",
      "N2; - Set Max Goto Loops to 2",
      "F; - Reset Goto Loop Counter",
      "J loop1; - GoSub <Label>",
      "R; - Return from GoSub",
      "M1 23; - Move Servo 1 to 23",
      "M141 23; - Move Simple Motor#13 Forward to 23 (141 = 128 + 13)",
      "M270 23; - Move Simple Motor#14 Reverse to 23 (270 = 256 + 14)",
      "D100; - Delay 100 ms",
      "O h 12:02:14 G loop2; - If 12:02:14 (hours:min:sec) then Goto loop2",
      "O m 02:14 G loop2; - If 02:14 (min:sec)  then Goto loop2",
      "O s 14 G loop2; - If 14 (sec) then Goto loop2",
      "O h 12:02:14 J loop2; - If 12:02:14 (hours:min:sec) then GoSub loop2",
      "O m 02:14 J loop2; - If 02:14 (min:sec)  then GoSub loop2",
      "O s 14 J loop2; - If 14 (sec) then GoSub loop2",
      "V2 34; - Change Servo 2 speed to 34",
      "K12; - Set Maestro ID = 12",
      "A2 1 34; - Async Move Servo 2 to 34",
      "S1 EQ 34 M1 23; - If Sensor at port 1 = 34 Move Servo 1 to 23",
      "S1 EQ 34 V1 23; - If Sensor at port 1 = 34 Set Servo 1 speed to 23",
      "S1 EQ 34 A1 1 23; - If Sensor at port 1 = 34 Async Move Servo 1 to 23",
      "I S1 EQ 34 G loop1; - If Sensor at Port 1 = 34 goto loop1",
      "I S1 EQ 34 J loop1; - If Sensor at Port 1 = 34 gosub loop1",
      "P1; - Play internal script#1",
      "H; - Stop all internal scripts",
      "I S1 EQ 34 P1; - If Sensor at Port 1 = 34 Run Script#1",
      "I S1 EQ 34 H; - If Sensor at Port 1 = 34 Stop all Internal Scripts",
      "B1 G loop1; - If Script#1 Busy goto loop1",
      "B1 J loop1; - If Script#1 Busy gosub loop1",
      "B1 D200; - If Script#1 Busy Delay 200 Millisec",
      "B1 P2; - If Script#1 Busy Play Internal script#2",
      "B1 H; - If Script#1 Busy Stop All Internal scripts",
  };
  return examples;
}

QString compile_clock_text(const QDateTime& now) {
  const QLocale locale;
  const QTime time = now.time();
  // Noon itself counts as afternoon, so 12:00 is PM and 00:00 is AM.
  const bool afternoon = time.hour() >= 12;
  QString designator = afternoon ? locale.pmText() : locale.amText();
  if (designator.isEmpty()) designator = afternoon ? QStringLiteral("PM") : QStringLiteral("AM");
  // A 12-hour clock has no hour 0: hours 0 and 12 both give 12, and 15 gives 3, which is then
  // written as "03".
  const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
  const std::string clock =
      two_digits(hour12) + ':' + two_digits(time.minute()) + ':' + two_digits(time.second());
  return locale.dayName(now.date().dayOfWeek(), QLocale::ShortFormat) + QLatin1Char(' ') +
         QString::fromLatin1(clock) + QLatin1Char(' ') + designator;
}

// Fixed-width fields from year down to second make names sort by time within a century. The year
// 2031 gives "31", and the time 9:05:07 gives "090507".
std::string new_script_name(const QDateTime& now) {
  const QDate date = now.date();
  const QTime time = now.time();
  return "script" + two_digits(date.year() % 100) + two_digits(date.month()) +
         two_digits(date.day()) + '_' + two_digits(time.hour()) + two_digits(time.minute()) +
         two_digits(time.second()) + ".ext";
}

}  // namespace tessivo

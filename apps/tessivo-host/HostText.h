// Texts the host shows: client text made safe for a terminal or a log.
#pragma once

#include <QString>

namespace tessivo::host {

// [text] with bytes outside printable ASCII written as \xNN, so client text cannot drive the
// terminal.
inline QString printable(const QString& text) {
  QString out;
  for (QChar c : text) {
    const ushort code = c.unicode();
    if (code >= 0x20 && code < 0x7f) {
      out += c;
    } else {
      out += QString("\\x%1").arg(code, 2, 16, QChar('0'));
    }
  }
  return out;
}

// Client text longer than this is cut in an event line, which then says how long it was: one
// line per event, however much a client sends.
inline constexpr qsizetype kEventTextShown = 200;

// printable([text]), cut after kEventTextShown characters with the length of the whole.
inline QString printable_cut(const QString& text) {
  if (text.size() <= kEventTextShown) return printable(text);
  return printable(text.left(kEventTextShown)) +
         QString("... (%1 bytes in all)").arg(text.size());
}

}  // namespace tessivo::host

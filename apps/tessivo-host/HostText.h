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

}  // namespace tessivo::host

#include "web/StopPeek.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace tessivo::web {

namespace {

constexpr quint8 kFinal = 0x80;
constexpr quint8 kOpcodeMask = 0x0f;
constexpr quint8 kOpcodeText = 0x1;
constexpr quint8 kMasked = 0x80;
// A stop call is a few dozen bytes; longer text messages are stepped over, not read.
constexpr quint64 kLongestStopMessage = 512;
constexpr qint64 kPeekBytes = 64 * 1024;

bool is_stop_call(const QByteArray& payload) {
  const QJsonObject call = QJsonDocument::fromJson(payload).object();
  return call.value(QLatin1String("jsonrpc")).toString() == QLatin1String("2.0") &&
         call.value(QLatin1String("method")).toString() == QLatin1String("script.stop");
}

}  // namespace

bool frames_hold_stop(const QByteArray& bytes) {
  const auto* data = reinterpret_cast<const quint8*>(bytes.constData());
  const quint64 size = static_cast<quint64>(bytes.size());
  quint64 at = 0;
  while (at + 2 <= size) {
    const quint8 first = data[at];
    const quint8 second = data[at + 1];
    quint64 length = second & 0x7f;
    quint64 header = 2;
    if (length == 126) {
      if (at + 4 > size) return false;
      length = (quint64{data[at + 2]} << 8) | data[at + 3];
      header = 4;
    } else if (length == 127) {
      if (at + 10 > size) return false;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | data[at + 2 + i];
      header = 10;
    }
    // Every frame a client sends is masked; anything else is not where a frame starts.
    if ((second & kMasked) == 0) return false;
    const quint64 payload_at = at + header + 4;
    if (payload_at > size || length > size - payload_at) return false;
    const bool text = (first & kOpcodeMask) == kOpcodeText && (first & kFinal) != 0;
    if (text && length <= kLongestStopMessage) {
      const quint8* mask = data + at + header;
      QByteArray payload(static_cast<qsizetype>(length), Qt::Uninitialized);
      for (quint64 i = 0; i < length; ++i)
        payload[static_cast<qsizetype>(i)] = static_cast<char>(data[payload_at + i] ^ mask[i % 4]);
      if (is_stop_call(payload)) return true;
    }
    at = payload_at + length;
  }
  return false;
}

QByteArray waiting_bytes(QTcpSocket& socket) {
  QByteArray bytes;
  if (socket.bytesAvailable() > 0)
    bytes = socket.peek(std::min(socket.bytesAvailable(), kPeekBytes));
  const qintptr fd = socket.socketDescriptor();
  if (fd < 0) return bytes;
  const qsizetype had = bytes.size();
  bytes.resize(had + kPeekBytes);
  const ssize_t n = ::recv(static_cast<int>(fd), bytes.data() + had,
                           static_cast<size_t>(kPeekBytes), MSG_PEEK | MSG_DONTWAIT);
  bytes.resize(had + (n > 0 ? n : 0));
  return bytes;
}

}  // namespace tessivo::web

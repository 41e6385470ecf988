#include "web/StopPeek.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include "api/Api.h"

namespace tessivo::web {

namespace {

constexpr quint8 kFinal = 0x80;
constexpr quint8 kOpcodeMask = 0x0f;
constexpr quint8 kOpcodeContinuation = 0x0;
constexpr quint8 kOpcodeText = 0x1;
constexpr quint8 kMasked = 0x80;
// A stop call is a few dozen bytes; longer text messages are stepped over, not read.
constexpr quint64 kLongestStopMessage = 512;
constexpr qint64 kPeekBytes = 64 * 1024;

// A stop the API takes: script.stop or robot.stopAll with no parameters (but "wait", true or
// false). One it would refuse stops nothing here either.
bool is_stop_call(const QByteArray& payload) {
  const QJsonObject call = QJsonDocument::fromJson(payload).object();
  const QString method = call.value(QLatin1String("method")).toString();
  if (call.value(QLatin1String("jsonrpc")).toString() != QLatin1String("2.0") ||
      !api::is_stop_method(method))
    return false;
  const QJsonValue params = call.value(QLatin1String("params"));
  if (params.isUndefined()) return true;
  if (!params.isObject()) return false;
  QJsonObject rest = params.toObject();
  const QJsonValue wait = rest.take(QLatin1String("wait"));
  return rest.isEmpty() && (wait.isUndefined() || wait.isBool());
}

}  // namespace

namespace {

// Calls [frame] with each whole client frame at the start of [data] (its first byte, and its
// unmasked payload when [unmask] says to), until it answers false; stops at the first byte that
// is not where a frame starts and at a frame cut off at the end.
template <typename Frame, typename Unmask>
void each_frame(const QByteArray& bytes, Unmask&& unmask, Frame&& frame) {
  const auto* data = reinterpret_cast<const quint8*>(bytes.constData());
  const quint64 size = static_cast<quint64>(bytes.size());
  quint64 at = 0;
  while (at + 2 <= size) {
    const quint8 first = data[at];
    const quint8 second = data[at + 1];
    quint64 length = second & 0x7f;
    quint64 header = 2;
    if (length == 126) {
      if (at + 4 > size) return;
      length = (quint64{data[at + 2]} << 8) | data[at + 3];
      header = 4;
    } else if (length == 127) {
      if (at + 10 > size) return;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | data[at + 2 + i];
      header = 10;
    }
    // Every frame a client sends is masked; anything else is not where a frame starts.
    if ((second & kMasked) == 0) return;
    const quint64 payload_at = at + header + 4;
    if (payload_at > size || length > size - payload_at) return;
    QByteArray payload;
    if (unmask(first, length)) {
      const quint8* mask = data + at + header;
      payload = QByteArray(static_cast<qsizetype>(length), Qt::Uninitialized);
      for (quint64 i = 0; i < length; ++i)
        payload[static_cast<qsizetype>(i)] = static_cast<char>(data[payload_at + i] ^ mask[i % 4]);
    }
    if (!frame(first, payload)) return;
    at = payload_at + length;
  }
}

bool whole_text(quint8 first) {
  return (first & kOpcodeMask) == kOpcodeText && (first & kFinal) != 0;
}

}  // namespace

bool frames_hold_stop(const QByteArray& bytes) {
  bool found = false;
  each_frame(
      bytes,
      [](quint8 first, quint64 length) {
        return whole_text(first) && length <= kLongestStopMessage;
      },
      [&found](quint8 first, const QByteArray& payload) {
        found = whole_text(first) && !payload.isEmpty() && is_stop_call(payload);
        return !found;
      });
  return found;
}

int whole_text_messages(const QByteArray& bytes) {
  int messages = 0;
  bool in_text = false;  // inside a fragmented text message
  each_frame(
      bytes, [](quint8, quint64) { return false; },
      [&](quint8 first, const QByteArray&) {
        const quint8 opcode = first & kOpcodeMask;
        const bool final = (first & kFinal) != 0;
        if (opcode == kOpcodeText) in_text = !final;
        if ((opcode == kOpcodeText && final) ||
            (opcode == kOpcodeContinuation && final && in_text)) {
          ++messages;
          in_text = false;
        }
        return true;
      });
  return messages;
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

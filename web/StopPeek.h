// Looking for a stop call in WebSocket bytes that have arrived but were not read yet: while a
// script waits in a D the control serves no events, so a stop is found by looking at what
// waits on the connection, as the TCP server does for its clients.
#pragma once

#include <QByteArray>

class QTcpSocket;

namespace tessivo::web {

// Whether the client-to-server WebSocket frames at the start of [bytes] hold a complete text
// message that is a JSON-RPC call of a stop (api::is_stop_method). Frames are read one after the other from
// the first byte; a frame cut off at the end, a fragmented message or bytes that are not a
// frame end the look.
bool frames_hold_stop(const QByteArray& bytes);

// How many whole text messages the client-to-server WebSocket frames at the start of [bytes]
// hold (a fragmented one counts at its last frame), read as frames_hold_stop reads them.
int whole_text_messages(const QByteArray& bytes);

// What waits on [socket]: what Qt has taken in but not handed on, then what the system still
// holds, both looked at and left where they are. Empty for a socket without a descriptor.
QByteArray waiting_bytes(QTcpSocket& socket);

}  // namespace tessivo::web

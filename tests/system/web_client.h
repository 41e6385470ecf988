// A blocking WebSocket client on loopback for the host's JSON-RPC API, as a program that is not
// a browser uses it: the upgrade at /rpc without an Origin, masked text frames out, the
// server's frames in. Like Client beside it, it needs no event loop: the benchmarks run
// several at once on their own threads, and a test drives it between the TCP clients' sends.
// Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <chrono>
#include <cstdint>
#include <vector>

#include "system/system_support.h"

namespace tessivo::system_test {

class WebClient {
 public:
  WebClient() = default;
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;
  ~WebClient() { close(); }

  // Connects to ws://127.0.0.1:[port]/rpc; false when the server refused the upgrade.
  bool open(int port, int timeout_ms = 10000) {
    close();
    fd_ = connect_to_loopback(port);
    if (fd_ < 0) return false;
    QByteArray nonce(16, '\0');
    for (char& c : nonce) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const QByteArray key = nonce.toBase64();
    const QByteArray authority = "127.0.0.1:" + QByteArray::number(port);
    if (!send_raw("GET /rpc HTTP/1.1\r\nHost: " + authority +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                  "\r\nSec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    qsizetype end = -1;
    while ((end = buffer_.indexOf("\r\n\r\n")) < 0)
      if (!fill(deadline)) return false;
    const QByteArray head = buffer_.left(end);
    buffer_.remove(0, end + 4);
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                 QCryptographicHash::Sha1)
            .toBase64();
    return head.startsWith("HTTP/1.1 101") && head.contains(accept);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  // One text message, masked as a client's must be.
  bool send_text(const QByteArray& text) {
    QByteArray frame;
    frame.append(static_cast<char>(0x81));
    const auto size = static_cast<quint64>(text.size());
    if (size < 126) {
      frame.append(static_cast<char>(0x80 | size));
    } else if (size < 65536) {
      frame.append(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) frame.append(static_cast<char>(size >> shift));
    } else {
      frame.append(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.append(static_cast<char>(size >> shift));
    }
    const quint32 mask = QRandomGenerator::global()->generate();
    char m[4];
    for (int i = 0; i < 4; ++i) m[i] = static_cast<char>(mask >> (8 * i));
    frame.append(m, 4);
    const qsizetype at = frame.size();
    frame.append(text);
    for (qsizetype i = 0; i < text.size(); ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ m[i % 4]);
    return send_raw(frame);
  }

  // The next text message (a ping is answered on the way); empty on a timeout or a close.
  QByteArray read_text(int timeout_ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    QByteArray message;
    while (true) {
      while (buffer_.size() < 2)
        if (!fill(deadline)) return {};
      const auto b0 = static_cast<unsigned char>(buffer_[0]);
      const auto b1 = static_cast<unsigned char>(buffer_[1]);
      qsizetype head = 2;
      quint64 size = b1 & 0x7F;
      const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
      const int mask = (b1 & 0x80) ? 4 : 0;
      while (buffer_.size() < head + extra + mask)
        if (!fill(deadline)) return {};
      if (extra) {
        size = 0;
        for (int i = 0; i < extra; ++i)
          size = (size << 8) | static_cast<unsigned char>(buffer_[head + i]);
      }
      head += extra + mask;
      if (size > (1u << 26)) return {};  // far beyond the host's message limit
      while (static_cast<quint64>(buffer_.size()) < head + size)
        if (!fill(deadline)) return {};
      QByteArray payload = buffer_.mid(head, static_cast<qsizetype>(size));
      if (mask)
        for (qsizetype i = 0; i < payload.size(); ++i)
          payload[i] = static_cast<char>(payload[i] ^ buffer_[2 + extra + i % 4]);
      buffer_.remove(0, head + static_cast<qsizetype>(size));
      const int opcode = b0 & 0x0F;
      if (opcode == 0x8) return {};  // close
      if (opcode == 0x9) {           // ping: the pong carries its payload back
        QByteArray pong;
        pong.append(static_cast<char>(0x8A));
        pong.append(static_cast<char>(0x80 | payload.size()));
        pong.append(4, '\0');
        pong.append(payload);
        if (!send_raw(pong)) return {};
        continue;
      }
      if (opcode == 0xA) continue;  // pong
      message += payload;
      if (b0 & 0x80) return message;  // the last fragment
    }
  }

  // A JSON-RPC call: its text goes out with id [id]; the answer is the message that carries
  // that id (notifications in between are passed over, answers to other calls kept for their
  // own answer()).
  bool send_call(int id, const QByteArray& method, const QByteArray& params = "{}") {
    return send_text(R"({"jsonrpc":"2.0","id":)" + QByteArray::number(id) + R"(,"method":")" +
                     method + R"(","params":)" + params + "}");
  }
  QByteArray answer(int id, int timeout_ms = 10000) {
    const QByteArray tag = "\"id\":" + QByteArray::number(id) + ",";
    for (auto kept = kept_answers_.begin(); kept != kept_answers_.end(); ++kept) {
      if (!kept->contains(tag)) continue;
      const QByteArray message = *kept;
      kept_answers_.erase(kept);
      return message;
    }
    while (true) {
      const QByteArray message = read_text(timeout_ms);
      if (message.isEmpty() || message.contains(tag)) return message;
      if (message.contains("\"id\":")) kept_answers_.push_back(message);
    }
  }

  bool login(int port, const QByteArray& password) {
    if (!open(port)) return false;
    if (!send_call(next_id_, "login", R"({"password":")" + password + R"("})")) return false;
    return answer(next_id_++).contains(R"("logged_in":true)");
  }

  // Ids for calls of one's own, after the login's.
  int next_id() { return next_id_++; }

 private:
  bool send_raw(const QByteArray& bytes) { return send_all(fd_, bytes); }

  bool fill(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, n);
    return true;
  }

  int fd_ = -1;
  int next_id_ = 1;
  QByteArray buffer_;
  std::vector<QByteArray> kept_answers_;
};

}  // namespace tessivo::system_test

// tessivo-script as a test runs it: a real process with its standard input, output and error on
// pipes, and the language server's framing read from them.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace tessivo::testing {

inline constexpr int kToolWaitMs = 60000;

struct ToolRun {
  QByteArray out;
  QByteArray err;
  int exit_code = -1;
};

inline ToolRun run_script_tool(const QStringList& args) {
  QProcess process;
  process.start(QStringLiteral(TESSIVO_SCRIPT_BIN), args);
  ToolRun run;
  if (!process.waitForStarted(kToolWaitMs)) return run;
  process.closeWriteChannel();
  if (!process.waitForFinished(kToolWaitMs)) return run;
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  if (process.exitStatus() == QProcess::NormalExit) run.exit_code = process.exitCode();
  return run;
}

// `tessivo-script lsp` on pipes: sends framed messages and reads framed ones, waiting on the
// pipe (no fixed sleeps).
class LspProcess {
 public:
  bool start() {
    process_.start(QStringLiteral(TESSIVO_SCRIPT_BIN), {QStringLiteral("lsp")});
    return process_.waitForStarted(kToolWaitMs);
  }
  void send_raw(const QByteArray& bytes) {
    process_.write(bytes);
    process_.waitForBytesWritten(kToolWaitMs);
  }
  void send(const QJsonObject& message) {
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    send_raw("Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
  }
  void notify(const QString& method, const QJsonObject& params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  // Sends a request and returns the answer to it (messages before it are kept for next()).
  QJsonObject request(const QString& method, const QJsonObject& params = {}) {
    const int id = next_id_++;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      const std::optional<QJsonObject> m = read_message();
      if (!m) return {};
      if (m->value("id").toInt(-1) == id && !m->contains("method")) return *m;
      queued_.append(*m);
    }
  }
  // The next message from the server, waiting for it; nullopt when the server ended.
  std::optional<QJsonObject> next() {
    if (!queued_.isEmpty()) return queued_.takeFirst();
    return read_message();
  }
  // The next notification [method], skipping others.
  std::optional<QJsonObject> next_notification(const QString& method) {
    for (;;) {
      const std::optional<QJsonObject> m = next();
      if (!m || m->value("method").toString() == method) return m;
    }
  }
  bool wait_finished(int& exit_code) {
    if (!process_.waitForFinished(kToolWaitMs)) return false;
    exit_code = process_.exitCode();
    return process_.exitStatus() == QProcess::NormalExit;
  }
  QProcess& process() { return process_; }

 private:
  bool fill(qsizetype bytes) {
    while (buffer_.size() < bytes) {
      if (process_.bytesAvailable() == 0 && !process_.waitForReadyRead(kToolWaitMs)) return false;
      buffer_ += process_.readAllStandardOutput();
    }
    return true;
  }
  std::optional<QJsonObject> read_message() {
    for (;;) {
      const qsizetype end = buffer_.indexOf("\r\n\r\n");
      if (end >= 0) {
        const QByteArray header = buffer_.left(end);
        const qsizetype at = header.indexOf("Content-Length: ");
        if (at < 0) return std::nullopt;
        const qsizetype length = header.mid(at + 16).trimmed().toLongLong();
        if (!fill(end + 4 + length)) return std::nullopt;
        const QByteArray body = buffer_.mid(end + 4, length);
        buffer_.remove(0, end + 4 + length);
        return QJsonDocument::fromJson(body).object();
      }
      if (!fill(buffer_.size() + 1)) return std::nullopt;
    }
  }

  QProcess process_;
  QByteArray buffer_;
  QList<QJsonObject> queued_;
  int next_id_ = 1;
};

}  // namespace tessivo::testing

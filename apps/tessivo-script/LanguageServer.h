// The script language's server for editors (the Language Server Protocol over a byte stream, as
// `tessivo-script lsp` speaks it on standard input and output). It compiles every open document
// with the control's compiler and answers with its diagnostics, hovers that say what a
// statement does and how the compiler read it, completion of statement letters and of the
// document's labels, and the label a jump goes to. Messages are read with Qt's JSON.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>

namespace tessivo {
struct ScriptEngineState;
}

namespace tessivo::script_tool {

class LanguageServer {
 public:
  // The largest message body taken, and the largest header block; a larger one ends the stream.
  static constexpr qsizetype kMaxBody = 160 * 1024 * 1024;
  static constexpr qsizetype kMaxHeader = 8 * 1024;

  LanguageServer();
  ~LanguageServer();
  LanguageServer(const LanguageServer&) = delete;
  LanguageServer& operator=(const LanguageServer&) = delete;

  // Takes the next bytes from the client; returns the bytes to send it (answers and
  // notifications, each framed with its Content-Length header).
  QByteArray receive(const QByteArray& bytes);

  // Whether the stream is over: the client sent "exit", or a frame that cannot be read (no
  // message after it can be found). The exit code then says how it ended: 0 after a
  // "shutdown", 1 otherwise.
  bool finished() const { return finished_; }
  int exit_code() const { return shutdown_ ? 0 : 1; }
  // Why a broken stream ended, empty otherwise.
  const QString& failure() const { return failure_; }

 private:
  struct Document {
    QString text;
    int version = 0;
  };

  void handle(const QByteArray& body, QByteArray& out);
  void dispatch(const QJsonObject& message, QByteArray& out);
  QJsonValue request(const QString& method, const QJsonObject& params, QByteArray& out);
  void notification(const QString& method, const QJsonObject& params, QByteArray& out);

  QJsonValue initialize();
  QJsonValue hover(const QJsonObject& params);
  QJsonValue completion(const QJsonObject& params);
  QJsonValue definition(const QJsonObject& params);
  void open(const QJsonObject& params, QByteArray& out);
  void change(const QJsonObject& params, QByteArray& out);
  void close(const QJsonObject& params, QByteArray& out);
  void publish(const QString& uri, QByteArray& out);

  // Compiles the document [uri] into the engine unless it holds it already; the document.
  const Document& compiled(const QString& uri);
  const Document& document_of(const QJsonObject& params) const;

  std::unique_ptr<ScriptEngineState> engine_;
  QHash<QString, Document> documents_;
  QString compiled_uri_;
  int compiled_version_ = -1;
  bool compiled_valid_ = false;
  QByteArray pending_;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool finished_ = false;
  QString failure_;
};

// Frames [message] as the protocol sends it: "Content-Length: N\r\n\r\n" and the JSON text.
QByteArray lsp_frame(const QJsonObject& message);

// `tessivo-script lsp`: serves standard input and output until "exit" or the end of input.
int run_language_server(int input_fd, int output_fd);

}  // namespace tessivo::script_tool

// Feeds the language server of tessivo-script. Input byte 0 chooses the form: odd, the rest is
// the raw input stream, cut into pieces of byte 1's length; even, a session is built from it:
// an initialize, then for each part (parts are separated by 0xFF bytes; a part's first byte
// says what it is) a message with the part as its JSON body, a document opened or changed with
// the part as its text, or a hover, completion or definition at a position from the part.
// Whatever comes in, every answer is a frame with a JSON object in it, and the server ends only
// on an exit or a frame it cannot read.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "LanguageServer.h"

namespace {

using tessivo::script_tool::LanguageServer;
using tessivo::script_tool::lsp_frame;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every frame of [out] holds a JSON object.
void check_frames(const QByteArray& out) {
  qsizetype at = 0;
  while (at < out.size()) {
    check(out.mid(at, 16) == "Content-Length: ");
    const qsizetype end = out.indexOf("\r\n\r\n", at);
    check(end > at);
    bool ok = false;
    const qsizetype length = out.mid(at + 16, end - at - 16).toLongLong(&ok);
    check(ok && length >= 0 && end + 4 + length <= out.size());
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(out.mid(end + 4, length), &error);
    check(error.error == QJsonParseError::NoError && doc.isObject());
    at = end + 4 + length;
  }
}

QJsonObject message(const QString& method, const QJsonObject& params, int id = 0) {
  QJsonObject m{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (id > 0) m.insert("id", id);
  return m;
}

QByteArray part_message(const QByteArray& part, int& id) {
  const QString uri = QStringLiteral("file:///fuzz.ext");
  const QByteArray rest = part.mid(1);
  const auto pos = [&]() {
    const int line = rest.size() > 0 ? static_cast<unsigned char>(rest[0]) % 40 : 0;
    const int character = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) % 40 : 0;
    return QJsonObject{{"textDocument", QJsonObject{{"uri", uri}}},
                       {"position", QJsonObject{{"line", line}, {"character", character}}}};
  };
  switch (part.isEmpty() ? 0 : static_cast<unsigned char>(part[0]) % 6) {
    case 0:
      return "Content-Length: " + QByteArray::number(rest.size()) + "\r\n\r\n" + rest;
    case 1:
      return lsp_frame(message(
          "textDocument/didOpen",
          {{"textDocument", QJsonObject{{"uri", uri},
                                        {"version", 1},
                                        {"text", QString::fromLatin1(rest)}}}}));
    case 2:
      return lsp_frame(message(
          "textDocument/didChange",
          {{"textDocument", QJsonObject{{"uri", uri}, {"version", id}}},
           {"contentChanges", QJsonArray{QJsonObject{{"text", QString::fromLatin1(rest)}}}}}));
    case 3:
      return lsp_frame(message("textDocument/hover", pos(), ++id));
    case 4:
      return lsp_frame(message("textDocument/completion", pos(), ++id));
    default:
      return lsp_frame(message("textDocument/definition", pos(), ++id));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const QByteArray input(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));
  LanguageServer server;
  if ((data[0] & 1) != 0) {
    const qsizetype piece = 1 + data[1];
    for (qsizetype at = 0; at < input.size() && !server.finished(); at += piece)
      check_frames(server.receive(input.mid(at, piece)));
    return 0;
  }
  int id = 1;
  check_frames(server.receive(lsp_frame(message("initialize", {{"capabilities", QJsonObject{}}}, 1))));
  for (const QByteArray& part : input.split('\xff')) {
    if (server.finished()) break;
    check_frames(server.receive(part_message(part, id)));
  }
  check(!server.finished() || server.exit_code() == 0 || server.exit_code() == 1);
  return 0;
}

/*
 * Serves editors over the Language Server Protocol: bytes from the client go in, framed JSON
 * replies and diagnostics come out. receive cuts the stream into messages, handle parses them, and
 * dispatch sends each to request or notification and turns thrown parameter errors into replies.
 * Open documents are kept by URI, but they share one engine that holds the result of the last
 * compile, so a handler must call compiled for its document before it reads the engine. Once
 * finished_ is set, by an exit or a broken frame, no further input is handled.
 */
#include "LanguageServer.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/Version.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"
#include "script/ScriptStatements.h"

namespace tessivo::script_tool {
namespace {

// JSON-RPC and protocol error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerNotInitialized = -32002;

// LSP enumerations.
constexpr int kSeverityError = 1;
constexpr int kSeverityWarning = 2;
constexpr int kFullSync = 1;
constexpr int kKindKeyword = 14;
constexpr int kKindReference = 18;

// The device the documents are compiled for; it changes nothing a diagnostic says.
constexpr int16_t kDevice = 12;

// A request whose parameters do not fit it, and one this server does not know.
struct BadParams : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Kept apart from BadParams because dispatch answers the two with different error codes.
struct UnknownMethod : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Undoes the toLatin1 that compiled applies, one character for each byte.
QString latin1(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QJsonObject position(int line, int character) {
  return {{QStringLiteral("line"), line}, {QStringLiteral("character"), character}};
}

// A range within one line; in the protocol the end is the first character after it.
QJsonObject range(int line, int start, int end) {
  return {{QStringLiteral("start"), position(line, start)},
          {QStringLiteral("end"), position(line, end)}};
}

// The param helpers throw BadParams instead of returning a default, so handlers can use the values
// unchecked; dispatch turns the exception into an error reply.
QJsonObject object_param(const QJsonObject& params, const char* key) {
  const QJsonValue v = params.value(QLatin1String(key));
  if (!v.isObject()) throw BadParams(std::string("\"") + key + "\" must be an object");
  return v.toObject();
}

QString string_param(const QJsonObject& params, const char* key) {
  const QJsonValue v = params.value(QLatin1String(key));
  if (!v.isString()) throw BadParams(std::string("\"") + key + "\" must be a string");
  return v.toString();
}

int int_param(const QJsonObject& params, const char* key) {
  const QJsonValue v = params.value(QLatin1String(key));
  const double d = v.toDouble(-1);
  // The bounds are tested before the cast, which would be undefined for a double too large for
  // int. A value of 2.5 fails the last test, since the cast makes it 2. The upper bound also
  // leaves room for the + 1 that callers add to a line.
  if (!v.isDouble() || d < 0 || d > 1e9 || d != static_cast<double>(static_cast<int>(d)))
    throw BadParams(std::string("\"") + key + "\" must be a whole number from 0");
  return static_cast<int>(d);
}

// The line and character of a request's position.
struct Where {
  int line = 0;
  int character = 0;
};

Where where_of(const QJsonObject& params) {
  const QJsonObject p = object_param(params, "position");
  return {int_param(p, "line"), int_param(p, "character")};
}

QJsonObject response(const QJsonValue& id, const QJsonValue& result) {
  return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
          {QStringLiteral("id"), id},
          {QStringLiteral("result"), result}};
}

// Callers pass a null id when the message's own id could not be read or is not valid.
QJsonObject error_response(const QJsonValue& id, int code, const QString& message) {
  return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
          {QStringLiteral("id"), id},
          {QStringLiteral("error"),
           QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}};
}

QJsonObject notification_message(const QString& method, const QJsonObject& params) {
  return {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
          {QStringLiteral("method"), method},
          {QStringLiteral("params"), params}};
}

// Offset in [text] of [line] and [character] (UTF-16 units), lines ended by CR, CR LF or LF as
// the loader ends them; clamped to the line's end and the text's end.
qsizetype offset_of(const QString& text, int line, int character) {
  qsizetype at = 0;
  for (int l = 0; l < line && at < text.size(); ++l) {
    while (at < text.size() && text[at] != u'\r' && text[at] != u'\n') ++at;
    if (at < text.size() && text[at] == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n')
      ++at;
    if (at < text.size()) ++at;
  }
  // Stops before the line end, so a character past the end of a short line never reaches into the
  // next one.
  for (int c = 0; c < character && at < text.size() && text[at] != u'\r' && text[at] != u'\n'; ++c)
    ++at;
  return at;
}

// The compiler's source line [line] (0-based, as the protocol counts), empty past the end.
const std::string& source_line(const ScriptEngineState& engine, int line) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  if (line < 0 || line >= engine.source_line_count) return none;
  return engine.source_lines[static_cast<std::size_t>(line + 1)];
}

// The statement rule of [text], nullptr for a line that opens none.
const StatementRule* rule_of(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return nullptr;
  // Only the first character that is not a space decides, in either case.
  return find_statement_rule(upper_ascii(text[first]));
}

// The label a jump on [record] names, empty for a record that jumps nowhere.
std::string jump_label(const CompiledLine& record) {
  // These two carry the label on the record itself; the other jumps carry it in item 1, and only
  // when that item's action is G or J.
  if (is_one(record.letter, 'G') || is_one(record.letter, 'J')) return record.label;
  const LineItem& item = record.items[1];
  const bool branches = is_one(item.action, 'G') || is_one(item.action, 'J');
  if (branches && (record.if_form || is_one(record.letter, 'B') || is_one(record.letter, 'O')))
    return item.label;
  return {};
}

}  // namespace

QByteArray lsp_frame(const QJsonObject& message) {
  // The length is that of the encoded bytes, not of characters. The body {"a":1} is sent as
  // "Content-Length: 7", an empty line and those 7 bytes.
  const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
  return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

LanguageServer::LanguageServer() : engine_(std::make_unique<ScriptEngineState>()) {}

LanguageServer::~LanguageServer() = default;

// A call may bring part of a message or several at once. Whole messages are handled in order, and
// an incomplete rest stays in pending_ for the next call. The replies to all of them are returned
// together.
QByteArray LanguageServer::receive(const QByteArray& bytes) {
  QByteArray out;
  if (finished_) return out;
  pending_.append(bytes);
  for (;;) {
    const qsizetype header_end = pending_.indexOf("\r\n\r\n");
    if (header_end < 0) {
      // Without this limit, a client that never ends its header would make pending_ grow without
      // bound.
      if (pending_.size() > kMaxHeader) {
        failure_ = QStringLiteral("a message header longer than %1 bytes").arg(kMaxHeader);
        finished_ = true;
      }
      return out;
    }
    // The end may be found only after the limit was passed, when one read brings a lot, so the
    // length is tested here too.
    if (header_end > kMaxHeader) {
      failure_ = QStringLiteral("a message header longer than %1 bytes").arg(kMaxHeader);
      finished_ = true;
      return out;
    }
    // Stays -1 until a usable Content-Length is met. Other fields are skipped, and of several
    // usable lengths the last one counts.
    qsizetype length = -1;
    for (const QByteArray& field : pending_.left(header_end).split('\n')) {
      const QByteArray line = field.trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon < 0) continue;
      if (line.left(colon).trimmed().toLower() != "content-length") continue;
      bool ok = false;
      const qlonglong value = line.mid(colon + 1).trimmed().toLongLong(&ok);
      if (ok && value >= 0) length = static_cast<qsizetype>(value);
      // Any value over the limit becomes just one more than it, which the test below refuses.
      if (ok && value > kMaxBody) length = kMaxBody + 1;
    }
    if (length < 0 || length > kMaxBody) {
      // Without a usable length the start of the next message cannot be found, so the connection
      // ends instead of skipping ahead.
      failure_ = length < 0 ? QStringLiteral("a message without a Content-Length")
                            : QStringLiteral("a message longer than %1 bytes").arg(kMaxBody);
      finished_ = true;
      return out;
    }
    // The 4 bytes are the CR LF CR LF that ends the header. With "Content-Length: 7" alone,
    // header_end is 17, the body starts at 21, and the message is whole once 28 bytes are there.
    const qsizetype body_start = header_end + 4;
    if (pending_.size() - body_start < length) return out;
    const QByteArray body = pending_.mid(body_start, length);
    // Taken out before the message is handled, so the next round starts at the following header.
    pending_.remove(0, body_start + length);
    handle(body, out);
    if (finished_) return out;
  }
}

void LanguageServer::handle(const QByteArray& body, QByteArray& out) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  // The frame itself was sound, so only this message is lost and the server goes on with the next.
  if (error.error != QJsonParseError::NoError) {
    out += lsp_frame(error_response(QJsonValue::Null, kParseError,
                                    QStringLiteral("not JSON: ") + error.errorString()));
    return;
  }
  if (doc.isArray()) {
    // A batch: each message in turn.
    for (const QJsonValue& v : doc.array()) {
      if (v.isObject()) {
        dispatch(v.toObject(), out);
      } else {
        out += lsp_frame(error_response(QJsonValue::Null, kInvalidRequest,
                                        QStringLiteral("a message must be an object")));
      }
      // An exit within a batch drops the messages after it.
      if (finished_) return;
    }
    return;
  }
  if (!doc.isObject()) {
    out += lsp_frame(error_response(QJsonValue::Null, kInvalidRequest,
                                    QStringLiteral("a message must be an object")));
    return;
  }
  dispatch(doc.object(), out);
}

void LanguageServer::dispatch(const QJsonObject& message, QByteArray& out) {
  const QJsonValue id = message.value(QStringLiteral("id"));
  // The presence of the key decides, not its value: a null id still makes a request, which is
  // refused below.
  const bool is_request = message.contains(QStringLiteral("id"));
  const QJsonValue method_value = message.value(QStringLiteral("method"));
  if (!method_value.isString()) {
    // An answer to a request of ours (we send none), or nothing at all.
    if (is_request && !message.contains(QStringLiteral("result")) &&
        !message.contains(QStringLiteral("error"))) {
      out += lsp_frame(
          error_response(id, kInvalidRequest, QStringLiteral("a request needs a method")));
    }
    return;
  }
  if (is_request && !id.isString() && !id.isDouble()) {
    out += lsp_frame(error_response(QJsonValue::Null, kInvalidRequest,
                                    QStringLiteral("an id is a number or a string")));
    return;
  }
  const QString method = method_value.toString();
  const QJsonValue params_value = message.value(QStringLiteral("params"));
  // Missing params, or ones that are no object, become an empty object; a handler that needs a
  // value then reports it through the param helpers.
  const QJsonObject params = params_value.toObject();
  try {
    if (!is_request) {
      notification(method, params, out);
      return;
    }
    if (!initialized_ && method != QLatin1String("initialize")) {
      out += lsp_frame(error_response(id, kServerNotInitialized,
                                      QStringLiteral("initialize comes first")));
      return;
    }
    // The reply is framed only after the handler has returned, so a handler that throws leaves
    // just the error reply.
    out += lsp_frame(response(id, request(method, params, out)));
  } catch (const BadParams& e) {
    // A notification must not be answered, so its bad parameters are dropped silently.
    if (is_request) out += lsp_frame(error_response(id, kInvalidParams, QString::fromUtf8(e.what())));
  } catch (const UnknownMethod&) {
    out += lsp_frame(error_response(id, kMethodNotFound, QStringLiteral("no method ") + method));
  }
}

QJsonValue LanguageServer::request(const QString& method, const QJsonObject& params,
                                   QByteArray&) {
  if (method == QLatin1String("initialize")) return initialize();
  if (method == QLatin1String("shutdown")) {
    // Only noted here; the server goes on reading until the exit notification arrives.
    shutdown_ = true;
    return QJsonValue::Null;
  }
  if (method == QLatin1String("textDocument/hover")) return hover(params);
  if (method == QLatin1String("textDocument/completion")) return completion(params);
  if (method == QLatin1String("textDocument/definition")) return definition(params);
  throw UnknownMethod("no such method");
}

void LanguageServer::notification(const QString& method, const QJsonObject& params,
                                  QByteArray& out) {
  // Tested before initialized_, so a client can end the server without ever initializing it.
  if (method == QLatin1String("exit")) {
    finished_ = true;
    return;
  }
  if (!initialized_) return;
  if (method == QLatin1String("textDocument/didOpen")) {
    open(params, out);
  } else if (method == QLatin1String("textDocument/didChange")) {
    change(params, out);
  } else if (method == QLatin1String("textDocument/didClose")) {
    close(params, out);
  }
  // Anything else ("initialized", "$/..." and what this server does not do) needs no answer.
}

QJsonValue LanguageServer::initialize() {
  // From here on dispatch lets other requests through, and notification acts on document messages.
  initialized_ = true;
  const QJsonObject capabilities{
      {QStringLiteral("textDocumentSync"),
       QJsonObject{{QStringLiteral("openClose"), true}, {QStringLiteral("change"), kFullSync}}},
      {QStringLiteral("hoverProvider"), true},
      {QStringLiteral("completionProvider"),
       QJsonObject{{QStringLiteral("triggerCharacters"), QJsonArray{QStringLiteral(" ")}}}},
      {QStringLiteral("definitionProvider"), true}};
  return QJsonObject{
      {QStringLiteral("capabilities"), capabilities},
      {QStringLiteral("serverInfo"),
       QJsonObject{{QStringLiteral("name"), QStringLiteral("tessivo-script")},
                   {QStringLiteral("version"), QLatin1String(apps::kVersion)}}}};
}

void LanguageServer::open(const QJsonObject& params, QByteArray& out) {
  const QJsonObject item = object_param(params, "textDocument");
  const QString uri = string_param(item, "uri");
  // Creates the entry or reuses the one of a document that is opened again.
  Document& doc = documents_[uri];
  doc.text = string_param(item, "text");
  doc.version = item.value(QStringLiteral("version")).toInt();
  // A document opened again may come with a version number seen before, so the version alone
  // cannot tell that its compile is out of date.
  if (compiled_uri_ == uri) compiled_valid_ = false;
  publish(uri, out);
}

void LanguageServer::change(const QJsonObject& params, QByteArray& out) {
  const QJsonObject item = object_param(params, "textDocument");
  const QString uri = string_param(item, "uri");
  auto found = documents_.find(uri);
  // A change to a document that is not open is ignored without a message.
  if (found == documents_.end()) return;
  const QJsonValue changes = params.value(QStringLiteral("contentChanges"));
  if (!changes.isArray()) throw BadParams("\"contentChanges\" must be an array");
  // The changes build on each other: the positions in each one refer to the text the earlier ones
  // left.
  for (const QJsonValue& c : changes.toArray()) {
    const QJsonObject change = c.toObject();
    const QString text = string_param(change, "text");
    if (!change.contains(QStringLiteral("range"))) {
      found->text = text;
      continue;
    }
    // A change of a range, for a client that sends them although the whole text was asked for.
    const QJsonObject r = object_param(change, "range");
    const QJsonObject start = object_param(r, "start");
    const QJsonObject end = object_param(r, "end");
    const qsizetype from =
        offset_of(found->text, int_param(start, "line"), int_param(start, "character"));
    // An end before the start is moved up to the start, so the length is never negative and the
    // change becomes a plain insertion. In "abcdef", characters 2 to 4 replaced by "X" give
    // "abXef".
    const qsizetype to = std::max(
        from, offset_of(found->text, int_param(end, "line"), int_param(end, "character")));
    found->text.replace(from, to - from, text);
  }
  // A client that sends no version still gets a new one, so version 3 becomes 4.
  found->version = item.value(QStringLiteral("version")).toInt(found->version + 1);
  if (compiled_uri_ == uri) compiled_valid_ = false;
  publish(uri, out);
}

void LanguageServer::close(const QJsonObject& params, QByteArray& out) {
  const QString uri = string_param(object_param(params, "textDocument"), "uri");
  if (documents_.remove(uri) == 0) return;
  if (compiled_uri_ == uri) compiled_valid_ = false;
  // An empty list makes the client take down the diagnostics it still shows for the document.
  out += lsp_frame(notification_message(
      QStringLiteral("textDocument/publishDiagnostics"),
      {{QStringLiteral("uri"), uri}, {QStringLiteral("diagnostics"), QJsonArray()}}));
}

// The document must be open, as the lookup is not checked: open and change make sure of the entry
// themselves, and the request handlers call document_of first.
const LanguageServer::Document& LanguageServer::compiled(const QString& uri) {
  const Document& doc = documents_.find(uri).value();
  // The engine holds one document at a time. Asking about A, then B, then A again compiles three
  // times, while repeated requests on one unchanged document compile once.
  if (compiled_valid_ && compiled_uri_ == uri && compiled_version_ == doc.version) return doc;
  ScriptLineSplitter splitter(*engine_);
  const QByteArray bytes = doc.text.toLatin1();  // one byte per UTF-16 unit, so columns agree
  // The text goes through the same kind of splitting as a loaded file, so line numbers are the
  // compiler's own.
  splitter.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  splitter.finish();
  compiler_parse(*engine_, kDevice);
  // Noted after the compile, so the three fields describe what the engine now holds.
  compiled_uri_ = uri;
  compiled_version_ = doc.version;
  compiled_valid_ = true;
  return doc;
}

const LanguageServer::Document& LanguageServer::document_of(const QJsonObject& params) const {
  const QString uri = string_param(object_param(params, "textDocument"), "uri");
  const auto found = documents_.find(uri);
  // The client gets this as an invalid-parameters error, and compiled is not reached with an
  // unknown URI.
  if (found == documents_.end()) throw BadParams("the document is not open");
  return found.value();
}

void LanguageServer::publish(const QString& uri, QByteArray& out) {
  // Fills the engine for this document first; the loop below reads whatever was compiled last.
  compiled(uri);
  QJsonArray list;
  for (const ScriptDiagnostic& d : engine_->diagnostics) {
    QJsonObject item{
        {QStringLiteral("range"), range(d.line - 1, d.column - 1, d.end_column - 1)},
        {QStringLiteral("severity"),
         d.severity == DiagnosticSeverity::Error ? kSeverityError : kSeverityWarning},
        {QStringLiteral("source"), QStringLiteral("tessivo-script")},
        {QStringLiteral("message"), latin1(d.reason)}};
    // Points at the first character of the related line, as the diagnostic gives no column for it.
    if (d.related_line > 0) {
      item.insert(
          QStringLiteral("relatedInformation"),
          QJsonArray{QJsonObject{
              {QStringLiteral("location"),
               QJsonObject{{QStringLiteral("uri"), uri},
                           {QStringLiteral("range"), range(d.related_line - 1, 0, 1)}}},
              {QStringLiteral("message"), QStringLiteral("the label")}}});
    }
    list.append(item);
  }
  // Sent even when the list is empty, which clears the diagnostics of an earlier version once they
  // are mended.
  out += lsp_frame(notification_message(QStringLiteral("textDocument/publishDiagnostics"),
                                        {{QStringLiteral("uri"), uri},
                                         {QStringLiteral("version"), documents_[uri].version},
                                         {QStringLiteral("diagnostics"), list}}));
}

QJsonValue LanguageServer::hover(const QJsonObject& params) {
  const Where at = where_of(params);
  const QString uri = string_param(object_param(params, "textDocument"), "uri");
  // Called only for its check: it throws when the document is not open.
  document_of(params);
  compiled(uri);
  const std::string& text = source_line(*engine_, at.line);
  const std::string_view listed = listing_line_of(*engine_, at.line + 1);
  // A line without a listing gets a null result, on which an editor shows no hover.
  if (listed.empty()) return QJsonValue::Null;
  QString value;
  if (const StatementRule* rule = rule_of(text)) {
    value = QStringLiteral("**%1** %2\n\n").arg(QLatin1String(rule->form),
                                                QLatin1String(rule->meaning));
  } else {
    value = QStringLiteral("Not a statement: the line takes no part in the program.\n\n");
  }
  value += QStringLiteral("Listing: `") + latin1(listed) + QStringLiteral("`");
  return QJsonObject{
      {QStringLiteral("contents"),
       QJsonObject{{QStringLiteral("kind"), QStringLiteral("markdown")},
                   {QStringLiteral("value"), value}}},
      {QStringLiteral("range"), range(at.line, 0, static_cast<int>(text.size()))}};
}

QJsonValue LanguageServer::completion(const QJsonObject& params) {
  const Where at = where_of(params);
  const Document& doc = document_of(params);
  compiled(string_param(object_param(params, "textDocument"), "uri"));
  // Both offsets are clamped, so a position past the end of the text gives an empty string instead
  // of reading outside it.
  const qsizetype line_start = offset_of(doc.text, at.line, 0);
  const QString before = doc.text.mid(line_start, offset_of(doc.text, at.line, at.character) -
                                                      line_start);
  QJsonArray items;
  // Nothing but blanks before the cursor means a statement is about to start, so every statement
  // letter is offered.
  if (before.trimmed().isEmpty()) {
    for (const StatementRule& rule : statement_rules()) {
      items.append(QJsonObject{{QStringLiteral("label"), QString(QLatin1Char(rule.letter))},
                               {QStringLiteral("kind"), kKindKeyword},
                               {QStringLiteral("detail"), QLatin1String(rule.form)},
                               {QStringLiteral("documentation"), QLatin1String(rule.meaning)}});
    }
  } else if (const StatementRule* rule = rule_of(before.toLatin1().toStdString());
             rule != nullptr && std::string_view("GJBIO").find(rule->letter) !=
                                    std::string_view::npos) {
    // After a jump's letter or action: the labels of the document, each once.
    QStringList seen;
    // The label table is used from entry 1 to label_count.
    for (int i = 1; i <= engine_->label_count; ++i) {
      const LabelEntry& entry = std::as_const(engine_->label_table)[static_cast<std::size_t>(i)];
      const QString name = latin1(entry.name);
      // Names that differ only in case count as one label, and the first spelling in the table is
      // the one offered.
      if (name.isEmpty() || seen.contains(name, Qt::CaseInsensitive)) continue;
      seen.append(name);
      items.append(QJsonObject{
          {QStringLiteral("label"), name},
          {QStringLiteral("kind"), kKindReference},
          {QStringLiteral("detail"), QStringLiteral("label on line %1").arg(entry.source_line)}});
    }
  }
  // Telling the client that the list is complete lets it narrow the items itself as the user
  // types. The list is empty where neither case applies.
  return QJsonObject{{QStringLiteral("isIncomplete"), false}, {QStringLiteral("items"), items}};
}

QJsonValue LanguageServer::definition(const QJsonObject& params) {
  const Where at = where_of(params);
  const QString uri = string_param(object_param(params, "textDocument"), "uri");
  document_of(params);
  compiled(uri);
  const CompiledLine* record = record_of_line(*engine_, at.line + 1);
  // A line that left no record has nothing to jump from, and the answer is null rather than an
  // error.
  if (record == nullptr) return QJsonValue::Null;
  const LabelEntry* entry = find_label_entry(*engine_, jump_label(*record));
  if (entry == nullptr || entry->source_line < 1) return QJsonValue::Null;
  const std::string& text = source_line(*engine_, entry->source_line - 1);
  return QJsonObject{{QStringLiteral("uri"), uri},
                     {QStringLiteral("range"), range(entry->source_line - 1, 0,
                                                     static_cast<int>(text.size()))}};
}

// Reads, handles and answers in one thread, so the replies leave in the order of the messages. It
// returns 1 when the output fails, and otherwise the server's own exit code.
int run_language_server(int input_fd, int output_fd) {
  LanguageServer server;
  std::array<char, 64 * 1024> buffer{};
  const auto write_all = [output_fd](const QByteArray& bytes) {
    qsizetype done = 0;
    // A write to a pipe may take only part of the bytes, so the rest is sent in further rounds. An
    // empty reply writes nothing and counts as success.
    while (done < bytes.size()) {
      const ssize_t n = ::write(output_fd, bytes.constData() + done,
                                static_cast<std::size_t>(bytes.size() - done));
      // A signal that interrupts the call is no failure; the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += n;
    }
    return true;
  };
  while (!server.finished()) {
    const ssize_t got = ::read(input_fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // End of input and a read error are treated alike, and the exit code below still comes from
    // the server's state.
    if (got <= 0) break;  // the client went away
    if (!write_all(server.receive(QByteArray(buffer.data(), got)))) {
      std::fputs("tessivo-script lsp: the client stopped reading\n", stderr);
      return 1;
    }
  }
  // Goes to stderr, because the output carries framed messages and loose text there would break
  // the framing.
  if (!server.failure().isEmpty()) {
    std::fprintf(stderr, "tessivo-script lsp: %s\n", server.failure().toLocal8Bit().constData());
  }
  return server.exit_code();
}

}  // namespace tessivo::script_tool

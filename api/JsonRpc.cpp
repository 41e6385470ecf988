/*
 * Reads JSON-RPC requests, checks their named parameters and writes the replies. parse_request()
 * reports a malformed envelope through its error argument, while take_wait() and Params throw
 * RpcError, so a caller has to handle both ways. take_wait() has to run before
 * Params::allow_only(), or "wait" counts as an unknown parameter unless it is listed. The text
 * functions at the end of a call build one compact JSON object each.
 */
#include "api/JsonRpc.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>

namespace tessivo::api {

namespace {

QString compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Both texts are filled in by one arg() call, so a percent sign inside the first is not taken for
// a place marker.
RpcError bad_params(const char* name, const QString& why) {
  return {rpc::kInvalidParams, QStringLiteral("parameter \"%1\" %2").arg(QLatin1String(name), why)};
}

// A JSON number that is a whole number in [low, high].
bool whole_in(const QJsonValue& v, int low, int high, int& out) {
  // JSON has a single number type, so 2 and 2.0 both pass as 2 while 2.5 fails. The range is
  // checked before the cast, since casting a double that does not fit an int is undefined; out is
  // left alone on failure.
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high) return false;
  out = static_cast<int>(d);
  return true;
}

QString range_text(int low, int high) {
  return QStringLiteral("must be a whole number in %1..%2").arg(low).arg(high);
}

}  // namespace

RpcError script_running_error() {
  return {rpc::kScriptRunning,
          QStringLiteral("a script is running; send \"wait\": true to wait for its end")};
}

// take() removes the member as it reads it, so later checks of the parameters no longer see it. An
// explicit null is not the same as a missing member: it is refused.
bool take_wait(QJsonObject& params) {
  const QJsonValue wait = params.take(QLatin1String("wait"));
  if (wait.isUndefined()) return false;
  if (!wait.isBool()) throw bad_params("wait", QStringLiteral("must be true or false"));
  return wait.toBool();
}

// The checks run in an order that makes the id known as early as possible, so that a later error
// can be answered under it. Errors found before that carry a null id.
std::optional<RpcRequest> parse_request(const QString& text, RpcError& error, QJsonValue& id) {
  id = QJsonValue::Null;
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parse);
  if (parse.error != QJsonParseError::NoError) {
    error = {
        rpc::kParseError,
        QStringLiteral("parse error at offset %1: %2").arg(parse.offset).arg(parse.errorString())};
    return std::nullopt;
  }
  if (doc.isArray()) {
    error = {rpc::kInvalidRequest,
             QStringLiteral("batches are not taken: send one call per message")};
    return std::nullopt;
  }
  // A document that holds no object gives an empty one here, which then fails the "jsonrpc" check.
  const QJsonObject object = doc.object();
  RpcRequest request;
  // Presence is kept apart from the value: "id": null is a call that gets an answer, a missing id
  // is a notification.
  request.has_id = object.contains(QLatin1String("id"));
  const QJsonValue raw_id = object.value(QLatin1String("id"));
  if (request.has_id && !raw_id.isString() && !raw_id.isDouble() && !raw_id.isNull()) {
    error = {rpc::kInvalidRequest, QStringLiteral("the id must be a string, a number or null")};
    return std::nullopt;
  }
  if (request.has_id) id = raw_id;
  request.id = id;
  // toString() gives an empty string for anything but a string, so the number 2.0 is refused as
  // well.
  if (object.value(QLatin1String("jsonrpc")).toString() != QLatin1String("2.0")) {
    error = {rpc::kInvalidRequest, QStringLiteral("\"jsonrpc\" must be \"2.0\"")};
    return std::nullopt;
  }
  const QJsonValue method = object.value(QLatin1String("method"));
  if (!method.isString() || method.toString().isEmpty()) {
    error = {rpc::kInvalidRequest, QStringLiteral("\"method\" must be a non-empty string")};
    return std::nullopt;
  }
  request.method = method.toString();
  // From here it is a call or, without an id, a notification, which is never answered, not
  // even with an error.
  if (!request.has_id) id = QJsonValue(QJsonValue::Undefined);
  const QJsonValue params = object.value(QLatin1String("params"));
  if (params.isArray()) {
    error = {rpc::kInvalidParams, QStringLiteral("parameters are taken by name: send an object")};
    return std::nullopt;
  }
  // A missing "params" passes and becomes an empty object below; an explicit null is refused.
  if (!params.isUndefined() && !params.isObject()) {
    error = {rpc::kInvalidRequest, QStringLiteral("\"params\" must be an object")};
    return std::nullopt;
  }
  request.params = params.toObject();
  // Checked last, when the id is settled, so the error can be matched to its call. The echoed name
  // is cut to 40 characters because its length is up to the sender.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QString& key = it.key();
    if (key != QLatin1String("jsonrpc") && key != QLatin1String("method") &&
        key != QLatin1String("params") && key != QLatin1String("id")) {
      error = {rpc::kInvalidRequest, QStringLiteral("unknown member \"%1\"").arg(key.left(40))};
      return std::nullopt;
    }
  }
  return request;
}

QString result_text(const QJsonValue& id, const QJsonValue& result) {
  return compact({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("id"), id},
                  {QStringLiteral("result"), result}});
}

// Qt drops a member whose value is undefined, so with the undefined id of a notification the text
// would have no "id" at all.
QString error_text(const QJsonValue& id, const RpcError& error) {
  const QJsonObject body{{QStringLiteral("code"), error.code},
                         {QStringLiteral("message"), error.message}};
  return compact({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("id"), id},
                  {QStringLiteral("error"), body}});
}

QString notification_text(const QString& method, const QJsonObject& params) {
  return compact({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("method"), method},
                  {QStringLiteral("params"), params}});
}

// Looks only for names too many; a missing parameter is noticed when its getter is called.
void Params::allow_only(std::initializer_list<const char*> names) const {
  for (auto it = params_.begin(); it != params_.end(); ++it) {
    bool known = false;
    for (const char* name : names) known = known || it.key() == QLatin1String(name);
    if (!known)
      throw RpcError{rpc::kInvalidParams,
                     QStringLiteral("unknown parameter \"%1\"").arg(it.key().left(40))};
  }
}

// Gives undefined for a missing name, which the getters tell apart from null. The object is held
// by reference and must outlive this Params.
QJsonValue Params::value(const char* name) const { return params_.value(QLatin1String(name)); }

int Params::integer(const char* name, int low, int high) const {
  const QJsonValue v = value(name);
  if (v.isUndefined()) throw bad_params(name, QStringLiteral("is missing"));
  int out = 0;
  if (!whole_in(v, low, high, out)) throw bad_params(name, range_text(low, high));
  return out;
}

// The fallback is used only when the name is missing and is not checked against the range; a value
// that is present but wrong still throws.
int Params::integer_or(const char* name, int fallback, int low, int high) const {
  return has(name) ? integer(name, low, high) : fallback;
}

bool Params::boolean(const char* name) const {
  const QJsonValue v = value(name);
  if (v.isUndefined()) throw bad_params(name, QStringLiteral("is missing"));
  if (!v.isBool()) throw bad_params(name, QStringLiteral("must be true or false"));
  return v.toBool();
}

// A text that is too long is refused, not cut. The length counts UTF-16 units, so a character
// outside the basic plane counts as two.
QString Params::text(const char* name, int max_chars) const {
  const QJsonValue v = value(name);
  if (v.isUndefined()) throw bad_params(name, QStringLiteral("is missing"));
  if (!v.isString()) throw bad_params(name, QStringLiteral("must be a string"));
  const QString s = v.toString();
  if (s.size() > max_chars)
    throw bad_params(name, QStringLiteral("is longer than %1 characters").arg(max_chars));
  return s;
}

QString Params::text_or(const char* name, const QString& fallback, int max_chars) const {
  return has(name) ? text(name, max_chars) : fallback;
}

// The number of items is checked before any is read. An empty array passes, and order and
// duplicates are kept; one bad item refuses the whole list.
QList<int> Params::integers(const char* name, int low, int high, int max_items) const {
  const QJsonValue v = value(name);
  if (v.isUndefined()) throw bad_params(name, QStringLiteral("is missing"));
  if (!v.isArray()) throw bad_params(name, QStringLiteral("must be an array"));
  const QJsonArray array = v.toArray();
  if (array.size() > max_items)
    throw bad_params(name, QStringLiteral("holds more than %1 items").arg(max_items));
  QList<int> out;
  for (const QJsonValue& item : array) {
    int n = 0;
    if (!whole_in(item, low, high, n))
      throw bad_params(name, QStringLiteral("items ") + range_text(low, high));
    out << n;
  }
  return out;
}

// An empty array passes here; a caller that needs items checks for that itself, as
// Motion::save_sequence() does.
QJsonArray Params::array(const char* name, int max_items) const {
  const QJsonValue v = value(name);
  if (v.isUndefined()) throw bad_params(name, QStringLiteral("is missing"));
  if (!v.isArray()) throw bad_params(name, QStringLiteral("must be an array"));
  const QJsonArray items = v.toArray();
  if (items.size() > max_items)
    throw bad_params(name, QStringLiteral("holds more than %1 items").arg(max_items));
  return items;
}

}  // namespace tessivo::api

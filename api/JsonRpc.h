// The JSON-RPC 2.0 envelope of the web API: reading a request, writing responses, errors and
// notifications, and checking a call's named parameters.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <initializer_list>
#include <optional>

namespace tessivo::api {

namespace rpc {
// The codes JSON-RPC 2.0 defines.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// The API's own, from the range JSON-RPC leaves to servers.
inline constexpr int kNotLoggedIn = -32001;
inline constexpr int kLoginFailed = -32002;
inline constexpr int kAlreadyLoggedIn = -32003;
inline constexpr int kMessageTooLarge = -32004;
inline constexpr int kTooManyWaiting = -32005;  // too many calls wait already: this one was not taken
inline constexpr int kControlRefused = -32010;  // the control refused the call; see the message
inline constexpr int kPortNotOpen = -32011;     // the serial port is not open: nothing was sent
inline constexpr int kScriptRunning = -32012;   // a script is running: nothing was done
}  // namespace rpc

// An error a method answers with; thrown by the method and the parameter checks.
struct RpcError {
  int code;
  QString message;
};

// One call as it arrived.
struct RpcRequest {
  QJsonValue id;       // a string, a number or null
  bool has_id = true;  // false: a notification, which is never answered
  QString method;
  QJsonObject params;
};

// The refusal of a call that would have to wait for a running script and was not asked to.
RpcError script_running_error();

// Takes the member "wait" (true: the call waits for a running script's end rather than being
// refused) out of a call's parameters; false when there is none. RpcError kInvalidParams when
// it is not true or false.
bool take_wait(QJsonObject& params);

// The request in [text], or nothing with [error] (and the id, when one could be read) set.
// [id] is undefined for a notification whose method could be read: its errors are not to be
// answered.
std::optional<RpcRequest> parse_request(const QString& text, RpcError& error, QJsonValue& id);

QString result_text(const QJsonValue& id, const QJsonValue& result);
QString error_text(const QJsonValue& id, const RpcError& error);
QString notification_text(const QString& method, const QJsonObject& params);

// The named parameters of one call, checked as they are taken; every failed check throws
// RpcError kInvalidParams naming the parameter.
class Params {
 public:
  explicit Params(const QJsonObject& params) : params_(params) {}

  // Throws for a parameter not in [names] (a misspelt one would otherwise go unnoticed).
  void allow_only(std::initializer_list<const char*> names) const;
  bool has(const char* name) const { return params_.contains(QLatin1String(name)); }
  // A whole number in [low, high].
  int integer(const char* name, int low, int high) const;
  int integer_or(const char* name, int fallback, int low, int high) const;
  bool boolean(const char* name) const;
  // A string of at most [max_chars] characters.
  QString text(const char* name, int max_chars) const;
  QString text_or(const char* name, const QString& fallback, int max_chars) const;
  // An array of whole numbers in [low, high], at most [max_items] of them.
  QList<int> integers(const char* name, int low, int high, int max_items) const;
  // An array of at most [max_items] items, each checked by its caller.
  QJsonArray array(const char* name, int max_items) const;

 private:
  QJsonValue value(const char* name) const;
  const QJsonObject& params_;
};

}  // namespace tessivo::api

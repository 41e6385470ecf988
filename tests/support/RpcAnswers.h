// Reading a JSON-RPC answer in tests of the API and of the web server: its result, its error's
// code and message, and whether a frame went out.
#pragma once

#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <string>
#include <vector>

namespace tessivo::testing {

inline QJsonObject result_of(const QJsonObject& answer) {
  return answer.value(QLatin1String("result")).toObject();
}
inline int error_code(const QJsonObject& answer) {
  return answer.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt();
}
inline QString error_message(const QJsonObject& answer) {
  return answer.value(QLatin1String("error")).toObject().value(QLatin1String("message")).toString();
}
inline bool has_frame(const std::vector<std::string>& frames, const std::string& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

}  // namespace tessivo::testing

// The web API's methods on the control: each takes its named parameters, calls the control
// and answers what happened. The login, the subscriptions and the order of calls are the
// server's (WebServer); everything here runs on the control's thread, one call at a time.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include "tessivo/ControlCore.h"
#include "web/WebOptions.h"

namespace tessivo::web {

inline constexpr int kMaxDevice = 127;
inline constexpr const char* kSensorLogName = "sensor_maestro_host.dat";
inline constexpr int kMaxSensorLogLines = 1000;

class Api {
 public:
  Api(ControlCore& core, const WebOptions& options);

  // Whether [method] is one of the methods call() takes.
  bool has(const QString& method) const;
  // Runs [method]; throws RpcError (kInvalidParams, kControlRefused, ...) when it cannot.
  QJsonValue call(const QString& method, const QJsonObject& params);

  // Channel [channel]'s configured type (ChannelN_Type of channel N-1) and device.
  int channel_type(int channel) const;
  int channel_device(int channel) const;
  // One reading of each of [channels] (servo positions in us, sensor values), null for a
  // channel that did not answer; a read never moves anything.
  QJsonObject read_channels(const QList<int>& channels);
  // The shortest poll interval for [channels] channels in the control's timing: each read
  // costs the control 200 ms in compatible timing, so the poll takes at most a third of it.
  int min_poll_interval_ms(int channels) const;

 private:
  QJsonObject host_info() const;
  QJsonObject channel_entry(int channel) const;
  QJsonValue channels_list() const;
  QJsonValue scripts_list() const;
  QJsonValue script_compile(const QString& name);
  QJsonValue script_run(const QJsonObject& params);
  QJsonValue sensor_log_tail(int lines) const;
  QJsonValue set_options(const QJsonObject& params);

  ControlCore& core_;
  const WebOptions& options_;
};

QJsonObject options_json(const ChannelOptions& options);

}  // namespace tessivo::web

// The control's API: its methods on the control, each taking its named parameters, calling the
// control and answering what happened (see docs/api.md). The web server and the MQTT bridge
// serve the same methods; the login, the subscriptions and the order of calls are theirs.
// Everything here runs on the control's thread, one call at a time.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <map>

#include "api/ApiOptions.h"
#include "tessivo/ControlCore.h"

namespace tessivo::api {

class Params;

inline constexpr int kMaxDevice = 127;
inline constexpr const char* kSensorLogName = "sensor_maestro_host.dat";
inline constexpr int kMaxSensorLogLines = 1000;

class Api {
 public:
  Api(ControlCore& core, ApiOptions options);

  // Whether [method] is one of the methods call() takes.
  bool has(const QString& method) const;
  // The names of all of them, sorted.
  static QStringList methods();
  // The wire channel whose reading a call of [method] with [params] asks for: "channel.position"
  // of a servo, "sensor.read" of a sensor, with parameters it takes. -1 for any other call, or
  // one that would be refused. A front-end's queue fetches the readings of neighbouring calls
  // of one device together (see CallQueue).
  int reads_channel(const QString& method, const QJsonObject& params) const;
  // Runs [method]; throws RpcError (kMethodNotFound, kInvalidParams, kControlRefused, ...) when
  // it cannot.
  QJsonValue call(const QString& method, const QJsonObject& params);

  const ApiOptions& options() const { return options_; }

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
  using Method = QJsonValue (Api::*)(const Params&);
  // Every method call() takes, by name: the one list has() and call() both read.
  static const std::map<QString, Method>& table();

  QJsonObject host_info() const;
  QJsonObject channel_entry(int channel) const;

  QJsonValue host_info_method(const Params& p);
  QJsonValue channels_list(const Params& p);
  QJsonValue channel_move(const Params& p);
  QJsonValue channel_speed(const Params& p);
  QJsonValue channel_acceleration(const Params& p);
  QJsonValue channel_position(const Params& p);
  QJsonValue sensor_read(const Params& p);
  QJsonValue switch_set(const Params& p);
  QJsonValue device_home(const Params& p);
  QJsonValue channels_home(const Params& p);
  QJsonValue device_moving(const Params& p);
  QJsonValue device_errors(const Params& p);
  QJsonValue scripts_list(const Params& p);
  QJsonValue script_get(const Params& p);
  QJsonValue script_save(const Params& p);
  QJsonValue script_compile(const Params& p);
  QJsonValue script_run(const Params& p);
  QJsonValue script_stop(const Params& p);
  QJsonValue channel_options(const Params& p);
  QJsonValue channel_set_options(const Params& p);
  QJsonValue sensor_log_tail(const Params& p);
  QJsonValue robot_stop_all(const Params& p);
  QJsonValue channel_enable(const Params& p);
  QJsonValue pose_list(const Params& p);
  QJsonValue pose_save(const Params& p);
  QJsonValue pose_delete(const Params& p);
  QJsonValue pose_apply(const Params& p);
  QJsonValue sequence_list(const Params& p);
  QJsonValue sequence_save(const Params& p);
  QJsonValue sequence_delete(const Params& p);
  QJsonValue sequence_play(const Params& p);
  QJsonValue sequence_stop(const Params& p);
  QJsonValue sequence_export(const Params& p);

  ControlCore& core_;
  ApiOptions options_;
};

QJsonObject options_json(const ChannelOptions& options);

// Stops everything (see ControlCore::stopAll): the sequence playing, a running script, every
// servo's pulses. {"scriptStopped", "channels"} as robot.stopAll answers; every front-end's
// stop-everything control calls this.
QJsonObject stop_all(ControlCore& core);

// The calls that stop a script, which every front-end takes at once, also while a script runs
// and during its waits: "script.stop" and "robot.stopAll".
bool is_stop_method(const QString& method);

}  // namespace tessivo::api

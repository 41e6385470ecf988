// Poses and sequences: a pose is the targets of some servo channels under a name, a sequence a
// list of poses with a duration each. They are kept in one file of the control's working folder
// (kMotionFileName, its format in docs/api.md), read anew for every call, so that every
// front-end of the control (the web panel, MQTT, the desktop window) shares them. One Motion
// belongs to each control core (Motion::of) and holds the one player of sequences: its frames
// go out through the core's moves as any front-end's move does, at the control's quiet points.
// Everything here runs on the control's thread; errors are RpcError as the API's.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "tessivo/ControlCore.h"

namespace tessivo::api {

inline constexpr const char* kMotionFileName = "motion.json";
inline constexpr const char* kMotionFormat = "tessivo-motion 1";
inline constexpr int kMaxMotionNameChars = 64;
inline constexpr int kMaxPoses = 500;
inline constexpr int kMaxSequences = 200;
inline constexpr int kMaxFrames = 1000;
inline constexpr int kMaxFrameMs = 32767;  // what one D of a script waits at most

class Motion : public QObject {
 public:
  using Listener = std::function<void(const QString& notice, const QJsonObject& params)>;

  // The Motion of [core], made on first use; it lives as long as the core.
  static Motion& of(ControlCore& core);

  // {"name", "targets": {"<channel>": us}} each, sorted by name.
  QJsonArray poses() const;
  // Saves the last targets the control sent to [channels] (none given: every servo channel
  // with a target other than 0) as pose [name], replacing one of that name. A channel that
  // is not a servo, is off or was never sent a target is refused.
  QJsonObject save_pose(const QString& name, const std::optional<QList<int>>& channels);
  void delete_pose(const QString& name);
  // Moves the pose's channels to its targets; with [ms] above 0 in steps every 20 ms from the
  // last targets, arriving after [ms]. Refused while a sequence plays.
  QJsonObject apply_pose(const QString& name, int ms);

  // {"name", "frames": [{"pose", "ms"}]} each, sorted by name.
  QJsonArray sequences() const;
  QJsonObject save_sequence(const QString& name, const QJsonArray& frames);
  void delete_sequence(const QString& name);
  // Plays sequence [name] (again from its first frame when [loop]); one playing already is
  // stopped first. The first frame goes out inside this call.
  QJsonObject play(const QString& name, bool loop);
  // Stops the sequence (or the stepped pose move) under way; false when none was.
  bool stop();
  bool playing() const { return !steps_.empty(); }
  QString playing_name() const { return playing_name_; }
  // Sequence [name] as a script in the robot language: per frame the device (K), the moves
  // (M, the channels' Maestro channels) and the frame's duration (D); an E at the end.
  QString export_script(const QString& name) const;

  // Told "sequence.started" {name}, "sequence.frame" {name, index, pose}, "sequence.ended"
  // {name, stopped[, error]}; the number returned takes the listener away again.
  int listen(Listener listener);
  void unlisten(int id);

 private:
  explicit Motion(ControlCore& core);

  struct Pose {
    QString name;
    std::map<int, int> targets;  // channel -> us
  };
  struct Frame {
    QString pose;
    int ms = 0;
  };
  struct Sequence {
    QString name;
    std::vector<Frame> frames;
  };
  struct Store {
    std::vector<Pose> poses;
    std::vector<Sequence> sequences;
  };
  // One step of a play: targets, then a wait; [frame] its sequence frame (-1: a pose's step).
  struct Step {
    std::map<int, int> targets;
    int ms = 0;
    int frame = -1;
    QString pose;
  };

  Store load() const;
  void save(const Store& store) const;
  QString path() const;
  static QJsonObject pose_json(const Pose& pose);
  static QJsonObject sequence_json(const Sequence& sequence);

  void start(const QString& name, std::vector<Step> steps, bool loop, bool told);
  void due();
  void run_step(bool first);
  void next();
  void end(bool stopped, const QString& error = {});
  void tell(const QString& notice, const QJsonObject& params);

  ControlCore& core_;
  std::map<int, Listener> listeners_;
  int next_listener_ = 1;
  // The play under way: its steps, where it is, whether it starts again, whether it is told.
  std::vector<Step> steps_;
  std::size_t at_ = 0;
  bool loop_ = false;
  bool told_ = false;
  bool holding_ = false;  // the timer runs out a step's wait (else: a look for a quiet point)
  QString playing_name_;
  QTimer timer_;
};

}  // namespace tessivo::api

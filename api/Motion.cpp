/*
 * Keeps named poses and sequences in a JSON file in the control's working folder and plays them as
 * timed moves. Each call that needs them loads the file afresh, and each edit writes it back
 * whole, so no copy is held between calls. Poses and sequences alike are turned into a list of
 * steps for start(), and from there one timer drives run_step(), due() and next() until end()
 * clears the list. Any call out, to the control or to a listener, may end the play, so the player
 * looks at playing() again afterwards.
 */
#include "api/Motion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

#include "api/JsonRpc.h"

namespace tessivo::api {

namespace {

constexpr const char* kObjectName = "tessivo-motion";
constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;
// While the control is not quiet a due frame looks again this often; a pose's stepped move
// goes out in steps this long.
constexpr int kBusyRetryMs = 5;
constexpr int kPoseStepMs = 20;
constexpr int kMaxPulseUs = 32767;

// Always throws, so code after a failed lookup's refuse() may use the iterator without another
// check.
[[noreturn]] void refuse(const QString& why) { throw RpcError{rpc::kControlRefused, why}; }

// Blanks are trimmed only for the emptiness test; the name is kept as given, so "a" and " a" are
// two names.
void check_name(const QString& what, const QString& name) {
  if (name.trimmed().isEmpty()) throw RpcError{rpc::kInvalidParams, what + " name is empty"};
  if (name.size() > kMaxMotionNameChars)
    throw RpcError{rpc::kInvalidParams, QStringLiteral("%1 name is longer than %2 characters")
                                            .arg(what)
                                            .arg(kMaxMotionNameChars)};
  for (const QChar c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      throw RpcError{rpc::kInvalidParams, what + " name holds a control character"};
}

// The match is exact, including case, and of two entries with the same name the first is found.
// The end iterator means none.
template <typename Items>
auto find_named(Items& items, const QString& name) {
  return std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.name == name; });
}

template <typename Items>
void sort_by_name(Items& items) {
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
}

}  // namespace

// One player per control, found again by its object name among the control's direct children. The
// cast relies on that name alone, so no other direct child may bear it. A new player has the
// control as its parent, which deletes it.
Motion& Motion::of(ControlCore& core) {
  if (QObject* found =
          core.findChild<QObject*>(QLatin1String(kObjectName), Qt::FindDirectChildrenOnly))
    return *static_cast<Motion*>(found);
  return *new Motion(core);
}

Motion::Motion(ControlCore& core) : QObject(&core), core_(core) {
  setObjectName(QLatin1String(kObjectName));
  // Each step has its own length, so the timer is started anew for every step and never repeats by
  // itself.
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);  // a frame never ends before its time
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { due(); });
  // A script takes the robot over: a play under way ends.
  QObject::connect(
      &core_, &ControlCore::happened, this,
      [this](const ControlEvent& e) {
        if (e.kind == ControlEvent::Kind::ScriptStarted && playing())
          end(true, QStringLiteral("a script started"));
      },
      Qt::DirectConnection);
}

// --- the file ------------------------------------------------------------------------------

QString Motion::path() const {
  const QString folder = core_.workingFolder();
  if (folder.isEmpty()) refuse(QStringLiteral("the control has no working folder"));
  return QDir(folder).filePath(QLatin1String(kMotionFileName));
}

Motion::Store Motion::load() const {
  Store store;
  QFile file(path());
  // No file yet means an empty store, so the first save creates it.
  if (!file.exists()) return store;
  const QString where = QLatin1String(kMotionFileName) + QStringLiteral(": ");
  // A file of this name that is not ours (or is damaged) is never written over: the calls are
  // refused until it is put right or taken away.
  const auto bad = [&](const QString& why) -> Store {
    // refuse() throws, so no Store is ever returned; the return type only lets the callers below
    // write "return bad(...)".
    refuse(where + why + QStringLiteral(" (nothing was changed; correct or remove the file)"));
  };
  if (QFileInfo(file).isSymLink() || !QFileInfo(file).isFile()) return bad("not a plain file");
  if (file.size() > kMaxFileBytes) return bad(QStringLiteral("larger than 4 MiB"));
  if (!file.open(QIODevice::ReadOnly)) return bad(file.errorString());
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.read(kMaxFileBytes), &error);
  if (error.error != QJsonParseError::NoError)
    return bad(QStringLiteral("not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
  // A document that is not an object gives an empty one here, which the format check then refuses.
  // Missing "poses" or "sequences" are accepted as empty lists.
  const QJsonObject root = doc.object();
  if (root.value(QLatin1String("format")).toString() != QLatin1String(kMotionFormat))
    return bad(QStringLiteral("\"format\" is not \"%1\"").arg(QLatin1String(kMotionFormat)));
  for (const QJsonValue& v : root.value(QLatin1String("poses")).toArray()) {
    const QJsonObject o = v.toObject();
    Pose pose{o.value(QLatin1String("name")).toString(), {}};
    if (pose.name.isEmpty()) return bad(QStringLiteral("a pose without a name"));
    const QJsonObject targets = o.value(QLatin1String("targets")).toObject();
    // JSON keys are strings, so {"3": 1500} means channel 3 at 1500. A target that is not a number
    // becomes -1 and fails the range, as does 0: a pose never switches a channel off.
    for (auto it = targets.begin(); it != targets.end(); ++it) {
      bool number = false;
      const int channel = it.key().toInt(&number);
      const double us = it.value().toDouble(-1);
      if (!number || channel < 0 || channel >= kChannelCount || us < 1 || us > kMaxPulseUs)
        return bad(QStringLiteral("pose \"%1\" has a bad target (channel \"%2\")")
                       .arg(pose.name, it.key().left(10)));
      pose.targets[channel] = static_cast<int>(std::lround(us));
    }
    store.poses.push_back(std::move(pose));
  }
  for (const QJsonValue& v : root.value(QLatin1String("sequences")).toArray()) {
    const QJsonObject o = v.toObject();
    Sequence sequence{o.value(QLatin1String("name")).toString(), {}};
    if (sequence.name.isEmpty()) return bad(QStringLiteral("a sequence without a name"));
    for (const QJsonValue& f : o.value(QLatin1String("frames")).toArray()) {
      const QJsonObject frame = f.toObject();
      const QString pose = frame.value(QLatin1String("pose")).toString();
      // toInt() gives -1 for a missing, fractional or non-number value, so all of these are
      // refused as a bad frame. Whether the pose exists is not checked here but in play() and
      // export_script().
      const int ms = frame.value(QLatin1String("ms")).toInt(-1);
      if (pose.isEmpty() || ms < 0 || ms > kMaxFrameMs)
        return bad(QStringLiteral("sequence \"%1\" has a bad frame").arg(sequence.name));
      sequence.frames.push_back({pose, ms});
    }
    store.sequences.push_back(std::move(sequence));
  }
  return store;
}

// Writes the whole file from the store, so members that load() does not read are gone after the
// next edit.
void Motion::save(const Store& store) const {
  QJsonArray poses;
  for (const Pose& p : store.poses) poses.append(pose_json(p));
  QJsonArray sequences;
  for (const Sequence& s : store.sequences) sequences.append(sequence_json(s));
  const QJsonObject root{{QStringLiteral("format"), QLatin1String(kMotionFormat)},
                         {QStringLiteral("poses"), poses},
                         {QStringLiteral("sequences"), sequences}};
  const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
  // Written beside it and renamed over it: a failing write leaves the old file as it was.
  QSaveFile file(path());
  // Only commit() puts the new file in place; if the open or the write fails it is not reached,
  // and the unfinished file is discarded.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    refuse(QLatin1String(kMotionFileName) + QStringLiteral(": ") + file.errorString() +
           QStringLiteral(" (the old file is unchanged)"));
}

// Used both for the file and for the API's answers: a change of shape here must be matched in
// load().
QJsonObject Motion::pose_json(const Pose& pose) {
  QJsonObject targets;
  for (const auto& [channel, us] : pose.targets) targets.insert(QString::number(channel), us);
  return {{QStringLiteral("name"), pose.name}, {QStringLiteral("targets"), targets}};
}

QJsonObject Motion::sequence_json(const Sequence& sequence) {
  QJsonArray frames;
  for (const Frame& f : sequence.frames)
    frames.append(QJsonObject{{QStringLiteral("pose"), f.pose}, {QStringLiteral("ms"), f.ms}});
  return {{QStringLiteral("name"), sequence.name}, {QStringLiteral("frames"), frames}};
}

// --- poses ---------------------------------------------------------------------------------

QJsonArray Motion::poses() const {
  Store store = load();
  sort_by_name(store.poses);
  QJsonArray out;
  for (const Pose& p : store.poses) out.append(pose_json(p));
  return out;
}

// Takes the targets last sent to the servos, not positions read back. An existing pose of the same
// name is replaced.
QJsonObject Motion::save_pose(const QString& name, const std::optional<QList<int>>& channels) {
  check_name(QStringLiteral("pose"), name);
  Store store = load();
  Pose pose{name, {}};
  QList<int> asked;
  if (channels) {
    if (channels->isEmpty()) throw RpcError{rpc::kInvalidParams, QStringLiteral("no channels")};
    asked = *channels;
  } else {
    // Without a list, servos that have no target or are off are passed over; channels the caller
    // named are refused for the same reasons in the loop below.
    for (int n = 0; n < kChannelCount; ++n)
      if (core_.channelType(n) == kChannelServo && core_.lastTarget(n) > 0) asked << n;
  }
  for (int channel : asked) {
    if (core_.channelType(channel) != kChannelServo)
      refuse(QStringLiteral("channel %1 is not a servo").arg(channel));
    // Below 0 means never sent, 0 means no pulses, above 0 is a target in microseconds.
    const double us = core_.lastTarget(channel);
    if (us < 0) refuse(QStringLiteral("channel %1 has not been sent a target yet").arg(channel));
    if (us == 0) refuse(QStringLiteral("channel %1 is off (no pulses)").arg(channel));
    pose.targets[channel] = static_cast<int>(std::lround(us));
  }
  if (pose.targets.empty())
    refuse(QStringLiteral("no servo channel has a target yet: move the servos into the pose first"));
  const auto it = find_named(store.poses, name);
  // Replacing keeps the entry's place in the file and does not count against the limit, so it also
  // works when the store is full.
  if (it != store.poses.end()) {
    *it = pose;
  } else {
    if (static_cast<int>(store.poses.size()) >= kMaxPoses)
      refuse(QStringLiteral("%1 poses are kept already").arg(kMaxPoses));
    store.poses.push_back(pose);
  }
  save(store);
  return pose_json(pose);
}

void Motion::delete_pose(const QString& name) {
  Store store = load();
  const auto it = find_named(store.poses, name);
  if (it == store.poses.end()) refuse(QStringLiteral("no pose \"%1\"").arg(name));
  // Looked up before anything is erased: a sequence whose frame names a missing pose could no
  // longer be played or exported.
  for (const Sequence& s : store.sequences)
    for (const Frame& f : s.frames)
      if (f.pose == name)
        refuse(QStringLiteral("pose \"%1\" is a frame of sequence \"%2\"").arg(name, s.name));
  store.poses.erase(it);
  save(store);
}

QJsonObject Motion::apply_pose(const QString& name, int ms) {
  const Store store = load();
  const auto it = find_named(store.poses, name);
  if (it == store.poses.end()) refuse(QStringLiteral("no pose \"%1\"").arg(name));
  if (playing()) refuse(QStringLiteral("sequence \"%1\" is playing").arg(playing_name_));
  for (const auto& [channel, us] : it->targets)
    if (core_.channelType(channel) != kChannelServo)
      refuse(QStringLiteral("pose \"%1\": channel %2 is no longer a servo").arg(name).arg(channel));
  std::vector<Step> steps;
  // A glide is cut into steps of 20 ms, with the remainder dropped: 100 gives 5 steps, 50 gives 2,
  // and anything below 20 gives one direct move.
  const int count = ms > 0 ? std::max(1, ms / kPoseStepMs) : 1;
  for (int k = 1; k <= count; ++k) {
    Step step;
    // The last step holds for 0 ms, so the play ends at the next turn of the event loop after it.
    step.ms = k == count ? 0 : kPoseStepMs;
    // Linear from the last target to the pose: 1000 to 1500 in 5 steps gives 1100, 1200, 1300,
    // 1400, 1500. The start values are read while the list is built, before anything is sent; read
    // during the play, they would be the glide's own targets.
    for (const auto& [channel, us] : it->targets) {
      const double from = core_.lastTarget(channel);
      // A channel without a known target (or off) goes to the pose's target at once.
      step.targets[channel] =
          from > 0 ? static_cast<int>(std::lround(from + (us - from) * k / count)) : us;
    }
    steps.push_back(std::move(step));
  }
  // Not told: a glide into a pose sends no sequence notices.
  start(name, std::move(steps), false, false);
  return pose_json(*it);
}

// --- sequences -----------------------------------------------------------------------------

QJsonArray Motion::sequences() const {
  Store store = load();
  sort_by_name(store.sequences);
  QJsonArray out;
  for (const Sequence& s : store.sequences) out.append(sequence_json(s));
  return out;
}

QJsonObject Motion::save_sequence(const QString& name, const QJsonArray& frames) {
  check_name(QStringLiteral("sequence"), name);
  Store store = load();
  Sequence sequence{name, {}};
  if (frames.isEmpty()) throw RpcError{rpc::kInvalidParams, QStringLiteral("no frames")};
  for (qsizetype i = 0; i < frames.size(); ++i) {
    const QJsonObject f = frames[i].toObject();
    const auto bad = [i](const QString& why) {
      return RpcError{rpc::kInvalidParams, QStringLiteral("frame %1: %2").arg(i).arg(why)};
    };
    // toObject() turns anything else into an empty object, so this check comes first to give the
    // fitting message.
    if (!frames[i].isObject()) throw bad(QStringLiteral("must be {\"pose\", \"ms\"}"));
    for (auto it = f.begin(); it != f.end(); ++it)
      if (it.key() != QLatin1String("pose") && it.key() != QLatin1String("ms"))
        throw bad(QStringLiteral("unknown member \"%1\"").arg(it.key().left(40)));
    const QString pose = f.value(QLatin1String("pose")).toString();
    // A missing or non-string "pose" becomes an empty name, which no stored pose has, so it is
    // refused here too.
    if (find_named(store.poses, pose) == store.poses.end())
      throw bad(QStringLiteral("no pose \"%1\"").arg(pose.left(kMaxMotionNameChars)));
    const QJsonValue ms = f.value(QLatin1String("ms"));
    // The default of -1 covers a missing value; 0 is allowed and means no hold after the frame's
    // moves.
    const double value = ms.toDouble(-1);
    if (!ms.isDouble() || value != std::floor(value) || value < 0 || value > kMaxFrameMs)
      throw bad(QStringLiteral("\"ms\" must be a whole number 0..%1").arg(kMaxFrameMs));
    sequence.frames.push_back({pose, static_cast<int>(value)});
  }
  const auto it = find_named(store.sequences, name);
  if (it != store.sequences.end()) {
    *it = sequence;
  } else {
    if (static_cast<int>(store.sequences.size()) >= kMaxSequences)
      refuse(QStringLiteral("%1 sequences are kept already").arg(kMaxSequences));
    store.sequences.push_back(sequence);
  }
  save(store);
  return sequence_json(sequence);
}

// A play of this sequence under way goes on, since the player works on its own copy of the steps.
void Motion::delete_sequence(const QString& name) {
  Store store = load();
  const auto it = find_named(store.sequences, name);
  if (it == store.sequences.end()) refuse(QStringLiteral("no sequence \"%1\"").arg(name));
  store.sequences.erase(it);
  save(store);
}

QJsonObject Motion::play(const QString& name, bool loop) {
  const Store store = load();
  const auto it = find_named(store.sequences, name);
  if (it == store.sequences.end()) refuse(QStringLiteral("no sequence \"%1\"").arg(name));
  std::vector<Step> steps;
  for (std::size_t i = 0; i < it->frames.size(); ++i) {
    const Frame& f = it->frames[i];
    const auto pose = find_named(store.poses, f.pose);
    if (pose == store.poses.end())
      refuse(QStringLiteral("sequence \"%1\": no pose \"%2\"").arg(name, f.pose));
    // The targets are copied, so later edits of the file do not reach a running play. The frame's
    // index and pose name go along for the "sequence.frame" notice.
    steps.push_back({pose->targets, f.ms, static_cast<int>(i), f.pose});
  }
  start(name, std::move(steps), loop, true);
  return {{QStringLiteral("name"), name},
          {QStringLiteral("frames"), static_cast<int>(it->frames.size())},
          {QStringLiteral("loop"), loop}};
}

bool Motion::stop() {
  if (!playing()) return false;
  end(true);
  return true;
}

// Writes the sequence as script text with the stored targets. Any missing pose or channel that is
// no longer a servo refuses the whole export, so no partial text is returned.
QString Motion::export_script(const QString& name) const {
  const Store store = load();
  const auto it = find_named(store.sequences, name);
  if (it == store.sequences.end()) refuse(QStringLiteral("no sequence \"%1\"").arg(name));
  QString text;
  int device = -1;
  for (const Frame& f : it->frames) {
    const auto pose = find_named(store.poses, f.pose);
    if (pose == store.poses.end())
      refuse(QStringLiteral("sequence \"%1\": no pose \"%2\"").arg(name, f.pose));
    // A script names a device's own channels: one M line per device, after its K.
    std::map<int, QString> moves;
    for (const auto& [channel, us] : pose->targets) {
      if (core_.channelType(channel) != kChannelServo)
        refuse(QStringLiteral("pose \"%1\": channel %2 is no longer a servo").arg(f.pose).arg(channel));
      moves[core_.channelDevice(channel)] +=
          QStringLiteral(" %1 %2").arg(core_.channelPort(channel)).arg(us);
    }
    for (const auto& [dev, pairs] : moves) {
      // K is written only when the device changes, and the last one is remembered across frames:
      // two frames on device 0 alone give a single "K 0;". The map goes through a frame's devices
      // in ascending order.
      if (dev != device) text += QStringLiteral("K %1;\r\n").arg(dev);
      device = dev;
      text += QStringLiteral("M") + pairs + QStringLiteral(";\r\n");
    }
    if (f.ms > 0) text += QStringLiteral("D %1;\r\n").arg(f.ms);
  }
  text += QStringLiteral("E\r\n");
  return text;
}

// --- the player ----------------------------------------------------------------------------

void Motion::start(const QString& name, std::vector<Step> steps, bool loop, bool told) {
  // Refused as any move is: before anything is stopped or told.
  if (!core_.portOpen())
    throw RpcError{rpc::kPortNotOpen, QStringLiteral("the serial port is not open")};
  if (core_.scriptRunning())
    throw RpcError{rpc::kScriptRunning, QStringLiteral("a script is running")};
  // Comes before the new state is set, because end() reads the old name and told_ for its notice
  // and then clears the steps.
  if (playing()) end(true);
  steps_ = std::move(steps);
  at_ = 0;
  loop_ = loop;
  told_ = told;
  holding_ = false;
  playing_name_ = name;
  // Told once the state is complete and before the first step, so that it precedes the first
  // "sequence.frame".
  if (told_) tell(QStringLiteral("sequence.started"), {{QStringLiteral("name"), name}});
  // The first step goes out now, as the work of whoever asked.
  timer_.stop();
  run_step(true);
}

// The one timer has two uses, told apart by holding_: when set, the step's time is over and the
// next is due; when not, a step that found the control busy tries again.
void Motion::due() {
  if (!holding_) return run_step(false);
  holding_ = false;
  next();
}

void Motion::run_step(bool first) {
  if (!playing()) return;
  // Later steps wait for a quiet point, as every front-end's call does; the first one runs
  // inside the call that started the play.
  if (!first && (!core_.quiet() || core_.clientRequestWaiting())) {
    timer_.start(kBusyRetryMs);
    return;
  }
  // A copy, because end() may clear steps_ while the moves below are being sent.
  const Step step = steps_[at_];
  try {
    std::optional<ControlCore::FrontEndCall> scope;
    // The first step already runs under the name of the caller that started it; later ones come
    // from the timer and need a name of their own.
    if (!first) scope.emplace(core_, QStringLiteral("sequence ") + playing_name_);
    for (const auto& [channel, us] : step.targets) core_.moveChannel(channel, us);
  } catch (const std::exception& e) {
    // Later steps have no caller to throw to, so a failed move ends the play and its text goes
    // into the notice.
    end(true, QString::fromLocal8Bit(e.what()));
    return;
  }
  if (!playing()) return;  // stopped from an event served during the moves
  if (told_ && step.frame >= 0)
    tell(QStringLiteral("sequence.frame"), {{QStringLiteral("name"), playing_name_},
                                            {QStringLiteral("index"), step.frame},
                                            {QStringLiteral("pose"), step.pose}});
  // A listener may have stopped the play while it was told; starting the timer now would hold a
  // step that no longer exists.
  if (!playing()) return;
  holding_ = true;
  // The hold starts after the moves are sent, so the time they take is added to the step's length.
  timer_.start(step.ms);
}

// Reached only when a step's hold is over, so the last frame too is held for its full time before
// the play ends or wraps to the first.
void Motion::next() {
  if (!playing()) return;
  ++at_;
  if (at_ >= steps_.size()) {
    if (!loop_) {
      end(false);
      return;
    }
    at_ = 0;
  }
  run_step(false);
}

void Motion::end(bool stopped, const QString& error) {
  timer_.stop();
  holding_ = false;
  // Name and flag are copied and the state is cleared before anyone is told, so a listener finds
  // the player idle and may start another play.
  const QString name = playing_name_;
  const bool told = told_;
  steps_.clear();
  at_ = 0;
  playing_name_.clear();
  if (!told) return;
  QJsonObject params{{QStringLiteral("name"), name}, {QStringLiteral("stopped"), stopped}};
  if (!error.isEmpty()) params.insert(QStringLiteral("error"), error);
  tell(QStringLiteral("sequence.ended"), params);
}

int Motion::listen(Listener listener) {
  // Ids only count up, so an id already taken away is never given to a later listener.
  const int id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Motion::unlisten(int id) { listeners_.erase(id); }

void Motion::tell(const QString& notice, const QJsonObject& params) {
  // A listener may take itself away while it is told.
  const std::map<int, Listener> listeners = listeners_;
  for (const auto& [id, listener] : listeners)
    if (listeners_.contains(id)) listener(notice, params);
}

}  // namespace tessivo::api

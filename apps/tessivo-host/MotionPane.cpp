/*
 * Shows the poses and sequences of api::Motion and turns clicks into calls on it. Calls on the
 * store, and Stop, go straight through run(), which reports the outcome and reloads the lists;
 * moving to a pose and playing go through act(), which queues the same run() for when the control
 * can take it. The sequence being built lives in edited_, with frames_ as its display, and reaches
 * the store only when saved. Two things arrive unasked: motion notices, which set the playing
 * label, and changes in the working folder, which reload the lists.
 */
#include "MotionPane.h"

#include <QCheckBox>
#include <QFileSystemWatcher>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "api/CallQueue.h"
#include "api/JsonRpc.h"
#include "api/Motion.h"

namespace tessivo::host {

namespace {

// Qt deletes the button with its parent, so callers keep the pointer only to lay it out and
// connect it.
QPushButton* button(const QString& text, const QString& name, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setToolTip(tip);
  return b;
}

}  // namespace

MotionPane::MotionPane(ControlCore& core, QWidget* parent)
    : QWidget(parent), core_(core), queue_(std::make_unique<api::CallQueue>(core)) {
  // Poses.
  auto* poses_box = new QGroupBox(QStringLiteral("Poses"), this);
  pose_name_ = new QLineEdit(poses_box);
  pose_name_->setObjectName(QStringLiteral("PoseName"));
  pose_name_->setPlaceholderText(QStringLiteral("name of a new pose"));
  // The field stops at the API's own limit, so a longer name cannot be typed in the first place.
  pose_name_->setMaxLength(api::kMaxMotionNameChars);
  auto* save_pose = button(QStringLiteral("Save pose"), QStringLiteral("SavePose"),
                           QStringLiteral("Keep the servos' current targets under this name"),
                           poses_box);
  poses_ = new QListWidget(poses_box);
  poses_->setObjectName(QStringLiteral("Poses"));
  auto* apply = button(QStringLiteral("Move to pose"), QStringLiteral("ApplyPose"),
                       QStringLiteral("Send the servos of the selected pose to its targets"),
                       poses_box);
  auto* delete_pose = button(QStringLiteral("Delete"), QStringLiteral("DeletePose"),
                             QStringLiteral("Delete the selected pose"), poses_box);
  auto* poses_layout = new QGridLayout(poses_box);
  poses_layout->addWidget(pose_name_, 0, 0);
  poses_layout->addWidget(save_pose, 0, 1);
  poses_layout->addWidget(poses_, 1, 0, 1, 2);
  poses_layout->addWidget(apply, 2, 0);
  poses_layout->addWidget(delete_pose, 2, 1);

  // Sequences.
  auto* sequences_box = new QGroupBox(QStringLiteral("Sequences"), this);
  frames_ = new QListWidget(sequences_box);
  frames_->setObjectName(QStringLiteral("Frames"));
  frames_->setToolTip(QStringLiteral("The frames of the sequence being built"));
  frame_ms_ = new QSpinBox(sequences_box);
  frame_ms_->setObjectName(QStringLiteral("FrameMs"));
  // A duration of 0 is allowed; the upper end is the API's limit, not one of this pane.
  frame_ms_->setRange(0, api::kMaxFrameMs);
  frame_ms_->setValue(500);
  frame_ms_->setSuffix(QStringLiteral(" ms"));
  frame_ms_->setToolTip(QStringLiteral("How long the frame lasts before the next one"));
  auto* add_frame = button(QStringLiteral("Add frame"), QStringLiteral("AddFrame"),
                           QStringLiteral("Add the selected pose as a frame of this duration"),
                           sequences_box);
  auto* remove_frame = button(QStringLiteral("Remove frame"), QStringLiteral("RemoveFrame"),
                              QStringLiteral("Remove the selected frame"), sequences_box);
  sequence_name_ = new QLineEdit(sequences_box);
  sequence_name_->setObjectName(QStringLiteral("SequenceName"));
  sequence_name_->setPlaceholderText(QStringLiteral("name of the sequence"));
  sequence_name_->setMaxLength(api::kMaxMotionNameChars);
  auto* save_sequence = button(QStringLiteral("Save sequence"), QStringLiteral("SaveSequence"),
                               QStringLiteral("Keep these frames under this name"), sequences_box);
  sequences_ = new QListWidget(sequences_box);
  sequences_->setObjectName(QStringLiteral("Sequences"));
  loop_ = new QCheckBox(QStringLiteral("Loop"), sequences_box);
  loop_->setObjectName(QStringLiteral("Loop"));
  loop_->setToolTip(QStringLiteral("Play again from the first frame until stopped"));
  auto* play = button(QStringLiteral("Play"), QStringLiteral("PlaySequence"),
                      QStringLiteral("Play the selected sequence"), sequences_box);
  auto* stop = button(QStringLiteral("Stop"), QStringLiteral("StopSequence"),
                      QStringLiteral("Stop the sequence playing"), sequences_box);
  auto* export_script = button(
      QStringLiteral("Save as script"), QStringLiteral("ExportSequence"),
      QStringLiteral("Write the selected sequence as <name>.ext, a script of moves and delays"),
      sequences_box);
  auto* delete_sequence = button(QStringLiteral("Delete"), QStringLiteral("DeleteSequence"),
                                 QStringLiteral("Delete the selected sequence"), sequences_box);
  playing_ = new QLabel(QStringLiteral("Nothing plays"), sequences_box);
  playing_->setObjectName(QStringLiteral("SequenceState"));
  auto* sequences_layout = new QGridLayout(sequences_box);
  sequences_layout->addWidget(new QLabel(QStringLiteral("Frames being built:"), sequences_box), 0, 0, 1, 2);
  sequences_layout->addWidget(frames_, 1, 0, 1, 2);
  sequences_layout->addWidget(frame_ms_, 2, 0);
  sequences_layout->addWidget(add_frame, 2, 1);
  sequences_layout->addWidget(remove_frame, 3, 1);
  sequences_layout->addWidget(sequence_name_, 4, 0);
  sequences_layout->addWidget(save_sequence, 4, 1);
  sequences_layout->addWidget(new QLabel(QStringLiteral("Saved sequences:"), sequences_box), 5, 0, 1, 2);
  sequences_layout->addWidget(sequences_, 6, 0, 1, 2);
  sequences_layout->addWidget(play, 7, 0);
  sequences_layout->addWidget(stop, 7, 1);
  sequences_layout->addWidget(loop_, 8, 0);
  sequences_layout->addWidget(export_script, 8, 1);
  sequences_layout->addWidget(playing_, 9, 0);
  sequences_layout->addWidget(delete_sequence, 9, 1);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(poses_box);
  layout->addWidget(sequences_box);

  // The name is read at the click and captured by value, without the blanks around it. If
  // save_pose() throws, run() turns that into a "Not done" notice.
  connect(save_pose, &QPushButton::clicked, this, [this] {
    const QString name = pose_name_->text().trimmed();
    run(QStringLiteral("save pose %1").arg(name),
        [this, name] { api::Motion::of(core_).save_pose(name, std::nullopt); });
  });
  connect(pose_name_, &QLineEdit::returnPressed, save_pose, &QPushButton::click);
  // This moves servos, so it goes through act() and may run later than the click. The name is
  // therefore fixed now: selecting another pose in the meantime does not change which one is
  // applied.
  connect(apply, &QPushButton::clicked, this, [this] {
    const QString name = selected_pose();
    if (name.isEmpty()) return;
    act(QStringLiteral("move to pose %1").arg(name),
        [this, name] { api::Motion::of(core_).apply_pose(name, 0); });
  });
  connect(delete_pose, &QPushButton::clicked, this, [this] {
    const QString name = selected_pose();
    if (name.isEmpty()) return;
    run(QStringLiteral("delete pose %1").arg(name),
        [this, name] { api::Motion::of(core_).delete_pose(name); });
  });
  // The frame goes to the end and holds the pose's name, not its targets. Nothing is stored yet;
  // that waits for Save sequence.
  connect(add_frame, &QPushButton::clicked, this, [this] {
    const QString pose = selected_pose();
    if (pose.isEmpty()) {
      if (on_notice) on_notice(QStringLiteral("Select a pose to add as a frame"));
      return;
    }
    edited_.push_back({pose, frame_ms_->value()});
    show_frames();
  });
  // A row of frames_ is an index into edited_, which holds because show_frames() rebuilds the list
  // after each change. currentRow() is -1 when no row is current, so the range check also covers
  // an empty list.
  connect(remove_frame, &QPushButton::clicked, this, [this] {
    const int row = frames_->currentRow();
    if (row < 0 || row >= static_cast<int>(edited_.size())) return;
    edited_.erase(edited_.begin() + row);
    show_frames();
  });
  // Frames are handed over in playing order as objects such as {"pose": "crouch", "ms": 500}. The
  // array is a copy made at the click, and edited_ keeps its frames afterwards, so they can be
  // changed and saved again.
  connect(save_sequence, &QPushButton::clicked, this, [this] {
    const QString name = sequence_name_->text().trimmed();
    QJsonArray frames;
    for (const Frame& f : edited_)
      frames.append(QJsonObject{{QStringLiteral("pose"), f.pose}, {QStringLiteral("ms"), f.ms}});
    run(QStringLiteral("save sequence %1").arg(name),
        [this, name, frames] { api::Motion::of(core_).save_sequence(name, frames); });
  });
  // A saved sequence's frames come back into the editor, to change and save again.
  connect(sequences_, &QListWidget::currentTextChanged, this, [this](const QString& name) {
    // An empty text comes when no item is current; the editor then keeps what it holds.
    if (name.isEmpty()) return;
    try {
      for (const QJsonValue& s : api::Motion::of(core_).sequences()) {
        const QJsonObject o = s.toObject();
        if (o.value(QStringLiteral("name")).toString() != name) continue;
        // Selecting a saved sequence replaces the frames being built, including ones not yet
        // saved. That is why reload() must not let this slot run when it restores the selection.
        edited_.clear();
        for (const QJsonValue& f : o.value(QStringLiteral("frames")).toArray())
          edited_.push_back({f.toObject().value(QStringLiteral("pose")).toString(),
                             f.toObject().value(QStringLiteral("ms")).toInt()});
        sequence_name_->setText(name);
        show_frames();
      }
    } catch (const api::RpcError& e) {
      if (on_notice) on_notice(e.message);
    }
  });
  // The loop box is read at the click, so ticking it afterwards does not affect a play already
  // queued or running.
  connect(play, &QPushButton::clicked, this, [this] {
    const QString name = selected_sequence();
    if (name.isEmpty()) return;
    const bool loop = loop_->isChecked();
    act(QStringLiteral("play sequence %1%2").arg(name, loop ? QStringLiteral(" in a loop") : QString()),
        [this, name, loop] { api::Motion::of(core_).play(name, loop); });
  });
  // Stop takes run(), not act(): it must work at once and not wait in the queue or be refused
  // there while a script runs.
  connect(stop, &QPushButton::clicked, this, [this] {
    run(QStringLiteral("stop the sequence"), [this] { api::Motion::of(core_).stop(); });
  });
  connect(export_script, &QPushButton::clicked, this, [this] {
    const QString name = selected_sequence();
    if (name.isEmpty()) return;
    QString file;
    // Only ASCII letters and digits survive in the file name, each other character becoming an
    // underscore: "wave 2!" gives "wave_2_.ext". The second test is needed because
    // isLetterOrNumber() also accepts letters such as "é".
    for (const QChar c : name) file += c.isLetterOrNumber() && c.unicode() < 0x80 ? c : QChar('_');
    file += QStringLiteral(".ext");
    run(QStringLiteral("save sequence %1 as script %2").arg(name, file), [this, name, file] {
      // Different sequence names can give the same file name, as "a b" and "a-b" both give
      // "a_b.ext", so an existing script is refused rather than overwritten. The throw is caught
      // by run(), which shows the message as a notice.
      if (core_.scriptFiles().contains(file))
        throw api::RpcError{api::rpc::kControlRefused,
                            file + QStringLiteral(" is there already: rename or delete it first")};
      core_.saveScript(file, api::Motion::of(core_).export_script(name));
    });
  });
  connect(delete_sequence, &QPushButton::clicked, this, [this] {
    const QString name = selected_sequence();
    if (name.isEmpty()) return;
    run(QStringLiteral("delete sequence %1").arg(name),
        [this, name] { api::Motion::of(core_).delete_sequence(name); });
  });

  // What plays, from any front-end.
  listener_ = api::Motion::of(core_).listen([this](const QString& notice, const QJsonObject& p) {
    // The label follows the notices, not this pane's own clicks, so a sequence started elsewhere
    // shows as well. Frame indexes count from 0 and are shown from 1: index 0 reads "frame 1". The
    // "stopped" flag tells a sequence cut short from one that played to its end.
    const QString name = p.value(QStringLiteral("name")).toString();
    if (notice == QLatin1String("sequence.frame"))
      playing_->setText(QStringLiteral("Playing %1: frame %2 (%3)")
                            .arg(name)
                            .arg(p.value(QStringLiteral("index")).toInt() + 1)
                            .arg(p.value(QStringLiteral("pose")).toString()));
    else if (notice == QLatin1String("sequence.ended"))
      playing_->setText(p.value(QStringLiteral("stopped")).toBool()
                            ? QStringLiteral("%1 stopped").arg(name)
                            : QStringLiteral("%1 played").arg(name));
    else if (notice == QLatin1String("sequence.started"))
      playing_->setText(QStringLiteral("Playing %1").arg(name));
  });
  // Another front-end's changes: the store is a file of the working folder, replaced whole.
  auto* watcher = new QFileSystemWatcher(this);
  // The folder is watched and not the file, because Qt drops its watch on a file that is removed
  // or renamed away, as a whole replacement does. Other changes in the folder set off a reload
  // too, which only rereads the store. With no working folder set, nothing is watched.
  if (!core_.workingFolder().isEmpty()) watcher->addPath(core_.workingFolder());
  connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { reload(); });
  // The first fill of both lists; nothing is selected yet, so there is no selection to restore.
  reload();
}

// The listener writes to playing_ through this, so it must be taken off before the pane's widgets
// go.
MotionPane::~MotionPane() { api::Motion::of(core_).unlisten(listener_); }

// Returns an empty string when nothing is selected, which the callers take as a reason to do
// nothing or to ask for a selection.
QString MotionPane::selected_pose() const {
  const QListWidgetItem* item = poses_->currentItem();
  return item != nullptr ? item->text() : QString();
}

QString MotionPane::selected_sequence() const {
  const QListWidgetItem* item = sequences_->currentItem();
  return item != nullptr ? item->text() : QString();
}

// Rebuilds the whole list, so that row n shows edited_[n]. It must be called after each change to
// edited_.
void MotionPane::show_frames() {
  frames_->clear();
  for (const Frame& f : edited_)
    frames_->addItem(QStringLiteral("%1, %2 ms").arg(f.pose).arg(f.ms));
}

// Refills both lists from the store and selects the same names again. The names are read first
// because clear() deletes the items that hold them.
void MotionPane::reload() {
  const QString pose = selected_pose();
  const QString sequence = selected_sequence();
  // Clearing, filling and reselecting would each be able to fire currentTextChanged, whose slot
  // loads the stored sequence over the frames being built. The blocker lasts to the end of the
  // method and so covers the reselection below. poses_ needs none, as no slot listens to its
  // selection.
  const QSignalBlocker blocker(sequences_);
  poses_->clear();
  sequences_->clear();
  // The lists are already empty here, so a failure leaves them with what was read before it: if
  // poses() throws, both stay empty.
  try {
    api::Motion& motion = api::Motion::of(core_);
    for (const QJsonValue& p : motion.poses())
      poses_->addItem(p.toObject().value(QStringLiteral("name")).toString());
    for (const QJsonValue& s : motion.sequences())
      sequences_->addItem(s.toObject().value(QStringLiteral("name")).toString());
  } catch (const api::RpcError& e) {
    if (on_notice) on_notice(e.message);
  }
  // A name that is gone, such as a pose just deleted, is not found, and the earlier selection is
  // simply not restored.
  for (QListWidget* list : {poses_, sequences_}) {
    const QString keep = list == poses_ ? pose : sequence;
    const QList<QListWidgetItem*> found = list->findItems(keep, Qt::MatchExactly);
    if (!found.isEmpty()) list->setCurrentItem(found.front());
  }
}

// Carries out one action and reports it in words. RpcError has its own handler because its text is
// in message; other standard exceptions give theirs through what(). Neither leaves this method, so
// a failed click or queued call ends as a notice.
void MotionPane::run(const QString& words, const std::function<void()>& call) {
  try {
    const ControlCore::FrontEndCall scope(core_, QStringLiteral("panel"));
    call();
    // Inside the try and after the call, so an action that threw is not reported as carried out.
    if (on_sent) on_sent(words);
  } catch (const api::RpcError& e) {
    // The two-argument arg() fills both places in one pass, so a "%2" typed into a name is left as
    // it is.
    if (on_notice) on_notice(QStringLiteral("Not done: %1: %2").arg(words, e.message));
  } catch (const std::exception& e) {
    if (on_notice) on_notice(QStringLiteral("Not done: %1: %2").arg(words, QString::fromLocal8Bit(e.what())));
  }
  // Done after a failure too, since the lists may be out of step with the store; the FrontEndCall
  // scope has already ended by then.
  reload();
}

// Queues the action instead of running it here. Words and call are captured by value because both
// may be used after this method has returned.
void MotionPane::act(const QString& words, std::function<void()> call) {
  // The queue gets two outcomes: run(), which reports and reloads when the call is carried out, or
  // the refusal, which only gives a notice. Nothing is told at the moment of queuing.
  queue_->push({[this, words, call] { run(words, call); },
                [this, words](const api::RpcError&) {
                  if (on_notice) on_notice(QStringLiteral("Not done while a script runs: ") + words);
                },
                false});
}

}  // namespace tessivo::host

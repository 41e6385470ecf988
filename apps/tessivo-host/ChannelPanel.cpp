/*
 * Shows a control's channels and Maestro devices as a grid of widgets, sends what the user sets
 * there and polls readings in rotation. User actions go through act into a list of pending calls,
 * which the call queue later runs by key; a timer makes one read per tick. Results come back
 * through the control's events, which update the rows whoever caused them. The flag acting_ is
 * shared by both paths and holds off rebuilding and further reads while a call still uses the
 * rows. A change of the channel map rebuilds rows, devices and read schedule together.
 */
#include "ChannelPanel.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "SensorPlot.h"
#include "api/CallQueue.h"

namespace tessivo::host {
namespace {

constexpr int kCompatibleReadMs = 1000;  // each read holds the control 200 ms: a fifth of it
// Ten reads a second; pace_text words both rates by hand, so a change here or above needs a change
// there.
constexpr int kFastReadMs = 100;
constexpr int kFlushRetryMs = 20;

// Grid columns from left to right. The header texts in rebuild are listed in this same order and
// indexed by these values, so a new column needs its header at the same place.
enum Column {
  kChannelColumn,
  kNameColumn,
  kTypeColumn,
  kDeviceColumn,
  kPortColumn,
  kControlColumn,
  kValueColumn,
  kPulsesColumn,
  kLiveColumn,
  kSpeedColumn,
  kAccelerationColumn,
  kColumns
};

// Milliseconds on a steady clock, for the plots.
qint64 steady_ms() {
  // Started by the first call and shared by later ones, so the samples of all the plots lie on one
  // time axis.
  static QElapsedTimer clock = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  return clock.elapsed();
}

// "Servo", "Switch", "Sensor" for the type column.
QString type_name(int type) {
  if (type != kChannelServo && type != kChannelSwitch && type != kChannelSensor)
    return QStringLiteral("type %1").arg(type);
  QString name = QLatin1String(channelTypeName(type));
  name[0] = name[0].toUpper();
  return name;
}

QLabel* cell_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Channel names come from the options; as plain text, a name with angle brackets shows as typed
  // and is not read as markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A speed or acceleration box: -1 shows as "-", the value the control has not been told.
QSpinBox* limit_box(int top, int value, const QString& name, QWidget* parent) {
  auto* box = new QSpinBox(parent);
  box->setObjectName(name);
  box->setRange(-1, top);
  box->setSpecialValueText(QStringLiteral("\u2013"));
  box->setValue(value);
  // Without this, typing 120 would report 1, 12 and 120 in turn, and each would be sent to the
  // control. Now the value is reported on Enter, on leaving the field or on a step.
  box->setKeyboardTracking(false);
  box->setToolTip(QStringLiteral("0: no limit"));
  return box;
}

}  // namespace

// One channel's line in the grid. The widget pointers do not own: the widgets belong to rows_area_
// through Qt parents, and those that do not fit the channel's type stay null, so the type must be
// checked before they are used. Signal handlers keep a pointer to the row, so it must outlive its
// widgets.
struct ChannelPanel::Row {
  int channel = 0;
  int type = 0;
  int device = 0;
  int port = 0;
  QSlider* slider = nullptr;
  QSpinBox* target = nullptr;
  QLabel* position = nullptr;
  QSpinBox* speed = nullptr;
  QSpinBox* acceleration = nullptr;
  QCheckBox* pulses = nullptr;  // a servo's enabled switch: pulses on or off
  int low = kPulseMinUs;         // the channel's own range, which bounds every control
  int high = kPulseMaxUs;
  // Kept as the control reported it, before any clamping to the row's range, and compared by
  // number_entered to tell a new value from an old one.
  int shown_us = -1;             // the value the row shows: -1 unknown, 0 off
  QPushButton* toggle = nullptr;
  QLabel* state = nullptr;
  QLabel* reading = nullptr;
  SensorPlot* plot = nullptr;
  bool target_set = false;  // the user chose a target: a read no longer moves the slider
  bool refused = false;     // a refusal shows beside the control until the channel changes
};

// One Maestro's block in the side box. Its labels belong to devices_area_, and the Clear button's
// handler keeps a pointer to this object.
struct ChannelPanel::Device {
  int number = 0;
  QLabel* moving = nullptr;
  QLabel* errors = nullptr;
  QStringList seen;  // error names read since the last Clear (a read clears the device's)
};

// Builds the fixed frame, then connects the signals, and calls rebuild last because that needs the
// grids, the check boxes and both timers to exist.
ChannelPanel::ChannelPanel(ControlCore& core, QWidget* parent) : QWidget(parent), core_(core) {
  auto* channels_box = new QGroupBox(QStringLiteral("Channels"), this);
  auto* scroll = new QScrollArea(channels_box);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  rows_area_ = new QWidget(scroll);
  grid_ = new QGridLayout(rows_area_);
  grid_->setHorizontalSpacing(10);
  grid_->setVerticalSpacing(4);
  scroll->setWidget(rows_area_);
  auto* channels_layout = new QVBoxLayout(channels_box);
  channels_layout->setContentsMargins(6, 4, 6, 6);
  channels_layout->addWidget(scroll);

  auto* devices_box = new QGroupBox(QStringLiteral("Maestro devices"), this);
  devices_box->setFixedWidth(300);
  devices_area_ = new QWidget(devices_box);
  device_grid_ = new QGridLayout(devices_area_);
  device_grid_->setContentsMargins(0, 0, 0, 0);
  device_grid_->setVerticalSpacing(4);
  home_channels_ = new QPushButton(QStringLiteral("Home channels"), devices_box);
  home_channels_->setObjectName(QStringLiteral("HomeChannels"));
  home_channels_->setToolTip(
      QStringLiteral("Move every servo that has a home position in its options there"));
  all_ = new QCheckBox(QStringLiteral("All 24 channels"), devices_box);
  all_->setObjectName(QStringLiteral("AllChannels"));
  all_->setToolTip(
      QStringLiteral("Show every channel, not only the Channel_Limit first ones "
                     "reported to clients"));
  live_ = new QCheckBox(QStringLiteral("Live readings"), devices_box);
  live_->setObjectName(QStringLiteral("LiveReadings"));
  // Set before the toggled signal is connected: refresh uses the read timer, which does not exist
  // yet at this point.
  live_->setChecked(true);
  pace_ = new QLabel(devices_box);
  pace_->setObjectName(QStringLiteral("ReadingPace"));
  pace_->setWordWrap(true);
  pace_->setStyleSheet(QStringLiteral("color: #555;"));
  auto* devices_layout = new QVBoxLayout(devices_box);
  devices_layout->setContentsMargins(8, 4, 8, 8);
  devices_layout->addWidget(devices_area_);
  devices_layout->addWidget(home_channels_);
  devices_layout->addStretch(1);
  devices_layout->addWidget(all_);
  devices_layout->addWidget(live_);
  devices_layout->addWidget(pace_);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(channels_box, 1);
  layout->addWidget(devices_box);

  read_timer_ = new QTimer(this);
  connect(read_timer_, &QTimer::timeout, this, [this] { read_next(); });
  queue_ = std::make_unique<api::CallQueue>(core_);
  rebuild_timer_ = new QTimer(this);
  // Single shot with a delay of 0: starting it again while it waits only restarts it, so a run of
  // property changes within one pass of the event loop ends in one rebuild.
  rebuild_timer_->setSingleShot(true);
  connect(rebuild_timer_, &QTimer::timeout, this, [this] { rebuild(); });

  connect(all_, &QCheckBox::toggled, this, [this] { rebuild(); });
  connect(live_, &QCheckBox::toggled, this, [this] { refresh(); });
  connect(home_channels_, &QPushButton::clicked, this, [this] {
    act(QStringLiteral("home"), QStringLiteral("move the servos to their home positions"),
        [this] { core_.homeChannels(); });
  });
  // A changed channel map or limit gives new rows, once the changes are all in.
  connect(&core_, &ControlCore::propertyChanged, this, [this](const QString& key) {
    // A key such as Channel3_Type matches on its start and its ending; other channel properties
    // leave the rows alone.
    if (key == QLatin1String("Channel_Limit") ||
        (key.startsWith(QLatin1String("Channel")) &&
         (key.endsWith(QLatin1String("_Type")) || key.endsWith(QLatin1String("_Dev")) ||
          key.endsWith(QLatin1String("_Port"))))) {
      rebuild_timer_->start(0);
    }
  });

  // What the panel shows comes from the control's record of what happened, whoever caused it:
  // its own reads and moves, a client's, a script's.
  connect(&core_, &ControlCore::happened, this,
          [this](const ControlEvent& event) { show_event(event); });

  rebuild();
  read_timer_->start(read_interval_ms());
}

// Null for a channel without a row, such as one above Channel_Limit while the "All 24 channels"
// box is off. Callers must check, since events arrive for hidden channels too.
ChannelPanel::Row* ChannelPanel::row_of(int channel) {
  for (auto& row : rows_)
    if (row->channel == channel) return row.get();
  return nullptr;
}

// Routes an event to the widgets it concerns. Device events are matched by device number, the rest
// by channel, and an event for a channel without a row is dropped. Each case tests the row's type
// first, because a row has only the widgets of its own type and the others are null.
void ChannelPanel::show_event(const ControlEvent& event) {
  using Kind = ControlEvent::Kind;
  if (event.kind == Kind::DeviceMoving || event.kind == Kind::DeviceErrors) {
    for (auto& device : devices_)
      if (device->number == event.device) show_device(*device, event);
    return;
  }
  Row* row = event.channel >= 0 ? row_of(event.channel) : nullptr;
  if (row == nullptr) return;
  switch (event.kind) {
    case Kind::TargetSet:
      if (row->type == kChannelServo) show_target(*row, static_cast<int>(event.value));
      break;
    case Kind::PositionRead:
      if (row->type == kChannelServo) show_position(*row, event.value);
      break;
    case Kind::SensorRead:
      if (row->type == kChannelSensor) {
        const int value = static_cast<int>(event.value);
        row->reading->setText(value < 0 ? QStringLiteral("no reply") : QString::number(value));
        // A negative value, which the label shows as "no reply", is handed to the plot as well,
        // with its time.
        row->plot->add(steady_ms(), value);
      }
      break;
    case Kind::SwitchSet:
      if (row->type == kChannelSwitch) {
        row->refused = false;
        show_switch(*row);
      }
      break;
    default:
      break;
  }
}

void ChannelPanel::show_target(Row& row, int us) {
  // The target the control sent, whoever sent it; a drag under way keeps the user's.
  row.target_set = true;
  row.refused = false;
  if (row.slider->isSliderDown()) return;
  show_servo_value(row, us);
}

// Puts a value into the slider, the number field and the pulses box without sending anything. A
// positive value is shown within the row's range; 0 and negative values are told in words, the
// slider is disabled and the box unticked.
void ChannelPanel::show_servo_value(Row& row, int us) {
  row.shown_us = us;
  // The slider's valueChanged handler sends a move, so without this blocker merely showing a
  // reported target would send it out again.
  const QSignalBlocker slider_blocker(row.slider);
  const QSignalBlocker target_blocker(row.target);
  const QSignalBlocker pulses_blocker(row.pulses);
  if (us > 0) {
    row.slider->setEnabled(true);
    row.slider->setToolTip(QString());
    row.slider->setValue(std::clamp(us, row.low, row.high));
    row.target->setValue(std::clamp(us, row.low, row.high));
    row.pulses->setChecked(true);
    return;
  }
  // Nothing a slider could stand for: the number field says what is known, and the slider
  // waits for a value set on purpose.
  const QString words = us == 0 ? QStringLiteral("off (no pulses)") : QStringLiteral("unknown");
  row.target->setSpecialValueText(words);
  // The special text appears only at the field's minimum, which add_row sets one below the range:
  // for a range from 1000 the field holds 999 and shows the words instead.
  row.target->setValue(row.target->minimum());
  row.slider->setEnabled(false);
  row.slider->setToolTip(QStringLiteral("Position %1: type a target and press Enter first")
                             .arg(words));
  row.pulses->setChecked(false);
}

void ChannelPanel::number_entered(Row& row) {
  const int us = row.target->value();
  // editingFinished also fires when the field just loses the focus, so an unchanged value must not
  // go out again. A value below the range is the stand-by for "unknown" or "off": with a low end
  // of 1000, leaving a field that holds 999 sends nothing.
  if (us < row.low || us == row.shown_us) return;  // nothing set, or nothing changed
  row.target_set = true;
  const int channel = row.channel;
  act(QStringLiteral("move %1").arg(channel),
      QStringLiteral("move channel %1 to %2 us").arg(channel).arg(us),
      [this, channel, us] { core_.moveChannel(channel, us); }, channel);
}

// Handles a click on the pulses box. The click has already flipped the box, so it is first put
// back to what the control last reported; the TargetSet event then moves it once the change has
// happened.
void ChannelPanel::set_pulses(Row& row, bool on) {
  const int channel = row.channel;
  {
    // What the control holds until the answer is in: the stream tells the change.
    const QSignalBlocker blocker(row.pulses);
    row.pulses->setChecked(row.shown_us > 0);
  }
  if (!on) {
    // The same key as a move from the slider or the number field, so the latest wish for the
    // channel wins: an off that finds a move still waiting replaces it, and the other way round.
    act(QStringLiteral("move %1").arg(channel),
        QStringLiteral("turn the pulses of channel %1 off").arg(channel),
        [this, channel] { core_.pulsesOff(channel); }, channel);
    return;
  }
  // On again at the last target other than 0, or at the value typed in.
  const double last = core_.lastPulseTarget(channel);
  const int typed = row.target->value();
  // Rounds to whole microseconds, so 1500.5 gives 1501. With no earlier target the number field
  // counts, but only from the low end up; its stand-by value below the range gives 0 and leads to
  // the refusal.
  const int us = last > 0 ? static_cast<int>(last + 0.5) : typed >= row.low ? typed : 0;
  if (us <= 0) {
    refuse(channel, QStringLiteral("(no target yet)"),
           QStringLiteral("Not sent: channel %1 has no target to turn on at; type one first")
               .arg(channel));
    return;
  }
  act(QStringLiteral("move %1").arg(channel),
      QStringLiteral("turn the pulses of channel %1 on at %2 us").arg(channel).arg(us),
      [this, channel, us] { core_.moveChannel(channel, us); }, channel);
}

void ChannelPanel::show_device(Device& device, const ControlEvent& event) {
  const int value = static_cast<int>(event.value);
  if (event.kind == ControlEvent::Kind::DeviceMoving) {
    device.moving->setText(value < 0    ? QStringLiteral("moving: no reply")
                           : value == 0 ? QStringLiteral("still")
                                        : QStringLiteral("moving"));
    return;
  }
  if (value < 0) {
    device.errors->setText(QStringLiteral("errors: no reply"));
    return;
  }
  // Names add up over the reads, each listed once in the order first seen. A later read without
  // errors therefore leaves the earlier names on show until Clear empties the list.
  for (const QString& name : ControlCore::maestroErrorNames(value)) {
    if (!device.seen.contains(name)) device.seen << name;
  }
  device.errors->setText(device.seen.isEmpty()
                             ? QStringLiteral("errors: none seen")
                             : QStringLiteral("errors: ") + device.seen.join(", "));
  device.errors->setStyleSheet(device.seen.isEmpty() ? QString()
                                                     : QStringLiteral("color: #b3261e;"));
}

// Defined here, where Row and Device are complete types, because the unique pointers to them need
// that to delete what they hold.
ChannelPanel::~ChannelPanel() = default;

int ChannelPanel::read_interval_ms() const {
  return core_.timingMode() == Timing::Fast ? kFastReadMs : kCompatibleReadMs;
}

QString ChannelPanel::pace_text() const {
  if (core_.timingMode() == Timing::Fast) {
    return QStringLiteral("the panel reads ten channels or devices a second");
  }
  return QStringLiteral(
      "the panel reads one channel or device a second: each read holds the "
      "control 200 ms");
}

// The first reason that keeps the panel from reading, or an empty string when it may. read_next
// takes empty as leave to go on, and refresh puts the words into the pace line.
QString ChannelPanel::waiting_reason() const {
  if (!live_->isChecked()) return QStringLiteral("readings off");
  if (!core_.portOpen()) return QStringLiteral("the port is closed");
  if (core_.scriptRunning()) return QStringLiteral("a script runs");
  return {};
}

void ChannelPanel::set_live(bool live) { live_->setChecked(live); }

// Throws away all rows and device blocks and builds them anew from the control's present settings,
// then the read schedule, which refers to them by index.
void ChannelPanel::rebuild() {
  // Not under a read or an action that still uses the rows: right after it.
  if (acting_) {
    rebuild_timer_->start(kFlushRetryMs);
    return;
  }
  // Widgets go before the rows they point to, so no handler is left with a pointer to a deleted
  // row. takeAt hands over only the layout item, so the widget in it must be deleted separately.
  while (QLayoutItem* item = grid_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  while (QLayoutItem* item = device_grid_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  rows_.clear();
  devices_.clear();

  const QStringList headers = {"Ch",  "Name",   "Type", "Dev",   "Port",
                               "Set", "Target", "Pulses", "Live", "Speed", "Accel"};
  for (int column = 0; column < kColumns; ++column) {
    QLabel* header = cell_label(headers[column], rows_area_);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    grid_->addWidget(header, 0, column);
  }
  // A limit of 0 or less still gives one row, and one above kChannelCount is cut to it.
  const int limit = std::clamp<int>(core_.Channel_Limit(), 1, kChannelCount);
  const int count = all_->isChecked() ? kChannelCount : limit;
  for (int channel = 0; channel < count; ++channel) add_row(channel);
  grid_->setColumnStretch(kControlColumn, 1);
  grid_->setRowStretch(count + 1, 1);
  add_devices();

  // One round of reads: a position for each servo, a value for each sensor, then two reads for
  // each device. Switches need none, as their state is asked from the control. Three servos and a
  // sensor on one device make 3 + 1 + 2 = 6 entries, so a round takes 6 s at one read a second and
  // 0.6 s at ten.
  schedule_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->type == kChannelServo)
      schedule_.push_back({ReadKind::Position, static_cast<int>(i)});
    if (rows_[i]->type == kChannelSensor) schedule_.push_back({ReadKind::Sensor, static_cast<int>(i)});
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    schedule_.push_back({ReadKind::Moving, static_cast<int>(i)});
    schedule_.push_back({ReadKind::Errors, static_cast<int>(i)});
  }
  // The old place may lie beyond the end of the new schedule or mean another channel, so the round
  // starts over.
  next_read_ = 0;
  refresh();
}

// Builds one grid line with the widgets of the channel's type; an unknown type gets just the five
// descriptive cells. Initial values are set before the signals are connected or under blockers, so
// building a row sends nothing.
void ChannelPanel::add_row(int channel) {
  auto row = std::make_unique<Row>();
  Row& r = *row;
  r.channel = channel;
  r.type = core_.channelType(channel);
  r.device = core_.channelDevice(channel);
  r.port = core_.channelPort(channel);
  const ChannelOptions options = core_.channelOptions(channel);
  const int line = channel + 1;
  const QString n = QString::number(channel);

  grid_->addWidget(cell_label(n, rows_area_), line, kChannelColumn);
  QLabel* name =
      cell_label(options.name.isEmpty() ? QStringLiteral("\u2013") : options.name, rows_area_);
  name->setObjectName(QStringLiteral("Name") + n);
  grid_->addWidget(name, line, kNameColumn);
  grid_->addWidget(cell_label(type_name(r.type), rows_area_), line, kTypeColumn);
  grid_->addWidget(cell_label(QString::number(r.device), rows_area_), line, kDeviceColumn);
  grid_->addWidget(cell_label(QString::number(r.port), rows_area_), line, kPortColumn);

  if (r.type == kChannelServo) {
    // The options count only as a pair: a minimum of 1000 with a maximum of 0 is no range, and
    // both ends fall back to the general pulse limits.
    const bool ranged = options.min_us > 0 && options.max_us >= options.min_us;
    const int low = ranged ? options.min_us : kPulseMinUs;
    const int high = ranged ? options.max_us : kPulseMaxUs;
    r.low = low;
    r.high = high;
    r.slider = new QSlider(Qt::Horizontal, rows_area_);
    r.slider->setObjectName(QStringLiteral("Slider") + n);
    r.slider->setRange(low, high);
    r.slider->setSingleStep(10);
    r.slider->setPageStep(100);
    r.slider->setMinimumWidth(150);
    // The number field: the value below the range stands for "unknown" or "off (no pulses)";
    // what is typed or stepped goes out on Enter or on leaving the field.
    r.target = new QSpinBox(rows_area_);
    r.target->setObjectName(QStringLiteral("Target") + n);
    r.target->setRange(low - 1, high);
    r.target->setSuffix(QStringLiteral(" us"));
    r.target->setKeyboardTracking(false);
    r.target->setMinimumWidth(r.target->fontMetrics().horizontalAdvance("off (no pulses)") + 40);
    r.target->setToolTip(QStringLiteral("Target in us (%1..%2); sent on Enter or on leaving the field")
                             .arg(low)
                             .arg(high));
    r.pulses = new QCheckBox(QStringLiteral("on"), rows_area_);
    r.pulses->setObjectName(QStringLiteral("Enabled") + n);
    r.pulses->setToolTip(
        QStringLiteral("Pulses on or off: off sends target 0, and the servo goes limp"));
    r.position = cell_label(QStringLiteral("\u2013"), rows_area_);
    r.position->setObjectName(QStringLiteral("Position") + n);
    r.position->setMinimumWidth(r.position->fontMetrics().horizontalAdvance("0000.00 us"));
    r.speed = limit_box(kMaxSpeed, options.speed, QStringLiteral("Speed") + n, rows_area_);
    r.acceleration = limit_box(kMaxAcceleration, options.acceleration,
                               QStringLiteral("Acceleration") + n, rows_area_);
    grid_->addWidget(r.slider, line, kControlColumn);
    grid_->addWidget(r.target, line, kValueColumn);
    grid_->addWidget(r.pulses, line, kPulsesColumn);
    grid_->addWidget(r.position, line, kLiveColumn);
    grid_->addWidget(r.speed, line, kSpeedColumn);
    grid_->addWidget(r.acceleration, line, kAccelerationColumn);

    // The handlers below may keep this pointer: the row lives on the heap, and moving its
    // unique_ptr into rows_ or growing that vector does not move the row itself.
    Row* p = row.get();
    auto move = [this, p](int us) {
      p->target_set = true;
      // The call takes the channel by value and not the row, because it may run later from the
      // queue, when a rebuild has already replaced the row.
      act(QStringLiteral("move %1").arg(p->channel),
          QStringLiteral("move channel %1 to %2 us").arg(p->channel).arg(us),
          [this, channel = p->channel, us] { core_.moveChannel(channel, us); }, p->channel);
    };
    connect(r.slider, &QSlider::valueChanged, this, [p, move](int us) {
      const QSignalBlocker blocker(p->target);
      p->target->setValue(us);
      if (!p->slider->isSliderDown()) move(us);  // a drag sends where it ends
    });
    connect(r.slider, &QSlider::sliderReleased, this, [p, move] { move(p->slider->value()); });
    connect(r.target, &QSpinBox::editingFinished, this, [this, p] { number_entered(*p); });
    // clicked fires for the user's clicks but not for setChecked, so showing a state cannot start
    // an action.
    connect(r.pulses, &QCheckBox::clicked, this, [this, p](bool on) { set_pulses(*p, on); });
    // What the control last sent there, whoever sent it; nothing until it is known.
    const double last = core_.lastTarget(channel);
    // A target above 0 is rounded to whole microseconds; 0 (off) and a negative value (unknown)
    // pass through as they are, and show_servo_value tells them in words.
    show_servo_value(r, last > 0 ? static_cast<int>(last + 0.5) : static_cast<int>(last));
    r.target_set = last >= 0;
    connect(r.speed, &QSpinBox::valueChanged, this, [this, p](int speed) {
      // Stepping down to the dash sends nothing, since it stands for a value not told to the
      // control.
      if (speed < 0) return;
      // A key of its own, so a speed change and a move of the same channel can both wait without
      // one replacing the other.
      act(QStringLiteral("speed %1").arg(p->channel),
          QStringLiteral("set the speed of channel %1 to %2").arg(p->channel).arg(speed),
          [this, channel = p->channel, speed] { core_.setChannelSpeed(channel, speed); },
          p->channel);
    });
    connect(r.acceleration, &QSpinBox::valueChanged, this, [this, p](int acceleration) {
      if (acceleration < 0) return;
      act(QStringLiteral("acceleration %1").arg(p->channel),
          QStringLiteral("set the acceleration of channel %1 to %2")
              .arg(p->channel)
              .arg(acceleration),
          [this, channel = p->channel, acceleration] {
            core_.setChannelAcceleration(channel, acceleration);
          },
          p->channel);
    });
  } else if (r.type == kChannelSwitch) {
    r.toggle = new QPushButton(QStringLiteral("Off"), rows_area_);
    r.toggle->setObjectName(QStringLiteral("Switch") + n);
    r.toggle->setCheckable(true);
    // Wide enough for the longer of the two captions, so the button keeps its size when
    // show_switch changes the text.
    r.toggle->setFixedWidth(r.toggle->fontMetrics().horizontalAdvance(QStringLiteral("Turn off")) +
                            24);
    r.state = cell_label(QString(), rows_area_);
    r.state->setObjectName(QStringLiteral("SwitchState") + n);
    auto* holder = new QWidget(rows_area_);
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    holder_layout->addWidget(r.toggle);
    holder_layout->addStretch(1);
    grid_->addWidget(holder, line, kControlColumn);
    grid_->addWidget(r.state, line, kValueColumn);
    Row* p = row.get();
    connect(r.toggle, &QPushButton::clicked, this, [this, p](bool on) {
      act(QStringLiteral("switch %1").arg(p->channel),
          QStringLiteral("turn switch channel %1 %2").arg(p->channel).arg(on ? "on" : "off"),
          [this, channel = p->channel, on] { core_.setSwitch(channel, on); }, p->channel);
      // What the control holds, sent or not: the rows may be new ones by now.
      for (auto& each : rows_) {
        if (each->type == kChannelSwitch) show_switch(*each);
      }
    });
    show_switch(r);
  } else if (r.type == kChannelSensor) {
    r.plot = new SensorPlot(rows_area_);
    r.plot->setObjectName(QStringLiteral("Plot") + n);
    r.reading = cell_label(QStringLiteral("\u2013"), rows_area_);
    r.reading->setObjectName(QStringLiteral("Reading") + n);
    grid_->addWidget(r.plot, line, kControlColumn);
    grid_->addWidget(r.reading, line, kValueColumn);
  }
  // Channels are added from 0 upwards, so the place in rows_ equals the channel number. The row
  // joins last, when its widgets are complete.
  rows_.push_back(std::move(row));
}

void ChannelPanel::add_devices() {
  std::set<int> numbers;
  for (const auto& row : rows_) {
    if (row->type == kChannelServo || row->type == kChannelSwitch || row->type == kChannelSensor) {
      numbers.insert(row->device);
    }
  }
  int line = 0;
  for (const int number : numbers) {
    auto device = std::make_unique<Device>();
    device->number = number;
    const QString n = QString::number(number);
    auto* title = cell_label(QStringLiteral("Device %1").arg(number), devices_area_);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    device->moving = cell_label(QStringLiteral("moving: \u2013"), devices_area_);
    device->moving->setObjectName(QStringLiteral("Moving") + n);
    device->errors = cell_label(QStringLiteral("errors: \u2013"), devices_area_);
    device->errors->setObjectName(QStringLiteral("Errors") + n);
    device->errors->setWordWrap(true);
    auto* clear = new QPushButton(QStringLiteral("Clear"), devices_area_);
    clear->setObjectName(QStringLiteral("ClearErrors") + n);
    clear->setToolTip(QStringLiteral("Forget the errors seen so far"));
    auto* home = new QPushButton(QStringLiteral("Go home"), devices_area_);
    home->setObjectName(QStringLiteral("GoHome") + n);
    home->setToolTip(QStringLiteral("Every servo and output of the device to its home position"));
    device_grid_->addWidget(title, line, 0);
    device_grid_->addWidget(device->moving, line, 1);
    device_grid_->addWidget(home, line, 2);
    device_grid_->addWidget(device->errors, line + 1, 0, 1, 2);
    device_grid_->addWidget(clear, line + 1, 2);
    line += 2;
    Device* d = device.get();
    // Empties the panel's own list without any exchange with the device; an error the device
    // reports later is listed again.
    connect(clear, &QPushButton::clicked, this, [d] {
      d->seen.clear();
      d->errors->setText(QStringLiteral("errors: none seen"));
    });
    connect(home, &QPushButton::clicked, this, [this, number] {
      act(QStringLiteral("home %1").arg(number),
          QStringLiteral("send device %1 to its home positions").arg(number),
          [this, number] { core_.goHome(number); });
    });
    devices_.push_back(std::move(device));
  }
  device_grid_->setColumnStretch(1, 1);
}

// Brings up to date what does not arrive as a reading: switch states, the home button, the pace
// line, the plots' span and the timer's rate. It leaves the rows themselves in place.
void ChannelPanel::refresh() {
  for (auto& row : rows_) {
    if (row->type == kChannelSwitch) show_switch(*row);
  }
  bool homes = false;
  // Looks at all the channels and not just the shown rows, because a servo with a home position
  // may sit above Channel_Limit.
  for (int channel = 0; channel < kChannelCount; ++channel) {
    homes = homes || (core_.channelOptions(channel).home_us > 0 &&
                      core_.channelType(channel) == kChannelServo);
  }
  home_channels_->setEnabled(homes);
  const QString waiting = waiting_reason();
  QString pace = pace_text();
  pace[0] = pace[0].toUpper();
  pace_->setText(pace + (waiting.isEmpty() ? QStringLiteral(".")
                                           : QStringLiteral(". Waiting: ") + waiting + "."));
  for (auto& row : rows_) {
    // The time of 30 rounds: with 6 entries at 1000 ms that is 30 x 1000 x 6 = 180000 ms, so each
    // plot spans about 30 of its own readings whatever the pace.
    if (row->plot != nullptr)
      row->plot->set_span_ms(30LL * read_interval_ms() * static_cast<qint64>(schedule_.size()));
  }
  // Only on a change of rate: starting a running timer begins its wait anew, and refreshes closer
  // together than the interval would keep putting off the next read.
  if (read_timer_->interval() != read_interval_ms()) read_timer_->start(read_interval_ms());
}

// Shows what the control holds, not what was clicked. The button's caption names what a click will
// do, the state cell what is so now; after a refusal only the button is updated.
void ChannelPanel::show_switch(Row& row) {
  const bool on = core_.switchOn(row.channel);
  const QSignalBlocker blocker(row.toggle);
  row.toggle->setChecked(on);
  row.toggle->setText(on ? QStringLiteral("Turn off") : QStringLiteral("Turn on"));
  if (row.refused) return;  // the state cell tells the refusal for now
  row.state->setToolTip(QString());
  row.state->setText(on ? QStringLiteral("on") : QStringLiteral("off"));
  row.state->setStyleSheet(on ? QStringLiteral("color: #1b7f2a; font-weight: bold;")
                              : QStringLiteral("color: #666;"));
}

// Shows a position reading: negative is "no reply", 0 is off, whole values have no decimals and
// others two, so 1500 gives "1500 us" and 1500.25 gives "1500.25 us". A reading also takes away a
// refusal shown in this cell, even when it is "no reply".
void ChannelPanel::show_position(Row& row, double us) {
  row.refused = false;
  row.position->setStyleSheet(QString());
  row.position->setToolTip(QString());
  if (us < 0) {
    row.position->setText(QStringLiteral("no reply"));
    return;
  }
  // A reading of 0: the Maestro sends no pulses there. Never a slider's value.
  row.position->setText(us == 0 ? QStringLiteral("off (no pulses)")
                                : QStringLiteral("%1 us").arg(
                                      us, 0, 'f', us == static_cast<int>(us) ? 0 : 2));
  // Until a target is set, the controls show where the servo is.
  if (!row.target_set && !row.slider->isSliderDown())
    show_servo_value(row, us == 0 ? 0 : static_cast<int>(us + 0.5));
}

bool ChannelPanel::client_request_waiting() const {
  return core_.clientRequestWaiting();
}

// Checks only for a running script; a closed port shows later, as an exception in run_pending. The
// reason is written only on refusal, and why may be null.
bool ChannelPanel::may_exchange(QString* why) const {
  if (core_.scriptRunning()) {
    if (why != nullptr) *why = QStringLiteral("a script runs");
    return false;
  }
  return true;
}

// The way for each user action to the control. The key names what is being set, words say it for
// notices, and call does it later. Two moves of channel 3, to 1500 and then 1600, that come before
// the queue's turn share the key "move 3", so only 1600 is sent.
void ChannelPanel::act(const QString& key, const QString& words, std::function<void()> call,
                       int channel) {
  QString why;
  if (!may_exchange(&why)) {
    refuse(channel, QStringLiteral("while ") + why, QStringLiteral("Not sent while %1: %2").arg(why, words));
    // A clicked switch button has already flipped itself; this puts it back to the state the
    // control holds.
    for (auto& row : rows_) {
      if (row->type == kChannelSwitch) show_switch(*row);
    }
    return;
  }
  // An action still waiting for its turn takes the newer value (a slider dragged on): one
  // call runs it.
  const auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [&key](const Pending& p) { return p.key == key; });
  if (same != pending_.end()) {
    same->words = words;
    same->call = std::move(call);
    return;
  }
  // The entry must be in the list before the queue gets the key, because run_pending looks it up
  // there and does nothing when it is missing.
  pending_.push_back({key, words, std::move(call), channel});
  // The front-ends' one queue: at the control's quiet points, after a client's waiting
  // request, and refused when a script starts first.
  queue_->push({[this, key] { run_pending(key); },
                [this, key](const api::RpcError&) {
                  const auto it = std::find_if(pending_.begin(), pending_.end(),
                                               [&key](const Pending& p) { return p.key == key; });
                  if (it == pending_.end()) return;
                  // Copied out first, because erase destroys the entry and the notice still needs
                  // its channel and words.
                  const Pending refused = *it;
                  pending_.erase(it);
                  refuse(refused.channel, QStringLiteral("while a script runs"),
                         QStringLiteral("Not sent while a script runs: ") + refused.words);
                },
                false});
}

void ChannelPanel::refuse(int channel, const QString& why, const QString& notice) {
  // An unset callback must not be called: an empty std::function throws.
  if (on_notice) on_notice(notice);
  Row* row = channel >= 0 ? row_of(channel) : nullptr;
  if (row == nullptr) return;
  // Beside the control that asked: the servo's live cell, the switch's state, until the next
  // reading or switch shows the channel again.
  QLabel* cell = row->type == kChannelServo ? row->position
                 : row->type == kChannelSwitch ? row->state
                                                : nullptr;
  if (cell == nullptr) return;
  // Keeps show_switch from writing over the refusal; a new target, a position reading or a switch
  // event clears it.
  row->refused = true;
  cell->setText(QStringLiteral("not sent ") + why);
  cell->setToolTip(notice);
  cell->setStyleSheet(QStringLiteral("color: #b3261e;"));
}

// Runs the call waiting under this key, on the queue's turn. The call is looked up now and not
// when it was queued, so it is the newest one.
void ChannelPanel::run_pending(const QString& key) {
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&key](const Pending& p) { return p.key == key; });
  if (it == pending_.end()) return;
  const Pending next = std::move(*it);
  // Taken out before the call runs, so an action with the same key that comes up meanwhile is
  // queued as a new one and does not alter the one under way.
  pending_.erase(it);
  acting_ = true;
  try {
    next.call();
    // Reached only when the call did not throw, so nothing is reported as sent that failed.
    if (on_sent) on_sent(next.words);
  } catch (const PortNotOpenError&) {
    refuse(next.channel, QStringLiteral("(port closed)"),
           QStringLiteral("Not sent: the serial port is not open: ") + next.words);
  } catch (const ScriptRunningError&) {
    refuse(next.channel, QStringLiteral("while a script runs"),
           QStringLiteral("Not sent while a script runs: ") + next.words);
  } catch (const std::exception& error) {
    if (on_notice) on_notice(next.words + QStringLiteral(" failed: ") + error.what());
  }
  // The handlers above end with std::exception so that such a failure still gets here. If the flag
  // stayed set, read_next would stop reading and rebuild would keep putting itself off.
  acting_ = false;
  for (auto& row : rows_) {
    if (row->type == kChannelSwitch) show_switch(*row);
  }
}

// Makes at most one read per tick of the timer, going round the schedule. When something is in the
// way it returns without moving on, so the same entry is tried at the next tick.
void ChannelPanel::read_next() {
  if (schedule_.empty() || acting_ || !waiting_reason().isEmpty()) return;
  // Inside an exchange under way, or with a client's request waiting to be served (it goes
  // first): the next tick tries again.
  if (!core_.quiet() || client_request_waiting()) return;
  if (next_read_ >= schedule_.size()) next_read_ = 0;
  // The place moves on before the read, so an entry that fails does not hold up the ones after it.
  const Read read = schedule_[next_read_++];
  // Keeps rebuild from deleting the row or device while this read still refers to it by index.
  acting_ = true;
  try {
    // The readings show through the control's events (show_event).
    switch (read.kind) {
      case ReadKind::Position:
        core_.channelPosition(rows_[static_cast<std::size_t>(read.index)]->channel);
        break;
      case ReadKind::Sensor:
        core_.sensorValue(rows_[static_cast<std::size_t>(read.index)]->channel);
        break;
      case ReadKind::Moving:
        core_.movingState(devices_[static_cast<std::size_t>(read.index)]->number);
        break;
      case ReadKind::Errors:
        core_.maestroErrors(devices_[static_cast<std::size_t>(read.index)]->number);
        break;
    }
  } catch (const PortNotOpenError&) {
    // The port closed under the read: the pace line says so at the next refresh.
  } catch (const ScriptRunningError&) {
    // A script started meanwhile: its targets come through the control's events.
  } catch (const std::exception&) {
    // The channel map changed under the row: the rows follow it.
    rebuild_timer_->start(0);
  }
  acting_ = false;
}

}  // namespace tessivo::host

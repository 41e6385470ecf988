/*
 * Builds the host's main window over one ControlCore and keeps its log, toolbar and status bar in
 * step with that control. Toolbar commands go down through guarded(), which logs a ControlError,
 * while the stop button has its own path; news comes back through the control's signals and two
 * timers. A client's read is logged when it arrives and kept in pending_reads_, and
 * look_for_replies() later adds the value to that same log row. The constructor's order matters:
 * the log and panes come first, then the toolbar and status labels, and only then
 * refresh_status(), which uses them.
 */
#include "HostWindow.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonObject>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QSplitter>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "ChannelPanel.h"
#include "EventLogView.h"
#include "EventWords.h"
#include "HostText.h"
#include "MotionPane.h"
#include "api/Api.h"
#include "base/ControlError.h"
#include "compiler_window/WindowRuntime.h"
#include "tessivo/RobotControl.h"

namespace tessivo::host {
namespace {

// Status is polled, so a label can lag the control by about half a second.
constexpr int kStatusRefreshMs = 500;
// Sent replies are polled for as well, ten times a second, besides the checks set off by the
// control's signals.
constexpr int kReplyWatchMs = 100;
// A read whose reply text is the same as the one before cannot be told from it: once it must
// have been served, it takes that value.
constexpr qint64 kReplyWaitMs = 1500;

// The host lines that repeat the control's events, which the window tells in words itself.
bool repeats_an_event(const QString& line) {
  // Each entry ends in a blank, so only the whole word or phrase at the start of a line matches:
  // "Disconnevent x" is dropped, "Disconnevents x" is kept. Spelling and case must be exactly
  // those of the host's lines.
  for (const char* event : {"MsgArrived ", "RecMsgProcessed ", "Disconnevent ", "Com_Connected ",
                            "Client logged "}) {
    if (line.startsWith(QLatin1String(event))) return true;
  }
  return false;
}

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

HostWindow::HostWindow(WindowServices services) : services_(std::move(services)) {
  setWindowTitle("Tessivo Host");
  ControlCore& core = services_.control;

  // The face places the compiler window; it has nothing to show itself.
  control_ = new RobotControl(core, this);
  control_->hide();
  // Runs from the compiler window go through the control's own Maestro operations.
  set_compiler_maestro([&core](const char* member, const QVariantList& args) {
    core.invoke(QString::fromLatin1(member), args);
  });

  auto* splitter = new QSplitter(Qt::Vertical, this);
  panel_ = new ChannelPanel(core, splitter);
  auto* tabs = new QTabWidget(splitter);
  tabs->setObjectName("LowerTabs");
  auto* log_box = new QWidget(tabs);
  auto* log_layout = new QVBoxLayout(log_box);
  log_layout->setContentsMargins(6, 4, 6, 6);
  log_ = new EventLogView(log_box);
  log_layout->addWidget(log_);
  tabs->addTab(log_box, "Event log");
  motion_ = new MotionPane(core, tabs);
  tabs->addTab(motion_, "Poses and sequences");
  splitter->addWidget(panel_);
  splitter->addWidget(tabs);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  // Dragging the handle can shrink a half to its minimum size but not to nothing.
  splitter->setChildrenCollapsible(false);
  setCentralWidget(splitter);

  panel_->on_sent = [this](const QString& words) { log_->add(EventLogView::Source::Panel, words); };
  panel_->on_notice = [this](const QString& text) {
    log_->add(EventLogView::Source::Panel, text);
    statusBar()->showMessage(text, 5000);
  };
  // These are copies, so the panel's two callbacks must be set before this point; replacing one on
  // the panel later would not reach the motion pane.
  motion_->on_sent = panel_->on_sent;
  motion_->on_notice = panel_->on_notice;

  build_actions();
  build_status_bar();
  connect_events();
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &HostWindow::refresh_status);
  timer->start(kStatusRefreshMs);
  reply_watch_ = new QTimer(this);
  connect(reply_watch_, &QTimer::timeout, this, &HostWindow::look_for_replies);
  reply_watch_->start(kReplyWatchMs);
  // Whatever was sent before the window opened is the starting point, so look_for_replies() does
  // not take an old reply for a new one.
  last_sent_ = core.TCP_Last_Msg_Sent();
  tell_about_events();
  refresh_status();
  resize(1180, 780);
}

// The callback set in the constructor holds a reference to the core, so it is taken back with the
// window instead of staying behind in the compiler's runtime.
HostWindow::~HostWindow() { set_compiler_maestro({}); }

// Catches ControlError only; another exception type passes on to the caller. The status is
// refreshed after success and failure alike, which shows a command's effect without waiting for
// the next tick and sets the Fast timing box back if the mode did not change.
template <typename F>
void HostWindow::guarded(const QString& what, F&& call) {
  try {
    call();
  } catch (const ControlError& e) {
    log_->add(EventLogView::Source::Host, what + " failed: " + QString::fromStdString(e.what()));
  }
  refresh_status();
}

void HostWindow::build_actions() {
  QToolBar* bar = addToolBar("Actions");
  bar->setMovable(false);
  RobotControl& c = *control_;
  // The text is both the button's label and the name used in the log, so a failing Listen reads
  // "Listen failed: ...". Text and call are captured by value because the slot runs after add()
  // has returned.
  auto add = [&](const QString& text, auto call) {
    QAction* action = bar->addAction(text);
    connect(action, &QAction::triggered, this, [this, text, call] { guarded(text, call); });
    return action;
  };
  add("Open Port", [&c] { c.Open_Com_Port(); });
  add("Close Port", [&c] { c.Close_Com_Port(); });
  bar->addSeparator();
  // The port is asked for once TCP_Listen() has returned; if that call throws, the "Listening"
  // line is skipped.
  add("Listen", [this, &c] {
    c.TCP_Listen();
    log_->add(EventLogView::Source::Host, QString("Listening on port %1").arg(c.listeningPort()));
  });
  add("Drop clients", [&c] { c.TCP_Close(); })
      ->setToolTip("Close every client's connection; the server goes on listening for new ones");
  add("Stop server", [&c] { c.TCP_Disconnect(); })
      ->setToolTip("Close every client's connection and stop listening; Listen starts it again");
  bar->addSeparator();
  add("Script compiler", [&c] { c.ShowCompiler(); })
      ->setToolTip("Open the script compiler and debugger beside this window");
  add("Script compiler (this window waits)", [&c] { c.ShowCompilerModal(); })
      ->setToolTip("Open the script compiler; this window takes no input until it is closed");
  bar->addSeparator();
  fast_ = bar->addAction("Fast timing");
  fast_->setCheckable(true);
  fast_->setToolTip(
      "Serve requests as they arrive and end Maestro exchanges as soon as their "
      "reply is in (off: the timing existing clients and robots were built with)");
  // toggled fires when code changes the box too, not just on a click, which is why
  // refresh_status() blocks signals before setting it. The log takes the mode's name back from the
  // control after the change.
  connect(fast_, &QAction::toggled, this, [this](bool fast) {
    guarded("Timing", [this, fast] {
      services_.control.setTimingMode(fast ? Timing::Fast : Timing::Compatible);
      log_->add(EventLogView::Source::Host, QString("Timing: %1").arg(services_.control.timing()));
    });
  });
  bar->addSeparator();
  // Always in sight at the toolbar's start: one click stops everything.
  auto* stop = new QPushButton("Stop everything", bar);
  stop->setObjectName("StopEverything");
  stop->setToolTip(
      "Stop a running script and the sequence playing, and turn every servo's pulses off "
      "(target 0: the servos go limp). Not an emergency stop: it cannot cut the servos' power");
  stop->setStyleSheet(
      "QPushButton { background: #b3261e; color: white; font-weight: bold; padding: 4px 12px; }");
  stop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
  connect(stop, &QPushButton::clicked, this, [this] { stop_everything(); });
  // The button goes in before the first action, which moves Open Port from place 0 to place 1; the
  // separator then goes in before place 1. That gives stop button, separator, Open Port, and
  // swapping the two calls would put the separator after Open Port.
  bar->insertWidget(bar->actions().value(0), stop);
  bar->insertSeparator(bar->actions().value(1));
  add("Save Settings", [this] {
    std::string error;
    // The callback is optional, so it is tested before it is called.
    if (services_.save && services_.save(error))
      log_->add(EventLogView::Source::Host, "Settings saved to " + services_.config_path);
    else
      log_->add(EventLogView::Source::Host,
                "Saving settings failed: " + QString::fromStdString(error));
  });
}

// The log line is built from what stop_all() reports. Six entries in "channels" and a true
// "scriptStopped" give "stop everything: 6 servos' pulses off, the script stopped"; an empty list
// is worded as a closed port.
void HostWindow::stop_everything() {
  ControlCore::FrontEndCall scope(services_.control, "panel");
  const QJsonObject done = api::stop_all(services_.control);
  const int off = static_cast<int>(done.value("channels").toArray().size());
  QString words = off > 0 ? QString("stop everything: %1 servos' pulses off").arg(off)
                          : QString("stop everything: the port is closed, no pulses to turn off");
  if (done.value("scriptStopped").toBool()) words += ", the script stopped";
  log_->add(EventLogView::Source::Panel, words);
}

void HostWindow::build_status_bar() {
  QStatusBar* bar = statusBar();
  auto add = [bar](const char* name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    // Script names and lines land in these labels; plain text keeps Qt from reading a "<" in them
    // as markup.
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(6, 0, 6, 0);
    bar->addPermanentWidget(label);
    return label;
  };
  script_ = add("ScriptState");
  script_->setText("No script runs");
  serial_ = add("SerialState");
  server_ = add("ServerState");
  clients_ = add("ClientsState");
  timing_ = add("TimingState");
  mqtt_ = add("MqttState");
  // Stays hidden until refresh_status() gets a non-empty text from mqtt_status.
  mqtt_->hide();
}

void HostWindow::connect_events() {
  ControlCore& c = services_.control;
  // The first chain keeps the script label current, the second logs clients coming and going;
  // other kinds are ignored here. For ScriptEnded a nonzero value is shown as stopped, zero as
  // ended.
  QObject::connect(&c, &ControlCore::happened, this, [this](const ControlEvent& event) {
    // The running script's current line, in step with the run.
    if (event.kind == ControlEvent::Kind::ScriptStarted)
      script_->setText(QString("Script %1 starts").arg(event.text));
    else if (event.kind == ControlEvent::Kind::ScriptLine)
      script_->setText(QString("Script: %1. %2").arg(static_cast<int>(event.value)).arg(event.text));
    else if (event.kind == ControlEvent::Kind::ScriptEnded)
      script_->setText(event.value != 0 ? QString("Script stopped") : QString("Script ended"));
    if (event.kind == ControlEvent::Kind::ClientLoggedIn)
      log_->add(EventLogView::Source::Connection,
                QString("A client logged in (%1 now)").arg(event.value));
    else if (event.kind == ControlEvent::Kind::ClientLoggedOut)
      log_->add(EventLogView::Source::Connection,
                QString("A client left (%1 now)").arg(event.value));
  });
  // Direct, as every handler of these events: the arguments are the control's own.
  QObject::connect(
      &c, &ControlCore::MsgArrived, this, [this](QString& text) { requests_arrived(text); },
      Qt::DirectConnection);
  // The arguments go unused: the signal only prompts a look at the last message sent, sooner than
  // the next timer tick.
  QObject::connect(
      &c, &ControlCore::RecMsgProcessed, this, [this](bool&, QString&) { look_for_replies(); },
      Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::Disconnevent, this,
      [this](QString& text) { log_->add(EventLogView::Source::Connection, printable(text)); },
      Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::propertyChanged, this,
      [this, &c](const QString& key) {
        if (key == "Com_Connected")
          log_->add(EventLogView::Source::Host, "Serial port: " + c.Com_Connected());
        if (key == "Enable_Events") tell_about_events();
      },
      Qt::DirectConnection);
}

// Speaks only when the setting is off, so turning it on adds no line. The constructor calls it
// once for the starting state, propertyChanged for later changes.
void HostWindow::tell_about_events() {
  if (!services_.control.Enable_Events()) {
    log_->add(EventLogView::Source::Host,
              "Enable_Events is off: the control does not report the requests clients send");
  }
}

// One text can yield several requests, each with its own log row. For a read the row's id is kept,
// so that the value can be added to the row later; a read_channel below zero means there is no
// value to wait for.
void HostWindow::requests_arrived(const QString& text) {
  look_for_replies();  // a reply sent before this text belongs to an earlier read
  ControlCore& c = services_.control;
  ChannelFacts facts;
  facts.type = [&c](int channel) { return c.channelType(channel); };
  facts.script = [&c](int slot) {
    // Slots count from 0 and the properties from 1: slot 0 reads Scriptname1.
    const QByteArray name = "Scriptname" + QByteArray::number(slot + 1);
    return c.property(name.constData()).toString();
  };
  for (const RequestInWords& request : requests_in_words(text, facts)) {
    const int64_t id = log_->add(EventLogView::Source::Client, request.words, request.wire);
    if (request.read_channel >= 0) {
      pending_reads_.push_back(
          {id, request.read_channel, request.read_position, request.words, now_ms()});
    }
  }
}

// Pairs sent replies with waiting reads. A changed last message goes to the oldest read waiting on
// its channel, and a data reply with no such read gets a row of its own. Only the latest message
// can be seen here, so an unchanged text proves nothing, and the second half settles those reads
// by age.
void HostWindow::look_for_replies() {
  const QString sent = services_.control.TCP_Last_Msg_Sent();
  if (sent != last_sent_) {
    // Remembered even when it is no data reply, so that one text is handled once.
    last_sent_ = sent;
    if (const std::optional<DataReply> reply = data_reply(sent)) {
      const auto read =
          std::find_if(pending_reads_.begin(), pending_reads_.end(),
                       [&](const PendingRead& r) { return r.channel == reply->channel; });
      if (read != pending_reads_.end()) {
        log_->set_words(read->event,
                        read->words + ": " + read_value_words(reply->value, read->position));
        pending_reads_.erase(read);
      } else {
        log_->add(EventLogView::Source::Reply,
                  QString("channel %1 reads %2").arg(reply->channel).arg(reply->value),
                  printable(sent));
      }
    }
  }
  // A read that sent the same text as the read before it.
  const qint64 now = now_ms();
  // Reads queue in order of arrival, so the loop stops at the first one still young enough. A read
  // noted at 10000 ms is settled from 11501 ms on: it takes the last reply's value if the channel
  // agrees, otherwise its row stays without one. Either way it leaves the queue.
  while (!pending_reads_.empty() && now - pending_reads_.front().since_ms > kReplyWaitMs) {
    const PendingRead read = pending_reads_.front();
    pending_reads_.pop_front();
    const std::optional<DataReply> reply = data_reply(last_sent_);
    if (reply && reply->channel == read.channel) {
      log_->set_words(read.event,
                      read.words + ": " + read_value_words(reply->value, read.position));
    }
  }
}

void HostWindow::refresh_status() {
  ControlCore& c = services_.control;
  serial_->setText(c.portOpen() ? "Serial: " + c.Com_Connected()
                                : QString("Serial: port closed"));
  // Port 0 gives no number to show, so the control's own IsListening() text is used instead.
  const quint16 port = c.listeningPort();
  server_->setText(port != 0 ? QString("Server: listening on port %1").arg(port)
                             : "Server: " + c.IsListening().toLower());
  clients_->setText(QString("Clients logged in: %1").arg(c.TCP_Active_Connections()));
  const bool fast = c.timingMode() == Timing::Fast;
  if (fast_->isChecked() != fast) {
    // Without the blocker, setChecked() would fire toggled, whose handler sets the timing mode
    // again and comes back here through guarded().
    const QSignalBlocker blocker(fast_);
    fast_->setChecked(fast);
  }
  const QString waiting = panel_->waiting_reason();
  timing_->setText(QString("Timing: %1 \u2014 %2").arg(c.timing(), panel_->pace_text()) +
                   (waiting.isEmpty() ? QString() : QString(" (waiting: %1)").arg(waiting)));
  const QString mqtt = services_.mqtt_status ? services_.mqtt_status() : QString();
  mqtt_->setText(mqtt);
  mqtt_->setVisible(!mqtt.isEmpty());
  panel_->refresh();
}

void HostWindow::append_line(const QString& line) {
  if (repeats_an_event(line)) return;
  log_->add(EventLogView::Source::Host, line);
}

}  // namespace tessivo::host

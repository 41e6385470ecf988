#include "HostWindow.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "HostText.h"
#include "base/ControlError.h"
#include "tessivo/RobotControl.h"

namespace tessivo::host {

HostWindow::HostWindow(WindowServices services) : services_(std::move(services)) {
  setWindowTitle("Tessivo Host");
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  // Wire texts and event lines read best in a fixed-width font.
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

  auto* status_box = new QGroupBox("Status");
  auto* top = new QHBoxLayout(status_box);
  control_ = new RobotControl(services_.control, status_box);
  top->addWidget(control_, 0, Qt::AlignTop);
  auto* status = new QFormLayout;
  serial_ = new QLabel;
  listening_ = new QLabel;
  clients_ = new QLabel;
  received_ = new QLabel;
  sent_ = new QLabel;
  for (QLabel* label : {received_, sent_}) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(fixed);
  }
  status->addRow("Serial:", serial_);
  status->addRow("Server:", listening_);
  status->addRow("Logged-in clients:", clients_);
  status->addRow("Last received:", received_);
  status->addRow("Last sent:", sent_);
  top->addLayout(status, 1);
  layout->addWidget(status_box);

  auto* log_box = new QGroupBox("Event log");
  auto* log_layout = new QVBoxLayout(log_box);
  log_ = new QPlainTextEdit;
  log_->setReadOnly(true);
  log_->setFont(fixed);
  log_->setMaximumBlockCount(5000);
  log_->setPlaceholderText("Events appear here.");
  log_layout->addWidget(log_);
  layout->addWidget(log_box, 1);
  setCentralWidget(central);

  build_actions();
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &HostWindow::refresh_status);
  timer->start(500);
  refresh_status();
  resize(720, 480);
}

HostWindow::~HostWindow() = default;

template <typename F>
void HostWindow::guarded(const QString& what, F&& call) {
  try {
    call();
  } catch (const ControlError& e) {
    append_line(what + " failed: " + QString::fromStdString(e.what()));
  }
  refresh_status();
}

void HostWindow::build_actions() {
  QToolBar* bar = addToolBar("Actions");
  bar->setMovable(false);
  RobotControl& c = *control_;
  auto add = [&](const QString& text, auto call) {
    QAction* action = bar->addAction(text);
    connect(action, &QAction::triggered, this, [this, text, call] { guarded(text, call); });
  };
  add("Open Port", [&c] { c.Open_Com_Port(); });
  add("Close Port", [&c] { c.Close_Com_Port(); });
  bar->addSeparator();
  add("Listen", [this, &c] {
    c.TCP_Listen();
    append_line(QString("Listening on port %1").arg(c.listeningPort()));
  });
  add("Close Clients", [&c] { c.TCP_Close(); });
  add("Disconnect", [&c] { c.TCP_Disconnect(); });
  bar->addSeparator();
  add("Compiler", [&c] { c.ShowCompiler(); });
  add("Compiler (modal)", [&c] { c.ShowCompilerModal(); });
  bar->addSeparator();
  add("Save Settings", [this] {
    std::string error;
    if (services_.save(error))
      append_line("Settings saved to " + services_.config_path);
    else
      append_line("Saving settings failed: " + QString::fromStdString(error));
  });
}

void HostWindow::refresh_status() {
  RobotControl& c = *control_;
  serial_->setText(c.Com_Connected());
  listening_->setText(c.IsListening());
  clients_->setText(QString::number(c.TCP_Active_Connections()));
  received_->setText(printable(c.TCP_Last_msg_Rec()));
  sent_->setText(printable(c.TCP_Last_Msg_Sent()));
}

void HostWindow::append_line(const QString& line) {
  log_->appendPlainText(QTime::currentTime().toString("HH:mm:ss ") + line);
}

}  // namespace tessivo::host

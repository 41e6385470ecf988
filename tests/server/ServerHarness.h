// A server on loopback for tests and benchmarks: the control's state and properties, the
// Maestro layer on a fake line that answers as the controllers would, recording events, a
// fixed clock, and QTcpSocket clients driven from the same thread by pumping its events. Test
// code only.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/ControlEvents.h"
#include "maestro/ChannelOperations.h"
#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"
#include "maestro/SerialLink.h"
#include "server/Server.h"
#include "support/FakeSerialPort.h"

namespace tessivo::testing {

// Runs the thread's events until [done] holds; false after [timeout_ms].
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// The host side: records every event and script hook call.
class RecordingEvents : public ControlEvents {
 public:
  explicit RecordingEvents(ControlState& state) : state_(state) {}

  struct RecMsg {
    bool statuscmd;
    std::string msgdata1;
  };
  std::vector<std::string> msg_arrived;
  // Runs inside MsgArrived, that is inside the server's data handler.
  std::function<void(const std::string&)> on_msg_arrived;
  std::vector<std::string> disconnevents;
  std::vector<RecMsg> rec_msgs;
  // Runs inside RecMsgProcessed and may change both arguments.
  std::function<void(bool&, std::string&)> on_rec_msg;

  std::vector<int16_t> triggers;
  std::vector<int16_t> trigger_devices;  // current_device seen by each trigger
  bool trigger_result = true;
  int procs = 0;

  void raise_MsgArrived(std::string& alldata) override {
    msg_arrived.push_back(alldata);
    if (on_msg_arrived) on_msg_arrived(alldata);
  }
  void raise_Disconnevent(std::string& alldata) override { disconnevents.push_back(alldata); }
  void raise_RecMsgProcessed(bool& statuscmd, std::string& msgdata1) override {
    rec_msgs.push_back({statuscmd, msgdata1});
    if (on_rec_msg) on_rec_msg(statuscmd, msgdata1);
  }
  bool compiler_trigger(int16_t compiler_ind) override {
    triggers.push_back(compiler_ind);
    trigger_devices.push_back(state_.current_device);
    return trigger_result;
  }
  void compiler_proc() override { ++procs; }
  std::vector<std::string> logins;   // "in ADDRESS COUNT" / "out ADDRESS COUNT"
  void client_logged_in(const std::string& address, int count) override {
    logins.push_back("in " + address + " " + std::to_string(count));
  }
  void client_logged_out(const std::string& address, int count) override {
    logins.push_back("out " + address + " " + std::to_string(count));
  }

 private:
  ControlState& state_;
};

// A remote client on its own QTcpSocket.
class TestClient {
 public:
  explicit TestClient(uint16_t port) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] {
      const QByteArray bytes = socket_.readAll();
      received_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    });
    socket_.connectToHost(QHostAddress::LocalHost, port);
  }

  bool wait_connected(int timeout_ms = 3000) {
    return pump_until([this] { return socket_.state() == QAbstractSocket::ConnectedState; },
                      timeout_ms);
  }
  void send(std::string_view text) {
    socket_.write(text.data(), static_cast<qint64>(text.size()));
    socket_.flush();
  }
  // Waits until the received text holds [text].
  bool wait_for(std::string_view text, int timeout_ms = 3000) {
    return pump_until([&] { return received_.find(text) != std::string::npos; }, timeout_ms);
  }
  bool wait_closed(int timeout_ms = 3000) {
    return pump_until([this] { return socket_.state() == QAbstractSocket::UnconnectedState; },
                      timeout_ms);
  }
  const std::string& received() const { return received_; }
  std::string take() {
    std::string text;
    text.swap(received_);
    return text;
  }
  void close() { socket_.disconnectFromHost(); }
  QTcpSocket& socket() { return socket_; }

 private:
  QTcpSocket socket_;
  std::string received_;
};

inline constexpr const char* kTestPassword = "Secret";

// The whole server with its parts. The channel map used by the tests:
//   0..3 servos on device 12 (ports 0..3), 4 a sensor on device 12 port 4 reading 512,
//   5 a switch on device 13 port 5, 6 a sensor on device 13 port 6, 7 a servo on device 14.
class ServerHarness {
 public:
  // On the fake line by default; with [real_port] and [device], on that port and device (the
  // emulator's pseudo-terminal), and [port] is then null.
  explicit ServerHarness(std::unique_ptr<SerialPort> real_port = nullptr,
                         const std::string& device = {})
      : state_(std::make_unique<ControlState>()),
        properties(*state_),
        port(real_port ? nullptr : new FakeSerialPort),
        link(*state_, properties,
             real_port ? std::move(real_port) : std::unique_ptr<SerialPort>(port)),
        maestro(*state_, link),
        channels(*state_, maestro),
        events(*state_),
        clock(QDateTime(QDate(2007, 3, 2), QTime(9, 5, 3))) {
    run_creation_step(*state_);
    state_->working_folder = folder.path().toStdString();
    state_->activator_us = 900;
    auto& table = state_->channel_table;
    table[4] = ChannelEntry{4, kTypeSensor, 0, 0, 12};
    table[5] = ChannelEntry{5, kTypeSwitch, 0, 0, 13};
    table[6] = ChannelEntry{6, kTypeSensor, 0, 0, 13};
    table[7] = ChannelEntry{7, kTypeServo, 0, 0, 14};
    if (port != nullptr) {
      port->answer_as_maestros();
      port->set_position(12, 4, 512);
      port->set_position(12, 3, 6000);
      port->set_position(13, 6, 0x1770);
    }
    link.set_device_override(device);
    link.Open_Com_Port();

    properties.fields.TCP_Port = 0;  // any free port
    properties.fields.Password = kTestPassword;
    properties.fields.User_Limit = 1;
    properties.fields.Channel_Limit = 24;
    properties.fields.Enable_Events = true;
    server = std::make_unique<Server>(*state_, properties, channels, events);
    server->set_clock(clock);
  }

  ControlState& state() { return *state_; }

  // TCP_Listen; the port it got.
  uint16_t listen() {
    server->TCP_Listen();
    return server->listening_port();
  }

  std::unique_ptr<TestClient> connect_client() {
    auto client = std::make_unique<TestClient>(server->listening_port());
    client->wait_connected();
    return client;
  }

  // A client that has seen "sendchkpass", sent [password] and got "readytogo".
  std::unique_ptr<TestClient> login(std::string_view password = "SECRET") {
    auto client = connect_client();
    if (!client->wait_for("sendchkpass")) return nullptr;
    client->send(password);
    if (!client->wait_for("readytogo")) return nullptr;
    client->take();
    return client;
  }

  // The sensor log's whole text, empty when there is none.
  std::string sensor_log() const {
    QFile file(folder.filePath(kSensorLogName));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
  }

 private:
  std::unique_ptr<ControlState> state_;

 public:
  QTemporaryDir folder;
  ControlProperties properties;
  FakeSerialPort* port;  // owned by link
  SerialLink link;
  MaestroCommands maestro;
  ChannelOperations channels;
  RecordingEvents events;
  FixedClock clock;
  std::unique_ptr<Server> server;
};

}  // namespace tessivo::testing

#include "server/Server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/ChannelSettings.h"
#include "base/ControlError.h"
#include "base/Waits.h"
#include "maestro/ChannelOperations.h"
#include "maestro/ChannelOperationsScope.h"
#include "protocol/WireFormat.h"

namespace tessivo {

namespace {

constexpr int32_t kStartWaitMs = 500;
constexpr int32_t kLoginWaitMs = 300;
constexpr int32_t kCloseWaitMs = 300;
constexpr int32_t kRetryWaitMs = 50;
constexpr int32_t kPollSlotWaitMs = 10;
constexpr int32_t kSettingsReplyWaitMs = 100;
// Fast timing: how often waiting requests are looked at while another front-end's script runs.
constexpr int32_t kScriptBusyRetryMs = 10;
// How soon the poll and the serving on arrival look again when they came inside another
// front-end's Maestro exchange.
constexpr int32_t kExchangeBusyRetryMs = 5;
// Fast timing: the longest the serving on arrival goes on before the event loop has its turn
// (the other front-ends, the window, text arriving meanwhile); it goes on from the loop's next
// pass. A fast exchange serves no events of its own outside a script.
constexpr auto kServeSlice = std::chrono::milliseconds(5);
constexpr int16_t kMaxReportedChannels = protocol::kMaxReportedChannels;
// Qt stops reading from the kernel beyond this, so a flooding client is held back by TCP.
constexpr qint64 kSocketReadBuffer = 64 * 1024;
// TCP keepalive on client sockets: a peer that vanished without closing is found after
// about idle + count x interval seconds, and its slot freed.
constexpr int kKeepAliveIdleS = 60;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveCount = 3;
// Out of descriptors without a spare one: the listener tries again this much later.
constexpr int32_t kAcceptRetryMs = 100;

int open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void enable_keepalive(QTcpSocket& socket) {
  socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
  const int fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0) return;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
}

// Compares without an early exit, so the time taken does not tell how much of the text
// matched. Never true while [stored] is empty.
bool password_matches(std::string_view tried, std::string_view stored) {
  unsigned diff = tried.size() == stored.size() && !stored.empty() ? 0U : 1U;
  for (std::size_t k = 0; k < tried.size(); ++k) {
    const unsigned a = static_cast<unsigned char>(tried[k]);
    const unsigned b = stored.empty() ? 0U : static_cast<unsigned char>(stored[k % stored.size()]);
    diff |= a ^ b;
  }
  return diff == 0U;
}

std::string address_text(const QHostAddress& address) {
  bool is_v4 = false;
  const quint32 v4 = address.toIPv4Address(&is_v4);
  if (is_v4) return QHostAddress(v4).toString().toStdString();
  return address.toString().toStdString();
}

// The first "-ss1" lies after the first "rr1-": the parser would find a request here.
bool holds_framed_request(const std::string& text) { return protocol::cut_request(text).framed; }

// One of the requests that [text] holds, cut as the poll would cut them, asks to stop the
// running script.
bool holds_stop_request(std::string text) {
  while (holds_framed_request(text)) {
    protocol::RequestFields fields;
    if (protocol::parse_request(text, fields) && fields.xlistn1 >= 0 &&
        fields.xlistn1 < kChannels && fields.data_typ1 == protocol::kActionStopExternalScript)
      return true;
  }
  return false;
}

// One of the requests in [text], decoded after [fields] as the serving will decode them (a field
// that does not convert keeps the value of the request before), runs a script.
bool holds_script_run(std::string text, protocol::RequestFields fields) {
  while (holds_framed_request(text)) {
    if (protocol::parse_request(text, fields) && fields.xlistn1 >= 0 &&
        fields.xlistn1 < kChannels && fields.data_typ1 >= protocol::kActionFirstExternalScript)
      return true;
  }
  return false;
}

// How much of a client's unread text a wait looks at for a stop request.
constexpr std::size_t kStopPeekBytes = 32768;

}  // namespace

WinsockListener::WinsockListener()
    : retry_(std::make_unique<QTimer>()), spare_fd_(open_spare_descriptor()) {
  retry_->setSingleShot(true);
  QObject::connect(retry_.get(), &QTimer::timeout, this, [this] {
    if (notifier_) notifier_->setEnabled(true);
  });
}

WinsockListener::~WinsockListener() {
  stop_taking();
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

void WinsockListener::incomingConnection(qintptr handle) {
  if (on_connection_request) {
    on_connection_request(handle);
  } else {
    ::close(static_cast<int>(handle));
  }
}

void WinsockListener::take_connections() {
  if (!isListening() || notifier_) return;
  pauseAccepting();  // Qt's own notifier is off for good
  notifier_ = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { take_waiting(); });
}

void WinsockListener::stop_taking() {
  retry_->stop();
  notifier_.reset();
}

void WinsockListener::take_waiting() {
  // A bounded batch per wake-up, so that a flood of connections cannot hold the thread.
  constexpr int kBatch = 16;
  const int listening = static_cast<int>(socketDescriptor());
  for (int n = 0; n < kBatch && notifier_; ++n) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      incomingConnection(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
    if (on_out_of_descriptors) on_out_of_descriptors();
    if (spare_fd_ < 0) spare_fd_ = open_spare_descriptor();
    if (spare_fd_ < 0) {
      // No spare to give up: the connection waits in the queue, and the listener looks again.
      notifier_->setEnabled(false);
      retry_->start(kAcceptRetryMs);
      return;
    }
    ::close(spare_fd_);
    const int taken = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken >= 0) ::close(taken);
    spare_fd_ = open_spare_descriptor();
  }
}

Server::Server(ControlState& state, ControlProperties& properties, ChannelOperations& channels,
               ControlEvents& events)
    : state_(state),
      properties_(properties),
      channels_(channels),
      events_(events),
      clock_(&system_clock()),
      listener_(std::make_unique<WinsockListener>()),
      timer1_(std::make_unique<QTimer>()),
      timer2_(std::make_unique<QTimer>()),
      serve_timer_(std::make_unique<QTimer>()) {
  listener_->on_connection_request = [this](qintptr id) { on_connection_request(id); };
  listener_->on_out_of_descriptors = [this] { on_out_of_descriptors(); };
  channels_.log_sensor = [this](int16_t channel, int32_t value) {
    maestro_store_sensors_host(channel, value);
  };
  for (int i = 0; i < kClientSlots; ++i) {
    winsocks_[i] = std::make_unique<QTcpSocket>();
    QTcpSocket* socket = winsocks_[i].get();
    const auto slot = static_cast<int16_t>(i);
    QObject::connect(socket, &QTcpSocket::readyRead, socket,
                     [this, slot] { on_data_arrival(slot); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket,
                     [this, slot] { on_peer_close(slot); });
    login_deadline_[i] = std::make_unique<QTimer>();
    login_deadline_[i]->setSingleShot(true);
    QObject::connect(login_deadline_[i].get(), &QTimer::timeout, login_deadline_[i].get(),
                     [this, slot] { on_login_deadline(slot); });
    // Errors reported by a client socket need no action of their own.
  }
  timer1_->setSingleShot(false);
  QObject::connect(timer1_.get(), &QTimer::timeout, timer1_.get(), [this] { Timer1_Timer(); });
  timer2_->setInterval(kTimer2IntervalMs);
  QObject::connect(timer2_.get(), &QTimer::timeout, timer2_.get(), [this] { Timer2_Timer(); });
  serve_timer_->setSingleShot(true);
  serve_timer_->setInterval(0);
  QObject::connect(serve_timer_.get(), &QTimer::timeout, serve_timer_.get(),
                   [this] { serve_arrivals(); });
}

Server::~Server() {
  channels_.log_sensor = nullptr;
  timer1_->stop();
  timer2_->stop();
  serve_timer_->stop();
  listener_->on_connection_request = nullptr;
  listener_->on_out_of_descriptors = nullptr;
  listener_->stop_taking();
  for (auto& socket : winsocks_) {
    QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
    socket->abort();
  }
  listener_->close();
}

// Host members --------------------------------------------------------------------------------

void Server::start_server() {
  const int32_t port = properties_.fields.TCP_Port;
  state_.stored_password = protocol::upper_case(properties_.fields.Password);
  state_.reported_channels =
      std::clamp<int16_t>(properties_.fields.Channel_Limit, 1, kMaxReportedChannels);

  if (port < 0 || port > 65535) {
    throw ControlError("TCP_Listen: port " + std::to_string(port) + " is out of range");
  }
  if (listener_->isListening()) throw ControlError("TCP_Listen: the server is already listening");
  if (!listener_->listen(QHostAddress::Any, static_cast<quint16>(port))) {
    throw ControlError("TCP_Listen: " + listener_->errorString().toStdString());
  }
  listener_->take_connections();

  const int16_t limit = userboundary(properties_.fields.User_Limit, state_.max_users);
  for (int i = 0; i < limit; ++i) close_client_socket(i);
  waitnow(kStartWaitMs);
}

void Server::stop_server() {
  all_logged_out();
  timer1_->stop();
  serve_timer_->stop();
  for (auto& deadline : login_deadline_) deadline->stop();
  for (int i = 0; i < kClientSlots; ++i) {
    close_client_socket(i);
    ClientSlot& slot = state_.client_slots[i];
    slot.in_use = false;
    slot.active = false;
    slot.awaiting_password = true;
  }
  state_.main_timer_started = false;
}

void Server::disconnect_server() {
  all_logged_out();
  const int16_t limit = userboundary(properties_.fields.User_Limit, state_.max_users);
  for (int i = 0; i < limit; ++i) {
    close_client_socket(i);
    waitnow(kCloseWaitMs);
    state_.client_slots[i].active = false;
    state_.client_slots[i].awaiting_password = true;
  }
  listener_->stop_taking();
  listener_->close();
  init_free_connect();
}

std::string Server::IsListening() const {
  return listener_->isListening() ? "Listening" : "Not Listening";
}

std::string Server::TCP_RemoteHost(int32_t usernum) const {
  check_slot_index(usernum, "TCP_RemoteHost");
  if (winsocks_[usernum]->state() != QAbstractSocket::ConnectedState) return "No Connection";
  return remote_address_[usernum];
}

int32_t Server::TCP_Port_Value(int16_t idx1) const {
  if (idx1 < 0 || idx1 >= kPortValueEntries) {
    throw ControlError("TCP_Port_Value: index " + std::to_string(idx1) + " is out of range");
  }
  return 0;
}

void Server::disconnect_user(int16_t index1, const std::string& msg1) {
  check_slot_index(index1, "disconnect_user");
  std::string text = "Validation Failed from " + remote_address_[index1] + msg1;
  events_.raise_Disconnevent(text);
  close_client_socket(index1);
  waitnow(kCloseWaitMs);
  if (logged_in(index1)) logged_out(index1);
  ClientSlot& slot = state_.client_slots[index1];
  slot.in_use = false;
  slot.active = false;
  slot.awaiting_password = true;
}

int16_t Server::userboundary(int16_t val1, int16_t limitit) {
  return std::max<int16_t>(1, std::min(val1, limitit));
}

int16_t Server::find_free_connect() {
  // Looks only: a connection being admitted must not let the events of the others run, or a
  // flood of connections nests the handling of each inside the next and holds everybody up.
  for (int i = 0; i < kClientSlots; ++i)
    if (!state_.client_slots[i].in_use) return static_cast<int16_t>(i);
  return -1;
}

void Server::init_free_connect() { tessivo::init_free_connect(state_); }

void Server::winssend1(int16_t indx1, const std::string& tmpdataws1) {
  check_slot_index(indx1, "winssend1");
  if (try_send(indx1, tmpdataws1)) return;
  waitnow(kRetryWaitMs);
  if (try_send(indx1, tmpdataws1)) return;
  release_lost_slot(indx1);
}

std::string Server::winsget1(int16_t indx1) {
  check_slot_index(indx1, "winsget1");
  std::string text;
  if (try_read(indx1, text)) return text;
  waitnow(kRetryWaitMs);
  if (try_read(indx1, text)) return text;
  release_lost_slot(indx1);
  return {};
}

uint16_t Server::listening_port() const {
  return listener_->isListening() ? listener_->serverPort() : 0;
}

// Socket events ------------------------------------------------------------------------------

int Server::unserved_of(const std::string& key) const {
  int n = 0;
  for (int k = 0; k < kClientSlots; ++k) {
    const ClientSlot& slot = state_.client_slots[k];
    if (slot.in_use && slot.awaiting_password && source_key_[k] == key) ++n;
  }
  return n;
}

int16_t Server::slot_for(const std::string& source) {
  const int16_t free_slot = find_free_connect();
  if (free_slot != -1) return free_slot;
  // Every slot is taken. A source holding more unserved connections than its share gives
  // one up for a connection from a source within its share: a flood from one place never
  // keeps everybody else out.
  if (unserved_of(source) >= kUnservedPerSource) return -1;
  int16_t victim = -1;
  int most = kUnservedPerSource;
  for (int k = 0; k < kClientSlots; ++k) {
    const ClientSlot& slot = state_.client_slots[k];
    if (!slot.in_use || !slot.active || !slot.awaiting_password) continue;
    const int held = unserved_of(source_key_[k]);
    if (held > most) {
      most = held;
      victim = static_cast<int16_t>(k);
    }
  }
  if (victim == -1) return -1;
  login_deadline_[victim]->stop();
  close_client_socket(victim);
  ClientSlot& slot = state_.client_slots[victim];
  slot.in_use = false;
  slot.active = false;
  slot.awaiting_password = true;
  return victim;
}

void Server::on_connection_request(qintptr request_id) {
  // The listener takes connections again: a stretch without descriptors is over.
  out_of_descriptors_ = false;
  const int fd = static_cast<int>(request_id);
  if (state_.logged_in_count >= user_limit()) {
    ::close(fd);
    return;
  }
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    ::close(fd);  // gone already
    return;
  }
  const std::string address = address_text(QHostAddress(reinterpret_cast<sockaddr*>(&peer)));
  // An address refused for its failed logins is closed at once; its episode was reported
  // when it began.
  if (limiter_.refused(address, LoginLimiter::Clock::now())) {
    ::close(fd);
    return;
  }
  std::string key = LoginLimiter::source_key(address);
  const int16_t i = slot_for(key);
  if (i == -1) {
    ::close(fd);
    return;
  }
  ClientSlot& slot = state_.client_slots[i];
  slot.in_use = true;
  close_client_socket(i);
  QTcpSocket& socket = *winsocks_[i];
  if (!socket.setSocketDescriptor(request_id)) {
    ::close(fd);
    slot.in_use = false;
    return;
  }
  remote_address_[i] = address;
  source_key_[i] = std::move(key);
  socket.setReadBufferSize(kSocketReadBuffer);
  socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  enable_keepalive(socket);
  ++connection_serial_[i];
  if (login_deadline_ms_ > 0) login_deadline_[i]->start(login_deadline_ms_);

  // Fast timing serves requests as they arrive: no poll runs.
  if (!state_.main_timer_started && state_.timing == TimingMode::Compatible) {
    timer1_->start(kMainTimerIntervalMs);
    state_.main_timer_started = true;
  }
  slot.active = true;
  slot.awaiting_password = true;
  // What an earlier connection of this slot left unserved is not the new client's.
  slot.rx_buffer.clear();
  slot.pending = false;
  winssend1(i, std::string(protocol::kLoginPrompt));
}

void Server::on_data_arrival(int16_t i) {
  QTcpSocket& socket = *winsocks_[i];
  if (socket.state() != QAbstractSocket::ConnectedState) return;
  ClientSlot& slot = state_.client_slots[i];
  if (!slot.active) {
    // A connection on its way out (a refused login): what it sends is no one's.
    socket.readAll();
    return;
  }
  std::string text = winsget1(i);
  bool serve_now = false;

  if (slot.awaiting_password) {
    const uint32_t serial = connection_serial_[i];
    process_pending_events();
    // The connection may have ended while events ran, and another may have taken the slot;
    // the text read is then no one's password.
    const bool same_connection = serial == connection_serial_[i] && slot.active &&
                                 socket.state() == QAbstractSocket::ConnectedState;
    const LoginCheck check =
        same_connection ? check_login(text, remote_address_[i]) : LoginCheck::Refused;
    if (!same_connection) {
      // Nothing to compare.
    } else if (check == LoginCheck::Accepted && state_.logged_in_count >= user_limit()) {
      // Connections admitted while others still waited for their password: the one that
      // would go past the limit is closed, as a connection over the limit is.
      std::string why = "User Limit Reached from " + remote_address_[i];
      events_.raise_Disconnevent(why);
      close_client_socket(i);
      slot.in_use = false;
      slot.active = false;
      slot.awaiting_password = true;
    } else if (check == LoginCheck::Accepted) {
      login_deadline_[i]->stop();
      slot.awaiting_password = false;
      winssend1(i, std::string(protocol::kLoginAccepted));
      waitnow(kLoginWaitMs);
      ++state_.logged_in_count;
      events_.client_logged_in(remote_address_[i], state_.logged_in_count);
    } else {
      winssend1(i, std::string(protocol::kLoginRefused));
      refuse_login(i);
    }
  } else {
    state_.last_received_text = text;
    properties_.fields.TCP_Last_msg_Rec = text;
    append_received(i, text);
    slot.pending = true;
    // A stop for the running script is taken as its text arrives; the request itself waits
    // its turn like any other.
    if (!state_.engine.engine_idle && holds_stop_request(slot.rx_buffer))
      state_.engine.stop_requested = true;
    if (properties_.fields.Enable_Events) events_.raise_MsgArrived(text);
    // With other clients logged in the serving waits for the event loop's next pass, so that
    // what they sent at the same time joins the same round (and its reads the same exchange);
    // a client alone is served at once. Not a script's run, though: inside this handler Qt
    // tells nothing of the client's further text, its stop among it, until the script ends.
    if (state_.timing == TimingMode::Fast && !serve_timer_->isActive()) {
      const protocol::RequestFields fields{state_.xlistn1, state_.data_ln, state_.data_str1,
                                           state_.data_typ1};
      if (state_.logged_in_count == 1 && !serving_ && !holds_script_run(slot.rx_buffer, fields))
        serve_now = true;
      else
        serve_timer_->start(0);
    }
  }
  if (serve_now) serve_arrivals();

  // Qt signals nothing for bytes that arrived while this handler ran; raise the arrival again.
  if (socket.state() == QAbstractSocket::ConnectedState && socket.bytesAvailable() > 0) {
    // By the time it runs another arrival may have read the text; an empty read would
    // otherwise be taken for a password.
    QTimer::singleShot(0, &socket, [this, i, &socket] {
      if (socket.bytesAvailable() > 0) on_data_arrival(i);
    });
  }
}

Server::LoginCheck Server::check_login(const std::string& tried, const std::string& source) {
  const LoginLimiter::Clock::time_point now = LoginLimiter::Clock::now();
  if (limiter_.refused(source, now)) return LoginCheck::Refused;
  if (password_matches(tried, state_.stored_password)) {
    limiter_.record_success(source);
    return LoginCheck::Accepted;
  }
  count_failure(source, LoginLimiter::Failure::WrongPassword);
  return LoginCheck::Refused;
}

void Server::count_login_failure(const std::string& source) {
  count_failure(source, LoginLimiter::Failure::WrongPassword);
}

bool Server::login_refused(const std::string& source) {
  return limiter_.refused(source, LoginLimiter::Clock::now());
}

void Server::count_failure(const std::string& source, LoginLimiter::Failure kind) {
  const LoginLimiter::Clock::time_point now = LoginLimiter::Clock::now();
  const std::chrono::seconds refusal = limiter_.record_failure(source, now, kind);
  if (refusal.count() > 0) {
    std::string text = "Logins Refused from " + source + " for " +
                       std::to_string(refusal.count()) + " s after repeated failures";
    events_.raise_Disconnevent(text);
  }
  if (limiter_.take_global_episode()) {
    const LoginLimits& limits = limiter_.limits();
    std::string text = "Logins Slowed for all sources after more than " +
                       std::to_string(limits.global_failures) +
                       " failures within a minute: each further failure refuses its source for " +
                       std::to_string(limits.global_refusal.count()) + " s";
    events_.raise_Disconnevent(text);
  }
}

void Server::refuse_login(int16_t i) {
  std::string text = "Validation Failed from " + remote_address_[i];
  events_.raise_Disconnevent(text);
  login_deadline_[i]->stop();
  ClientSlot& slot = state_.client_slots[i];
  // The refusal reaches the client before the close, which comes later from the event loop:
  // the control's thread goes on serving the others meanwhile.
  slot.active = false;
  slot.awaiting_password = true;
  const uint32_t serial = connection_serial_[i];
  QTimer::singleShot(kCloseWaitMs, winsocks_[i].get(), [this, i, serial] {
    if (serial != connection_serial_[i] || state_.client_slots[i].active) return;
    close_client_socket(i);
    state_.client_slots[i].in_use = false;
  });
}

void Server::on_login_deadline(int16_t i) {
  ClientSlot& slot = state_.client_slots[i];
  if (!slot.in_use || !slot.active || !slot.awaiting_password) return;
  std::string text = "Login Timed Out from " + remote_address_[i];
  events_.raise_Disconnevent(text);
  close_client_socket(i);
  slot.in_use = false;
  slot.active = false;
  slot.awaiting_password = true;
  // A connection that holds a slot and says nothing counts against its source too, or
  // silent connections reopened at once would keep the slots from everybody else.
  count_failure(remote_address_[i], LoginLimiter::Failure::Silent);
}

void Server::on_out_of_descriptors() {
  if (out_of_descriptors_) return;
  out_of_descriptors_ = true;
  std::string text =
      "Connections Refused: no file descriptor free; each new connection is closed until "
      "descriptors are free again";
  events_.raise_Disconnevent(text);
}

void Server::on_peer_close(int16_t i) {
  if (closing_[i]) return;
  ClientSlot& slot = state_.client_slots[i];
  // A slot already freed (a higher slot that disconnect_server left open) no longer counts:
  // disconnect_server set the count to 0.
  if (slot.in_use && logged_in(i)) logged_out(i);
  slot.in_use = false;
  slot.active = false;
  slot.awaiting_password = true;
  state_.last_released_slot = i;
  std::string text = "User Disconnected from " + remote_address_[i];
  events_.raise_Disconnevent(text);
}

void Server::Timer2_Timer() {
  timer2_->stop();
  const int16_t i = state_.last_released_slot;
  if (i >= 0 && i < kClientSlots) close_client_socket(i);
}

// Slot poll, parser, interpreter ---------------------------------------------------------------

void Server::serve_one_request(int16_t k) {
  ClientSlot& slot = state_.client_slots[k];
  state_.work_buffer = slot.rx_buffer;
  maestro_message_parser(k);
  if (state_.work_buffer.empty()) {
    slot.pending = false;
    slot.rx_buffer.clear();
  } else {
    slot.rx_buffer = state_.work_buffer;
  }
  if (state_.request_valid) {
    const OriginScope origin(state_, WorkOrigin::Kind::Client, remote_address_[k]);
    maestro_listener_interpreter(state_.xlistn1, state_.data_ln, state_.data_typ1,
                                 state_.client_index, state_.data_str1);
  }
}

void Server::serve_arrivals() {
  // A request served here may let events run (a script's run does), and new text may arrive
  // meanwhile: the rounds below take it, so a nested call has nothing to do.
  if (serving_) return;
  // A script another front-end started is running: no request is served until it ends.
  if (!state_.engine.engine_idle) {
    serve_timer_->start(kScriptBusyRetryMs);
    return;
  }
  // Inside another front-end's exchange (its event serving, or a dialog's loop there): the
  // requests wait until it is over, so that no reply goes to the wrong exchange.
  if (state_.exchange_under_way) {
    serve_timer_->start(kExchangeBusyRetryMs);
    return;
  }
  serving_ = true;
  // Round after round, so that no client holds up another and each client's requests keep
  // their order; clients with a backlog hold up nothing else past the slice.
  const auto slice_end = std::chrono::steady_clock::now() + kServeSlice;
  while (state_.timing == TimingMode::Fast && serve_round()) {
    if (std::chrono::steady_clock::now() >= slice_end) {
      serve_timer_->start(0);
      break;
    }
  }
  serving_ = false;
}

bool Server::has_request(int16_t k) const {
  const ClientSlot& slot = state_.client_slots[k];
  if (!slot.active || slot.awaiting_password || !slot.pending) return false;
  return holds_framed_request(slot.rx_buffer);  // or the rest is still on its way
}

bool Server::serve_round() {
  // The round's turns, and the channel each one's request reads (-1: it does something
  // else). The requests decode as they will when served, one after the other: a field that
  // does not convert keeps the value of the request before.
  struct Turn {
    int16_t slot;
    int16_t reads;
  };
  std::array<Turn, kClientSlots> turns{};
  std::size_t count = 0;
  protocol::RequestFields fields{state_.xlistn1, state_.data_ln, state_.data_str1,
                                 state_.data_typ1};
  for (int n = 0; n < kClientSlots; ++n) {
    const auto k = static_cast<int16_t>((serve_cursor_ + n) % kClientSlots);
    if (!has_request(k)) continue;
    std::string text = state_.client_slots[k].rx_buffer;
    protocol::parse_request(text, fields);
    const bool read = fields.request_valid && fields.xlistn1 >= 0 && fields.xlistn1 < kChannels &&
                      channels_.reads(fields.xlistn1, fields.data_typ1);
    turns[count++] = {k, read ? fields.xlistn1 : int16_t{-1}};
  }
  serve_cursor_ = static_cast<int16_t>((serve_cursor_ + 1) % kClientSlots);

  bool served = false;
  for (std::size_t i = 0; i < count;) {
    // Reads of one device in turns next to each other share one exchange; the frames keep
    // their order on the line, and each reply still goes out in its turn.
    std::size_t end = i + 1;
    std::vector<int16_t> entries;
    if (turns[i].reads >= 0) {
      const int16_t device = state_.channel_table[turns[i].reads].Dev;
      while (end < count && turns[end].reads >= 0 &&
             state_.channel_table[turns[end].reads].Dev == device)
        ++end;
      if (end - i > 1) {
        entries.reserve(end - i);
        for (std::size_t j = i; j < end; ++j) entries.push_back(turns[j].reads);
        channels_.read_ahead(entries);
      }
    }
    for (std::size_t j = i; j < end; ++j) {
      // A client may have gone while the exchange served events.
      if (!has_request(turns[j].slot)) continue;
      serve_one_request(turns[j].slot);
      served = true;
    }
    if (!entries.empty()) channels_.forget_read_ahead();
    i = end;
  }
  return served;
}

void Server::timing_changed() {
  if (state_.timing == TimingMode::Fast) {
    timer1_->stop();
    state_.main_timer_started = false;
    serve_timer_->start(0);
    return;
  }
  serve_timer_->stop();
  const bool any_client = std::any_of(state_.client_slots.begin(), state_.client_slots.end(),
                                      [](const ClientSlot& slot) { return slot.active; });
  if (any_client && !state_.main_timer_started) {
    timer1_->start(kMainTimerIntervalMs);
    state_.main_timer_started = true;
  }
}

void Server::Timer1_Timer() {
  timer1_->stop();
  // A script another front-end started is running (a client's own run happens inside a
  // tick, with the timer stopped): the poll waits until it ends.
  if (!state_.engine.engine_idle) {
    if (state_.main_timer_started) timer1_->start(kMainTimerIntervalMs);
    return;
  }
  // Inside another front-end's exchange: the slot's turn comes as soon as it is over.
  if (state_.exchange_under_way) {
    if (state_.main_timer_started) timer1_->start(kExchangeBusyRetryMs);
    return;
  }
  const int16_t k = state_.slot_cursor;
  if (k >= 0 && k < kClientSlots && state_.client_slots[k].active) {
    if (state_.client_slots[k].pending) serve_one_request(k);
    waitnow(kPollSlotWaitMs);
    process_pending_events();
  }
  ++state_.slot_cursor;
  if (state_.slot_cursor >= poll_end()) state_.slot_cursor = 0;
  // A stop_server run by a handler during this tick keeps the timer stopped.
  if (state_.main_timer_started) timer1_->start(kMainTimerIntervalMs);
}

bool Server::stop_request_waiting() {
  static thread_local std::string peeked;
  for (int k = 0; k < kClientSlots; ++k) {
    if (!logged_in(k)) continue;
    QTcpSocket& socket = *winsocks_[k];
    std::string text = state_.client_slots[k].rx_buffer;
    // What the socket has taken from the system but not handed out, then what is still in
    // the system's buffer: looked at, never taken, so it arrives later as it would have.
    if (socket.bytesAvailable() > 0) text += socket.peek(socket.bytesAvailable()).toStdString();
    const qintptr fd = socket.socketDescriptor();
    if (fd >= 0) {
      peeked.resize(kStopPeekBytes);
      const ssize_t n = ::recv(static_cast<int>(fd), peeked.data(), peeked.size(),
                               MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) text.append(peeked.data(), static_cast<std::size_t>(n));
    }
    if (holds_stop_request(text)) return true;
  }
  return false;
}

void Server::maestro_message_parser(int16_t idx) {
  protocol::RequestFields fields;
  fields.xlistn1 = state_.xlistn1;
  fields.data_ln = state_.data_ln;
  fields.data_str1 = state_.data_str1;
  fields.data_typ1 = state_.data_typ1;
  const bool framed = holds_framed_request(state_.work_buffer);
  protocol::parse_request(state_.work_buffer, fields);
  state_.xlistn1 = fields.xlistn1;
  state_.data_ln = fields.data_ln;
  state_.data_str1 = fields.data_str1;
  state_.data_typ1 = fields.data_typ1;
  state_.request_valid = fields.request_valid;
  if (framed) state_.client_index = idx;

  properties_.fields.Rec_Msg_Valid = state_.request_valid;
  if (properties_.fields.Enable_Events) {
    events_.raise_RecMsgProcessed(state_.request_valid, state_.work_buffer);
  }
}

void Server::maestro_listener_interpreter(int16_t xlistn1, int32_t data_ln, int16_t data_typ1,
                                          int16_t idx, const std::string& data_str1) {
  const int16_t x = xlistn1;
  const int32_t d = data_ln;
  const int16_t t = data_typ1;
  if (x < 0 || x >= kChannelTableSize) return;

  // The request only decodes here: every operation is the control's own (ChannelOperations),
  // which works on the channel's device and tells what happened.
  const ChannelEntry& c = state_.channel_table[x];
  if (x < kChannels) {
    if (t < protocol::kActionDirectMove) {
      if (channels_.reads(x, t)) {
        channels_.read(x, [this, x, idx](int32_t v) { maestro_send_data_listener(x, v, 0, idx); });
      } else if (c.Type == kTypeSwitch) {
        channels_.set_switch(x, d != 0);
      } else {
        channels_.set_target(x, d);
      }
    } else if (t == protocol::kActionDirectMove) {
      channels_.set_target(x, d);
    } else if (t <= protocol::kActionLastInternalScript) {
      channels_.restart_internal_script(x,
                                        static_cast<int16_t>(t - protocol::kActionFirstInternalScript));
    } else if (t == protocol::kActionStopInternalScripts) {
      channels_.stop_internal_scripts(x);
    } else if (t == protocol::kActionStopExternalScript) {
      state_.engine.stop_requested = true;
    } else if (t >= protocol::kActionFirstExternalScript) {
      // The slot's script is compiled for the channel's device.
      const ChannelOperations::EntryScope device(channels_, x);
      const auto s = static_cast<int16_t>(t - protocol::kActionFirstExternalScript);
      if (events_.compiler_trigger(s)) events_.compiler_proc();
    }
    // 268: nothing.
  } else if (x == protocol::kSettingsRequest) {
    maestro_send_listener_settings(idx);
  } else if (x == protocol::kSettingsUpdate) {
    maestro_update_port_settings(properties_, data_str1);
  }
  // 26..36, the image request 29 among them: nothing.
}

void Server::maestro_send_data_listener(int16_t idx1, int32_t data1a, int16_t data_typ2,
                                        int16_t idx) {
  const std::string text = protocol::build_data_reply(idx1, data1a, data_typ2);
  properties_.fields.TCP_Last_Msg_Sent = text;
  winssend1(idx, text);
}

void Server::maestro_send_listener_settings(int16_t idx) {
  // Built here rather than from groups: the count byte is reported_channels as it stands.
  std::string text(protocol::kSettingsReplyStart);
  text.push_back(static_cast<char>(static_cast<unsigned char>(state_.reported_channels)));
  const int count = std::clamp<int>(state_.reported_channels, 0, kChannels);
  for (int i = 0; i < count; ++i) {
    const ChannelEntry& c = state_.channel_table[i];
    text += std::to_string(c.Type) + std::to_string(c.state) + std::to_string(c.reserved);
  }
  text += protocol::kMessageEnd;
  properties_.fields.TCP_Last_Msg_Sent = text;
  winssend1(idx, text);
  if (state_.timing == TimingMode::Compatible) waitnow(kSettingsReplyWaitMs);
}

void Server::maestro_store_sensors_host(int16_t idx3, int32_t data3) {
  const QDateTime now = clock_->local_now();
  const QDate date = now.date();
  const QTime time = now.time();
  const std::string line =
      std::to_string(date.year() % 100) + "," + std::to_string(date.month()) + "," +
      std::to_string(date.day()) + "," + std::to_string(time.hour()) + "," +
      std::to_string(time.minute()) + "," + std::to_string(time.second()) + "," +
      std::to_string(idx3) + "," + std::to_string(data3) + "\r\n";
  const std::string path = working_path(state_.working_folder, kSensorLogName);
  // A log that cannot be written loses this line only; the request is answered regardless.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

// Helpers --------------------------------------------------------------------------------------

int16_t Server::user_limit() const {
  return userboundary(properties_.fields.User_Limit, state_.max_users);
}

int16_t Server::poll_end() const {
  // A client can log in on a slot at or above the limit while connections below it still
  // wait for their password; the poll reaches it too.
  int16_t end = user_limit();
  for (int k = end; k < kClientSlots; ++k)
    if (logged_in(k)) end = static_cast<int16_t>(k + 1);
  return end;
}

bool Server::logged_in(int i) const {
  return state_.client_slots[i].active && !state_.client_slots[i].awaiting_password;
}

void Server::logged_out(int i) {
  --state_.logged_in_count;
  events_.client_logged_out(remote_address_[i], state_.logged_in_count);
}

void Server::all_logged_out() {
  for (int i = 0; i < kClientSlots && state_.logged_in_count > 0; ++i)
    if (logged_in(i)) logged_out(i);
  state_.logged_in_count = 0;
}

void Server::release_lost_slot(int i) {
  if (logged_in(i)) logged_out(i);
  state_.client_slots[i].active = false;
  state_.client_slots[i].awaiting_password = true;
  state_.last_released_slot = static_cast<int16_t>(i);
}

void Server::close_client_socket(int i) {
  closing_[i] = true;
  winsocks_[i]->abort();
  closing_[i] = false;
}

bool Server::try_send(int i, const std::string& text) {
  QTcpSocket& socket = *winsocks_[i];
  if (socket.state() != QAbstractSocket::ConnectedState) return false;
  // Straight into the system's buffer when nothing of an earlier reply waits in the socket's
  // own: one call, where the socket would first arm and then disarm its write notifier.
  std::size_t done = 0;
  const qintptr fd = socket.socketDescriptor();
  if (fd >= 0 && socket.bytesToWrite() == 0) {
    while (done < text.size()) {
      const ssize_t n = ::send(static_cast<int>(fd), text.data() + done, text.size() - done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // full, or failing: the socket takes the rest and finds out
      done += static_cast<std::size_t>(n);
    }
    if (done == text.size()) return true;
  }
  const auto size = static_cast<qint64>(text.size() - done);
  if (socket.write(text.data() + done, size) != size) return false;
  socket.flush();
  return true;
}

bool Server::try_read(int i, std::string& text) {
  QTcpSocket& socket = *winsocks_[i];
  if (socket.state() != QAbstractSocket::ConnectedState || !socket.isReadable()) return false;
  const QByteArray bytes = socket.readAll();
  text.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return true;
}

void Server::append_received(int i, const std::string& text) {
  std::string& buffer = state_.client_slots[i].rx_buffer;
  if (buffer.size() + text.size() <= kMaxReceiveText) {
    buffer += text;
    return;
  }
  // The slot already holds work the poll has not reached: the client outpaces the server,
  // and this reception is dropped rather than let the buffer grow.
  if (holds_framed_request(buffer)) return;
  buffer += text;
  // Text this long without a complete request can never be cut into one.
  if (!holds_framed_request(buffer)) buffer.clear();
}

void Server::check_slot_index(int32_t index, const char* member) const {
  if (index < 0 || index >= kClientSlots) {
    throw ControlError(std::string(member) + ": client number " + std::to_string(index) +
                       " is out of range");
  }
}

}  // namespace tessivo

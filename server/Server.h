// The control's TCP server: the listening socket and ten client slots with the password login,
// the slot poll that each tick of Timer1 runs, and the request interpreter with its replies
// and sensor log. Everything runs on the control's thread.
#pragma once

#include <QTcpServer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/ControlEvents.h"
#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "server/LoginLimiter.h"

class QSocketNotifier;
class QTcpSocket;
class QTimer;

namespace tessivo {

class ChannelOperations;

// Received text a slot keeps without a complete request in it; the original parser's 16-bit
// positions cannot reach beyond this.
inline constexpr std::size_t kMaxReceiveText = 32767;
// Upper bound of the index of TCP_Port_Value.
inline constexpr int16_t kPortValueEntries = 21;
inline constexpr int32_t kMainTimerIntervalMs = 50;
inline constexpr int32_t kTimer2IntervalMs = 1000;
inline constexpr const char* kSensorLogName = "sensor_maestro_host.dat";

// The listening socket. Each incoming descriptor is the request identifier: it is handed to
// [on_connection_request], which either accepts it on a client socket or closes it.
//
// Once listening, it takes the connections itself rather than through QTcpServer: Qt keeps
// the first error of its socket engine, so after one passing error it takes running out of
// descriptors for a passing one too and tries again at once, over and over, and after a
// first shortage it stops taking connections for good. Out of descriptors, the connection
// waiting is taken on a spare descriptor held for it and closed, so that the queue moves on
// ([on_out_of_descriptors] is told each time), and the next is taken as soon as descriptors
// are free.
class WinsockListener : public QTcpServer {
 public:
  WinsockListener();
  ~WinsockListener() override;
  std::function<void(qintptr)> on_connection_request;
  std::function<void()> on_out_of_descriptors;

  // After listen(): from now on the connections are taken here.
  void take_connections();
  // Before close().
  void stop_taking();

 protected:
  void incomingConnection(qintptr handle) override;

 private:
  void take_waiting();
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> retry_;
  int spare_fd_ = -1;
};

class Server {
 public:
  // The server keeps the sensor log of [channels]' readings.
  Server(ControlState& state, ControlProperties& properties, ChannelOperations& channels,
         ControlEvents& events);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The clock the sensor log reads; the system's local time by default.
  void set_clock(const Clock& clock) { clock_ = &clock; }

  // Host members. Errors of the socket layer and bad indexes throw ControlError.
  void TCP_Listen() { start_server(); }
  void TCP_Close() { stop_server(); }
  void TCP_Disconnect() { disconnect_server(); }
  void start_server();
  void stop_server();
  void disconnect_server();
  std::string IsListening() const;
  std::string TCP_RemoteHost(int32_t usernum) const;
  int16_t TCP_Active_Connections() const { return state_.logged_in_count; }
  int32_t TCP_Port_Value(int16_t idx1) const;
  void disconnect_user(int16_t index1, const std::string& msg1);
  static int16_t userboundary(int16_t val1, int16_t limitit);
  int16_t find_free_connect();
  void init_free_connect();
  void winssend1(int16_t indx1, const std::string& tmpdataws1);
  // The waiting text of slot [indx1]; empty when the read fails twice.
  std::string winsget1(int16_t indx1);

  // One tick of Timer1: the slot poll (compatible timing).
  void Timer1_Timer();
  // Fast timing: serves the requests waiting in the slots, one per slot per round, until no
  // slot holds a complete request. Runs from the event loop as soon as text arrives.
  void serve_arrivals();
  // Switches between the poll and serving on arrival after ControlState::timing changed.
  void timing_changed();

  // True when a logged-in client's text, read or not yet read, holds a stop request.
  bool stop_request_waiting();
  // Timer2's tick: closes the socket of last_released_slot.
  void Timer2_Timer();

  void maestro_message_parser(int16_t idx);
  void maestro_listener_interpreter(int16_t xlistn1, int32_t data_ln, int16_t data_typ1,
                                    int16_t idx, const std::string& data_str1);
  void maestro_send_data_listener(int16_t idx1, int32_t data1a, int16_t data_typ2, int16_t idx);
  void maestro_send_listener_settings(int16_t idx);
  void maestro_store_sensors_host(int16_t idx3, int32_t data3);

  // A password tried from [source] (an address): accepted when it matches the stored password
  // (upper case, compared in constant time) and the source is not refused for its failed logins. A failure counts
  // against the source; the one that starts a refusal raises a Disconnevent saying so. Every
  // login of the control, over this server or another front-end, goes through here.
  enum class LoginCheck { Accepted, Refused };
  LoginCheck check_login(const std::string& tried, const std::string& source);
  // A failed login of [source] that another front-end saw without a password being tried (a
  // connection that waited out its login deadline, or gave way before its login): counted as
  // a wrong password is.
  void count_login_failure(const std::string& source);
  // Whether logins (and connections) from [source] are refused now.
  bool login_refused(const std::string& source);
  // A connection that has not sent its password within [ms] is closed (0: never).
  void set_login_deadline_ms(int32_t ms) { login_deadline_ms_ = ms; }
  int32_t login_deadline_ms() const { return login_deadline_ms_; }
  LoginLimiter& login_limiter() { return limiter_; }

  // Connections before their login that one source (an address, an IPv6 /64) may hold while
  // a connection from elsewhere needs a slot: beyond it, its connections give way.
  static constexpr int kUnservedPerSource = 2;

  // The socket events, public so that the control (and tests) can drive them.
  void on_connection_request(qintptr request_id);
  // The listener had no descriptor for a waiting connection (and closed it): told once per
  // stretch, which ends with the next connection taken.
  void on_out_of_descriptors();
  void on_data_arrival(int16_t i);
  void on_peer_close(int16_t i);
  void on_login_deadline(int16_t i);

  // The port the listener is bound to (useful when TCP_Port is 0), 0 when not listening.
  uint16_t listening_port() const;

  WinsockListener& listener() { return *listener_; }
  QTcpSocket& Winsocks(int i) { return *winsocks_.at(i); }
  QTimer& Timer1() { return *timer1_; }
  QTimer& Timer2() { return *timer2_; }

 private:
  // Answers a wrong password: the event, then the close a little later without holding up
  // the control's thread.
  void refuse_login(int16_t i);
  // Counts a failed login of [source] and tells of the refusal it starts.
  void count_failure(const std::string& source, LoginLimiter::Failure kind);
  // The slot a connection from [source] takes: a free one, or one that an unserved connection
  // of a source over kUnservedPerSource gives up; -1 when there is none.
  int16_t slot_for(const std::string& source);
  // Connections of [key]'s source that have not logged in.
  int unserved_of(const std::string& key) const;
  // Cuts one request from slot [k]'s text and carries it out.
  void serve_one_request(int16_t k);
  // Whether a slot holds a logged-in client's complete request.
  bool has_request(int16_t k) const;
  // One round of the serving on arrival: each slot that holds a request when it starts gets
  // one served, in turn from the cursor. Reads of one device that come next to each other go
  // out in one exchange. True when it served any.
  bool serve_round();
  bool logged_in(int i) const;
  // User_Limit where it is used: 1..10, whatever value was stored.
  int16_t user_limit() const;
  // The slot the poll's cursor wraps at: the limit, or past the highest logged-in slot.
  int16_t poll_end() const;
  void release_lost_slot(int i);
  // Slot [i]'s client, logged in until now, is not any more.
  void logged_out(int i);
  // Every logged-in client is told gone, and none counts any more.
  void all_logged_out();
  void close_client_socket(int i);
  bool try_send(int i, const std::string& text);
  bool try_read(int i, std::string& text);
  void append_received(int i, const std::string& text);
  void check_slot_index(int32_t index, const char* member) const;

  ControlState& state_;
  ControlProperties& properties_;
  ChannelOperations& channels_;
  ControlEvents& events_;
  const Clock* clock_;

  std::unique_ptr<WinsockListener> listener_;
  std::array<std::unique_ptr<QTcpSocket>, kClientSlots> winsocks_;
  // Remote address of each slot's connection, kept at acceptance: Qt forgets it at the close.
  std::array<std::string, kClientSlots> remote_address_;
  // Set while the server closes a socket itself, so that the close is not taken for the peer's.
  std::array<bool, kClientSlots> closing_{};
  // Counts the connections accepted on each slot, so that a handler that let events run can
  // tell whether its slot still holds the same connection.
  std::array<uint32_t, kClientSlots> connection_serial_{};
  std::unique_ptr<QTimer> timer1_;
  std::unique_ptr<QTimer> timer2_;
  // Fast timing: a zero-interval shot that runs serve_arrivals from the event loop.
  std::unique_ptr<QTimer> serve_timer_;
  bool serving_ = false;
  LoginLimiter limiter_;
  int32_t login_deadline_ms_ = 10000;
  std::array<std::unique_ptr<QTimer>, kClientSlots> login_deadline_;
  int16_t serve_cursor_ = 0;  // the slot the next round starts at
  // The source (LoginLimiter::source_key) of each slot's connection.
  std::array<std::string, kClientSlots> source_key_;
  bool out_of_descriptors_ = false;  // told, and not yet over
};

}  // namespace tessivo

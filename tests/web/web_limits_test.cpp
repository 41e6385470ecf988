// What an unfriendly client can make the web server hold, over real sockets on loopback: each
// attack of the table runs against a server in this process, and what it holds is measured as
// the growth of this process's resident memory (VmRSS) and, where it matters, as the time a
// legitimate client needs to log in meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QFile>
#include <QRegularExpression>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <vector>

#include "WebHarness.h"
#include "api/JsonRpc.h"
#include "support/DescriptorsUsedUp.h"
#include "support/Sanitizers.h"

namespace tessivo::web::testing {
namespace {

namespace rpc = api::rpc;

constexpr qint64 kMiB = 1024 * 1024;

// This process's resident memory, in bytes.
qint64 resident_bytes() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
  return 0;
}

// A plain TCP connection to the server, from [source] on loopback (127.0.0.x).
std::unique_ptr<QTcpSocket> connect_from(quint16 port, const QString& source = "127.0.0.1") {
  auto socket = std::make_unique<QTcpSocket>();
  socket->bind(QHostAddress(source), 0);
  bool connected = false;
  QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(),
                   [&connected] { connected = true; });
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  // A connection the server closes at once may be gone by the next look.
  if (!pump_until([&] { return connected; })) return nullptr;
  QObject::disconnect(socket.get(), &QTcpSocket::connected, nullptr, nullptr);
  return socket;
}

struct Flood {
  QByteArray answer;  // what the server answered, up to its close
  qint64 sent = 0;    // bytes handed to the system before the answer came
  qint64 grown = 0;   // growth of resident memory meanwhile
};

// Sends [start], then [filler] over and over (never more than 256 KiB waiting here), until
// the server answers or closes or [budget] bytes are out.
Flood flood(quint16 port, const QByteArray& start, const QByteArray& filler, qint64 budget) {
  Flood f;
  const qint64 before = resident_bytes();
  auto socket = connect_from(port);
  if (!socket) return f;
  QByteArray chunk;
  while (chunk.size() < 64 * 1024) chunk += filler;
  socket->write(start);
  f.sent = start.size();
  pump_until(
      [&] {
        f.answer += socket->readAll();
        if (!f.answer.isEmpty() || socket->state() != QAbstractSocket::ConnectedState) return true;
        while (socket->bytesToWrite() < 256 * 1024 && f.sent < budget) {
          socket->write(chunk);
          f.sent += chunk.size();
        }
        return false;
      },
      20000);
  pump_until([&] {
    f.answer += socket->readAll();
    return f.answer.contains("\r\n\r\n") || socket->state() != QAbstractSocket::ConnectedState;
  });
  f.answer += socket->readAll();
  f.grown = resident_bytes() - before;
  return f;
}

WebOptions quick_limits() {
  WebOptions o;
  o.http.head_deadline_ms = 400;
  o.http.idle_deadline_ms = 400;
  return o;
}

// --- the HTTP side ---------------------------------------------------------------------------

TEST(WebLimitsTest, RequestHeadsAndBodiesAreCutOffEarly) {
  WebHarness h(false, quick_limits());
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  const quint16 port = h.server().port();
  const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
  struct Attack {
    const char* name;
    QByteArray start, filler;
    QByteArray status;
  };
  // Red-team figures: a 500 MiB head took the host to 1.02 GB, 300 MiB of small header lines
  // to 620 MB, a 500 MiB POST body to 1.48 GB.
  const std::vector<Attack> attacks = {
      {"one endless header line", "GET / HTTP/1.1\r\n" + host + "X-Long: ", "a", "431"},
      {"endless small header lines", "GET / HTTP/1.1\r\n" + host, "X-A: b\r\n", "431"},
      {"an endless request line", "GET /", "a", "431"},
      {"a 500 MiB body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 524288000\r\n\r\n",
       "a", "413"},
      {"a chunked body", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       "10000\r\n", "413"},
      {"a body on a GET", "GET / HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n", "a",
       "413"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    const Flood f = flood(port, a.start, a.filler, 500 * kMiB);
    EXPECT_TRUE(f.answer.startsWith("HTTP/1.1 " + a.status)) << f.answer.left(200).toStdString();
    EXPECT_LT(f.sent, 64 * kMiB);  // refused long before the budget was out
    if (!tessivo::testing::kSanitized) {
      EXPECT_LT(f.grown, 16 * kMiB) << f.grown;
    }
    std::printf("[ figure ] %s: %s after %lld KiB sent, resident memory +%lld KiB\n", a.name,
                f.answer.left(12).constData(), static_cast<long long>(f.sent / 1024),
                static_cast<long long>(f.grown / 1024));
  }
  // A head just under the limit is served, and the server goes on.
  const QByteArray fits = "GET / HTTP/1.1\r\n" + host + "X-Pad: " + QByteArray(15000, 'a') +
                          "\r\n\r\n";
  EXPECT_TRUE(http_exchange(port, fits).startsWith("HTTP/1.1 200"));
  // A head of exactly the limit, its blank line included, is served; one byte more is not.
  const auto head_of = [&](int size) {
    const QByteArray start = "GET / HTTP/1.1\r\n" + host + "X-Pad: ";
    return start + QByteArray(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const int limit = HttpLimits{}.max_head_bytes;
  ASSERT_EQ(head_of(limit).size(), limit);
  EXPECT_TRUE(http_exchange(port, head_of(limit)).startsWith("HTTP/1.1 200"));
  EXPECT_TRUE(http_exchange(port, head_of(limit + 1)).startsWith("HTTP/1.1 431"));
  EXPECT_TRUE(http_exchange(port, "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n")
                  .startsWith("HTTP/1.1 405"));
}

TEST(WebLimitsTest, SlowHeadsAndIdleConnectionsAreClosedAtTheirDeadlines) {
  WebHarness h(false, quick_limits());
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  const quint16 port = h.server().port();
  const QByteArray get =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
  struct Case {
    const char* name;
    QByteArray sent;  // and then nothing
    QByteArray status;  // of the last answer before the close; empty: closed without one
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: 127", "HTTP/1.1 408"},
      {"a request, then nothing", get, "HTTP/1.1 200"},
      {"a request, then half of another", get + "GET / HT", "HTTP/1.1 408"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect_from(port);
    ASSERT_TRUE(socket);
    socket->write(c.sent);
    QByteArray answer;
    EXPECT_TRUE(pump_until(
        [&] {
          answer += socket->readAll();
          return socket->state() == QAbstractSocket::UnconnectedState;
        },
        10000));
    answer += socket->readAll();
    const qsizetype last = answer.lastIndexOf("HTTP/1.1 ");
    EXPECT_EQ(last < 0 ? QByteArray() : answer.mid(last, 12), c.status)
        << answer.left(300).toStdString();
  }
}

TEST(WebLimitsTest, HttpConnectionsAreCappedInAllAndPerAddress) {
  WebOptions o;
  o.http.max_connections = 6;
  o.http.max_per_address = 3;
  WebHarness h(false, o);
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  const quint16 port = h.server().port();
  std::vector<std::unique_ptr<QTcpSocket>> held;
  auto first_answer = [](QTcpSocket& s) {
    QByteArray a;
    pump_until([&] {
      a += s.readAll();
      return a.contains("\r\n\r\n") || s.state() == QAbstractSocket::UnconnectedState;
    });
    return a + s.readAll();
  };
  auto open_and_wait = [&](const QString& source) { return connect_from(port, source); };
  const QByteArray get =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    held.push_back(open_and_wait("127.0.0.2"));
    ASSERT_TRUE(held.back());
    held.back()->write(get);
    EXPECT_TRUE(first_answer(*held.back()).startsWith("HTTP/1.1 200"));
  }
  auto over = open_and_wait("127.0.0.2");
  ASSERT_TRUE(over);
  EXPECT_TRUE(first_answer(*over).startsWith("HTTP/1.1 429"));
  for (int i = 0; i < 3; ++i) {
    held.push_back(open_and_wait(QStringLiteral("127.0.0.%1").arg(3 + i)));
    ASSERT_TRUE(held.back());
    held.back()->write(get);
    EXPECT_TRUE(first_answer(*held.back()).startsWith("HTTP/1.1 200"));
  }
  auto beyond = open_and_wait("127.0.0.9");
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(first_answer(*beyond).startsWith("HTTP/1.1 503"));
  // Once some go, others come in again.
  held.clear();
  EXPECT_TRUE(pump_until([&] {
    return http_exchange(port, get, 1000).startsWith("HTTP/1.1 200");
  }));
}


// --- WebSocket slots ---------------------------------------------------------------------

// A raw WebSocket upgrade from [source], held open: the status line the server answered.
struct Held {
  std::unique_ptr<QTcpSocket> socket;
  QByteArray status;
};
Held upgrade_from(quint16 port, const QString& source) {
  Held held;
  held.socket = connect_from(port, source);
  if (!held.socket) return held;
  held.socket->write("GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
  QByteArray answer;
  pump_until([&] {
    answer += held.socket->readAll();
    return answer.contains("\r\n") ||
           held.socket->state() != QAbstractSocket::ConnectedState;
  });
  held.status = answer.left(12);
  return held;
}

TEST(WebLimitsTest, OutOfDescriptorsTheServerSaysSoOnceAndTakesTheWaitingConnectionsAfter) {
  if (tessivo::testing::kSanitized) GTEST_SKIP() << tessivo::testing::kNeedsDescriptorsOfItsOwn;
  WebHarness h;
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  const auto port = static_cast<quint16>(QUrl(h.panel_url()).port());
  const QString told = QStringLiteral(
      "Web connections wait: no file descriptor free; they are taken once some are free again");
  // Made before the descriptors run out; connecting takes none here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  {
    tessivo::testing::DescriptorsUsedUp exhausted;
    ASSERT_TRUE(exhausted.used_up());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const QByteArray request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.constData(), request.size(), MSG_NOSIGNAL), request.size());
    // Kept used up: what the event loop frees meanwhile is taken at once.
    const auto still_used_up = [&](const std::function<bool()>& done) {
      return pump_until([&] {
        exhausted.top_up();
        return done();
      });
    };
    ASSERT_TRUE(still_used_up([&] { return h.log().contains(told); }));
    // The server looks again meanwhile, takes nothing and says nothing more.
    QElapsedTimer looking;
    looking.start();
    still_used_up([&] { return looking.elapsed() > 400; });
    EXPECT_FALSE(h.log().contains("Web connections taken again"));
  }
  // Descriptors free again: the connection that waited in the queue is taken and answered.
  QByteArray answer;
  EXPECT_TRUE(pump_until([&] {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) answer.append(buffer, n);
    return answer.contains("\r\n\r\n") || n == 0;
  }));
  ::close(fd);
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(200).constData();
  EXPECT_EQ(h.log().count(told), 1) << h.log().join(" / ").toStdString();
  EXPECT_TRUE(h.log().contains("Web connections taken again"));
  EXPECT_TRUE(h.client());
}

// The caps on connections without a login, exactly: an address may hold its share and not one
// more, and a newcomer beyond the cap in all pushes out the one that has waited longest.
TEST(WebLimitsTest, TheCapsOnConnectionsWithoutALoginHoldExactly) {
  WebHarness h;
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  LoginPolicy policy = h.core().loginPolicy();
  policy.deadline_ms = 0;  // only the caps close anything here
  h.core().setLoginPolicy(policy);
  const quint16 port = h.server().port();
  const WebOptions defaults;
  std::vector<Held> held;
  for (int k = 0; k < defaults.max_unauthenticated_per_address; ++k) {
    held.push_back(upgrade_from(port, "127.0.0.20"));
    EXPECT_TRUE(held.back().status.startsWith("HTTP/1.1 101")) << k;
  }
  EXPECT_TRUE(upgrade_from(port, "127.0.0.20").status.startsWith("HTTP/1.1 429"));
  for (int a = 1; static_cast<int>(held.size()) < defaults.max_unauthenticated; ++a) {
    held.push_back(upgrade_from(port, QStringLiteral("127.0.0.%1").arg(20 + a)));
    EXPECT_TRUE(held.back().status.startsWith("HTTP/1.1 101")) << a;
  }
  for (const Held& c : held) EXPECT_EQ(c.socket->state(), QAbstractSocket::ConnectedState);
  Held newcomer = upgrade_from(port, "127.0.0.30");
  EXPECT_TRUE(newcomer.status.startsWith("HTTP/1.1 101"));
  EXPECT_TRUE(
      pump_until([&] { return held[0].socket->state() != QAbstractSocket::ConnectedState; }));
  for (std::size_t k = 1; k < held.size(); ++k)
    EXPECT_EQ(held[k].socket->state(), QAbstractSocket::ConnectedState) << k;
}

TEST(WebLimitsTest, ConnectionsWithoutALoginCannotKeepAPanelOut) {
  WebHarness h;
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  LoginPolicy policy = h.core().loginPolicy();
  policy.deadline_ms = 300;
  policy.max_failures = 3;
  h.core().setLoginPolicy(policy);
  const quint16 port = h.server().port();

  // Panels logged in before the attack are never pushed out by it.
  std::vector<std::unique_ptr<RpcClient>> panels;
  for (int i = 0; i < 4; ++i) {
    panels.push_back(h.client());
    ASSERT_TRUE(panels.back());
  }
  // Red-team figure: 8 connections without a login, reopened, kept every panel out. Here
  // four addresses open two each, over and over, while a panel logs in.
  std::vector<Held> attack;
  int upgraded = 0;
  int refused = 0;
  for (int round = 0; round < 3; ++round) {
    for (int a = 0; a < 4; ++a) {
      for (int k = 0; k < 3; ++k) {  // one more than the address may hold
        Held held = upgrade_from(port, QStringLiteral("127.0.0.%1").arg(10 + a));
        upgraded += held.status.startsWith("HTTP/1.1 101") ? 1 : 0;
        refused += held.status.startsWith("HTTP/1.1 429") ? 1 : 0;
        attack.push_back(std::move(held));
      }
    }
    QElapsedTimer took;
    took.start();
    auto panel = h.client();
    EXPECT_TRUE(panel) << "round " << round;
    std::printf("[ figure ] a panel logged in after %lld ms while attacked (round %d)\n",
                static_cast<long long>(took.elapsed()), round);
  }
  EXPECT_GT(upgraded, 0);
  EXPECT_GT(refused, 0);  // the third from an address, at once
  for (auto& p : panels) {
    EXPECT_TRUE(p->connected());
    EXPECT_TRUE(p->call("host.info").contains("result"));
  }
  // Each connection that waited out the login deadline counted as a failed login: the
  // attacking addresses are now refused before any upgrade.
  EXPECT_TRUE(pump_until([&] {
    for (const Held& held : attack)
      if (held.socket && held.socket->state() == QAbstractSocket::ConnectedState) return false;
    return true;
  }));
  EXPECT_TRUE(pump_until([&] {
    Held held = upgrade_from(port, "127.0.0.10");
    if (held.status.startsWith("HTTP/1.1 429")) return true;
    attack.push_back(std::move(held));  // held open until the server closes it
    return false;
  }));
  EXPECT_FALSE(h.log().filter("Web login timed out from 127.0.0.1").isEmpty());
  EXPECT_FALSE(h.log().filter("are refused for now").isEmpty()) << h.log().filter(QRegularExpression("timed out|efused")).join(" / ").right(1500).toStdString();
  // The legitimate address is not.
  EXPECT_TRUE(h.client());
}

// --- queues --------------------------------------------------------------------------------

int error_code(const QJsonObject& answer) {
  return answer.value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt();
}

TEST(WebLimitsTest, CallsWaitingForARunningScriptAreBounded) {
  WebHarness h;
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  h.write_script("loop.ext", "N 200;\r\n:top;\r\nM 0 1000;\r\nD 20;\r\nG top;\r\nE");
  auto runner = h.client();
  auto attacker = h.client();
  ASSERT_TRUE(runner && attacker);
  // Red-team figure: 200 script.save calls of 500 000 characters waiting for a run took the
  // host from 20 to 119 MB.
  const QString text(500000, QLatin1Char('x'));
  const int kCalls = 200;
  std::vector<int> ids;
  int stop = 0;
  const qint64 before = resident_bytes();
  qint64 peak = before;
  attacker->on_message = [&](const QJsonObject& m) {
    if (m.value("method") != "script.line") return;
    peak = std::max(peak, resident_bytes());
    while (static_cast<int>(ids.size()) < kCalls && attacker->socket().bytesToWrite() < kMiB)
      ids.push_back(attacker->send_call(
          "script.save", {{"name", "big.ext"}, {"text", text}, {"wait", true}}));
    int refused = 0;
    for (int id : ids) refused += attacker->answered(id) ? 1 : 0;
    if (stop == 0 && static_cast<int>(ids.size()) == kCalls && refused >= kCalls - 32)
      stop = attacker->send_call("script.stop");
  };
  runner->call("script.run", {{"name", "loop.ext"}}, 20000);
  ASSERT_NE(stop, 0);
  int too_many = 0;
  int saved = 0;
  for (int id : ids) {
    const QJsonObject a = attacker->answer(id, 20000);
    too_many += error_code(a) == rpc::kTooManyWaiting ? 1 : 0;
    saved += a.contains("result") ? 1 : 0;
  }
  EXPECT_EQ(too_many + saved, kCalls);
  EXPECT_GT(too_many, kCalls / 2);
  EXPECT_GT(saved, 0);
  // Under the sanitizers every allocation is padded and freed memory is held back for a while,
  // so the figure holds in the plain build only.
  if (!tessivo::testing::kSanitized) {
    EXPECT_LT(peak - before, 48 * kMiB);
  }
  std::printf("[ figure ] %d of %d script.save calls waited, %d refused; resident memory +%lld KiB "
              "at most\n",
              saved, kCalls, too_many, static_cast<long long>((peak - before) / 1024));
}

// A connection may have exactly its number of calls waiting: the next is refused at once, and
// those that waited run after the script.
TEST(WebLimitsTest, ExactlyTheCallsAllowedWaitAndTheNextIsRefused) {
  WebOptions o;
  o.max_waiting_calls = 3;
  WebHarness h(false, o);
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  h.write_script("loop.ext", "N 200;\r\n:top;\r\nM 0 1000;\r\nD 20;\r\nG top;\r\nE");
  auto runner = h.client();
  auto waiter = h.client();
  ASSERT_TRUE(runner && waiter);
  std::vector<int> ids;
  int stop = 0;
  waiter->on_message = [&](const QJsonObject& m) {
    if (m.value("method") != "script.line") return;
    if (ids.empty())
      for (int k = 0; k < 4; ++k)
        ids.push_back(waiter->send_call("channel.move",
                                        {{"channel", 3}, {"us", 1400 + 10 * k}, {"wait", true}}));
    if (stop == 0 && waiter->answered(ids.back())) stop = waiter->send_call("script.stop");
  };
  const QJsonObject ran = runner->call("script.run", {{"name", "loop.ext"}}, 20000);
  EXPECT_EQ(ran.value("result").toObject().value("outcome"), "stopped");
  ASSERT_EQ(ids.size(), 4u);
  for (int k = 0; k < 3; ++k) {
    const QJsonObject a = waiter->answer(ids[k]);
    EXPECT_EQ(a.value("result").toObject().value("us"), 1400 + 10 * k) << k;
  }
  EXPECT_EQ(error_code(waiter->answer(ids[3])), rpc::kTooManyWaiting);
}

// A client frame (masked) of text [payload].
QByteArray text_frame(const QByteArray& payload) {
  QByteArray frame;
  frame.append(static_cast<char>(0x81));
  frame.append(static_cast<char>(0x80 | payload.size()));  // short messages only
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (qsizetype i = 0; i < payload.size(); ++i) frame.append(payload[i] ^ mask[i % 4]);
  return frame;
}

TEST(WebLimitsTest, AClientThatReadsNoAnswersIsClosedAndItsAnswersGoWithIt) {
  WebOptions o;
  o.unsent_grace_ms = 300;
  // Every call is taken and answered, as when a client sends them a few at a time.
  o.max_waiting_calls = 100000;
  o.max_unsent_bytes = 512 * 1024;
  WebHarness h(false, o);
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  const quint16 port = h.server().port();
  const qint64 before = resident_bytes();
  Held held = upgrade_from(port, "127.0.0.1");
  ASSERT_TRUE(held.status.startsWith("HTTP/1.1 101"));
  // From here this client reads nothing more.
  held.socket->setReadBufferSize(1);
  QByteArray calls = text_frame(R"({"jsonrpc":"2.0","id":1,"method":"login","params":{"password":")" +
                                QByteArray(kPassword) + "\"}}");
  // Red-team figure: 20 000 answers never read took the host from 59.6 to 131.9 MB, and it
  // was not given back after the close.
  for (int i = 0; i < 20000; ++i)
    calls += text_frame(R"({"jsonrpc":"2.0","id":2,"method":"host.info"})");
  held.socket->write(calls);
  qint64 peak = before;
  EXPECT_TRUE(pump_until(
      [&] {
        peak = std::max(peak, resident_bytes());
        return !h.log().filter("its answers are not read").isEmpty();
      },
      20000));
  held.socket->setReadBufferSize(0);  // reading again, it sees the close
  EXPECT_TRUE(pump_until([&] {
    held.socket->readAll();
    return held.socket->state() == QAbstractSocket::UnconnectedState;
  }));
  // Under the sanitizers every allocation is padded and freed memory is held back for a while,
  // so the figure holds in the plain build only.
  if (!tessivo::testing::kSanitized) {
    EXPECT_LT(peak - before, 48 * kMiB);
  }
  std::printf("[ figure ] 20 000 answers not read: closed, resident memory +%lld KiB at most, "
              "+%lld KiB after\n",
              static_cast<long long>((peak - before) / 1024),
              static_cast<long long>((resident_bytes() - before) / 1024));
  // The host goes on.
  auto next = h.client();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->call("host.info").contains("result"));
}

// --- TLS -----------------------------------------------------------------------------------

TEST(WebLimitsTest, ATlsKeyThatDoesNotFitOrThatOthersCanReadDoesNotStart) {
  WebHarness h(true);
  if (!h.ok() && h.failure().contains("openssl")) GTEST_SKIP() << h.failure().toStdString();
  ASSERT_TRUE(h.ok()) << h.failure().toStdString();
  const QDir dir(h.folder());
  const QString cert = dir.filePath("cert.pem");
  const QString key = dir.filePath("key.pem");
  const QString other = dir.filePath("other.pem");
  QProcess make;
  make.start(QStandardPaths::findExecutable("openssl"),
             {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", other});
  ASSERT_TRUE(make.waitForFinished(60000) && make.exitCode() == 0);
  QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner);
  const QString open_key = dir.filePath("open.pem");
  ASSERT_TRUE(QFile::copy(key, open_key));
  QFile::setPermissions(open_key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                      QFile::ReadOther);
  const QString link = dir.filePath("link.pem");
  ASSERT_TRUE(QFile::link(key, link));
  struct Case {
    QString key;
    const char* why;  // empty: it starts
  };
  const std::vector<Case> cases = {
      {key, ""},
      {other, "does not belong to the certificate"},
      {open_key, "can be read or written by others; make it private with: chmod 600"},
      {link, "is a symbolic link"},
      {dir.filePath("missing.pem"), "cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.toStdString());
    WebOptions options;
    options.port = 0;
    options.certificate_file = cert;
    options.key_file = c.key;
    WebServer server(h.core(), options);
    std::string error;
    try {
      server.start();
    } catch (const WebError& e) {
      error = e.what();
    }
    if (std::string(c.why).empty())
      EXPECT_TRUE(error.empty()) << error;
    else
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tessivo::web::testing

// The web panel's session tokens (a login that survives a reload) and the system's JavaScript
// libraries the server serves beside the panel.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include "WebHarness.h"
#include "api/JsonRpc.h"
#include "support/RpcAnswers.h"
#include "web/SessionTokens.h"

namespace tessivo::web::testing {
namespace {

namespace rpc = api::rpc;

using tessivo::testing::error_code;
using tessivo::testing::result_of;

// --- the tokens themselves -----------------------------------------------------------------

TEST(SessionTokensTest, ATokenLogsInUntilItExpiresOrIsRevoked) {
  qint64 now = 1'000'000;
  SessionTokens tokens(60'000, 3, [&now] { return now; });
  const QString a = tokens.issue();
  const QString b = tokens.issue();
  EXPECT_EQ(a.size(), SessionTokens::kTokenChars);
  EXPECT_NE(a, b);
  EXPECT_TRUE(tokens.valid(a));
  EXPECT_TRUE(tokens.valid(b));

  // Near misses of a good token, and things that are no token at all.
  QString changed = a;
  changed[5] = changed[5] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  for (const QString& bad : {QString(), QString(""), a.left(42), a + QLatin1Char('A'), changed,
                             a.toUpper() == a ? a.toLower() : a.toUpper(),
                             QString(43, QLatin1Char('A')), QString(43, QChar(0x00e9))})
    EXPECT_FALSE(tokens.valid(bad)) << bad.toStdString();

  EXPECT_TRUE(tokens.revoke(a));
  EXPECT_FALSE(tokens.valid(a));
  EXPECT_FALSE(tokens.revoke(a));
  EXPECT_TRUE(tokens.valid(b));

  now += 59'999;
  EXPECT_TRUE(tokens.valid(b));
  now += 1;
  EXPECT_FALSE(tokens.valid(b));
  EXPECT_EQ(tokens.count(), 0);
}

TEST(SessionTokensTest, BeyondItsCapacityTheTokenThatExpiresFirstGoes) {
  qint64 now = 0;
  SessionTokens tokens(1000, 2, [&now] { return now; });
  const QString first = tokens.issue();
  now = 10;
  const QString second = tokens.issue();
  const QString third = tokens.issue();
  EXPECT_FALSE(tokens.valid(first));
  EXPECT_TRUE(tokens.valid(second));
  EXPECT_TRUE(tokens.valid(third));
  EXPECT_EQ(tokens.count(), 2);
  // Many tokens, none alike.
  QSet<QString> seen;
  for (int i = 0; i < 200; ++i) seen.insert(tokens.issue());
  EXPECT_EQ(seen.size(), 200);
}

// --- over the WebSocket --------------------------------------------------------------------

class WebSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<WebHarness>();
    ASSERT_TRUE(h_->ok()) << h_->failure().toStdString();
  }
  // A connection logged in with the password that asked for a token; the token.
  QString token_login(std::unique_ptr<RpcClient>& c) {
    c = h_->client(false);
    if (!c) return {};
    const QJsonObject r = result_of(c->call("login", {{"password", kPassword}, {"session", true}}));
    EXPECT_TRUE(r.value("logged_in").toBool());
    EXPECT_EQ(r.value("expires_in_s").toInt(), SessionTokens::kDefaultLifetimeMs / 1000);
    return r.value("token").toString();
  }
  std::unique_ptr<WebHarness> h_;
};

TEST_F(WebSessionTest, ATokenLogsInInsteadOfThePasswordUntilTheLogOutRevokesIt) {
  // A login without "session" gets no token.
  auto plain = h_->client(false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(result_of(plain->call("login", {{"password", kPassword}})).contains("token"));

  std::unique_ptr<RpcClient> first;
  const QString token = token_login(first);
  ASSERT_EQ(token.size(), SessionTokens::kTokenChars);

  // A second connection (a reload of the page) logs in with the token alone.
  auto reload = h_->client(false);
  ASSERT_TRUE(reload);
  const QJsonObject again = result_of(reload->call("login", {{"token", token}}));
  EXPECT_TRUE(again.value("logged_in").toBool());
  EXPECT_FALSE(again.contains("token"));
  EXPECT_TRUE(result_of(reload->call("host.info")).contains("version"));

  // The log-out revokes it and closes the connection; the first one stays logged in.
  const QJsonObject out = result_of(reload->call("logout"));
  EXPECT_TRUE(out.value("logged_out").toBool());
  EXPECT_TRUE(out.value("revoked").toBool());
  EXPECT_TRUE(reload->wait_closed());
  EXPECT_TRUE(result_of(first->call("host.info")).contains("version"));

  auto late = h_->client(false);
  ASSERT_TRUE(late);
  const QJsonObject refused = late->call("login", {{"token", token}});
  EXPECT_EQ(error_code(refused), rpc::kLoginFailed);
  EXPECT_TRUE(late->wait_closed());

  // A log-out of a connection that logged in with the password has no token to revoke.
  const QJsonObject plain_out = result_of(plain->call("logout"));
  EXPECT_TRUE(plain_out.value("logged_out").toBool());
  EXPECT_FALSE(plain_out.value("revoked").toBool());
  EXPECT_TRUE(plain->wait_closed());

  // The token never shows in the log; the logins through it say so.
  for (const QString& line : h_->log()) EXPECT_FALSE(line.contains(token)) << line.toStdString();
  EXPECT_TRUE(h_->log().contains("Web login from 127.0.0.1 (session token)"));
  EXPECT_TRUE(h_->log().contains("Web login failed from 127.0.0.1 (session token)"));
  EXPECT_TRUE(h_->log().contains("Web logout from 127.0.0.1"));
}

TEST_F(WebSessionTest, WrongTokensAndMixedCredentialsAreRefusedAndCountAsFailedLogins) {
  struct Case {
    const char* what;
    QJsonObject params;
    int code;
  };
  const std::vector<Case> cases = {
      {"a token never issued", {{"token", QString(43, QLatin1Char('x'))}}, rpc::kLoginFailed},
      {"no token at all", {{"token", ""}}, rpc::kLoginFailed},
      {"a token that is not a string", {{"token", 5}}, rpc::kInvalidParams},
      {"a password and a token", {{"password", kPassword}, {"token", "x"}}, rpc::kInvalidParams},
      {"a token asking for a token", {{"token", "x"}, {"session", true}}, rpc::kInvalidParams},
      {"a session that is not true or false",
       {{"password", kPassword}, {"session", 1}},
       rpc::kInvalidParams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = h_->client(false);
    ASSERT_TRUE(client);
    EXPECT_EQ(error_code(client->call("login", c.params)), c.code);
    // A refused parameter leaves the connection open for a proper login.
    if (c.code == rpc::kInvalidParams) {
      EXPECT_TRUE(client->login());
    }
  }
  // Failed token logins count against the address as failed passwords do: after enough of
  // them, even the right password is refused for a while.
  LoginPolicy policy = h_->core().loginPolicy();
  policy.max_failures = 3;
  h_->core().setLoginPolicy(policy);
  for (int i = 0; i < 3; ++i) {
    auto client = h_->client(false);
    if (!client) break;  // refused at the upgrade already
    client->call("login", {{"token", QString(43, QLatin1Char('y'))}});
  }
  auto after = h_->client(false);
  EXPECT_TRUE(!after || !after->login());
}

TEST_F(WebSessionTest, TheLogOutNeedsALoginAndTakesNoParameters) {
  auto fresh = h_->client(false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(error_code(fresh->call("logout")), rpc::kNotLoggedIn);
  ASSERT_TRUE(fresh->login());
  EXPECT_EQ(error_code(fresh->call("logout", {{"all", true}})), rpc::kInvalidParams);
  EXPECT_TRUE(fresh->connected());
}

// --- the system's JavaScript libraries -----------------------------------------------------

TEST(WebLibraryTest, OnlyThePlainFilesOfTheLibrariesThePanelUsesAreServed) {
  QTemporaryDir system;
  ASSERT_TRUE(system.isValid());
  const QDir root(system.path());
  ASSERT_TRUE(root.mkpath("dygraphs/src"));
  ASSERT_TRUE(root.mkpath("jquery"));
  for (const char* name : {"dygraphs/dygraph.min.js", "dygraphs/dygraph.min.css",
                           "dygraphs/src/dygraph.js", "jquery/jquery.js", "secret.txt"}) {
    QFile file(root.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("/* " + QByteArray(name) + " */");
  }
  {
    WebOptions options;
    options.javascript_folder = system.path();
    WebHarness h(false, options);
    ASSERT_TRUE(h.ok()) << h.failure().toStdString();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(h.server().port());
    struct Get {
      QByteArray path, status, type;
    };
    const std::vector<Get> cases = {
        {"/javascript/dygraphs/dygraph.min.js", "200", "text/javascript"},
        {"/javascript/dygraphs/dygraph.min.css", "200", "text/css"},
        {"/javascript/dygraphs/src/dygraph.js", "404", ""},
        {"/javascript/dygraphs/missing.js", "404", ""},
        {"/javascript/dygraphs/../secret.txt", "404", ""},
        {"/javascript/dygraphs/%2e%2e/secret.txt", "404", ""},
        {"/javascript/dygraphs/.hidden", "404", ""},
        {"/javascript/jquery/jquery.js", "404", ""},
        {"/javascript/secret.txt", "404", ""},
        {"/javascript/dygraphs/", "404", ""},
    };
    for (const Get& g : cases) {
      SCOPED_TRACE(g.path.toStdString());
      const QByteArray answer = http_exchange(
          h.server().port(), "GET " + g.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + g.status)) << answer.left(200).toStdString();
      if (!g.type.isEmpty()) {
        EXPECT_TRUE(answer.contains("Content-Type: " + g.type));
        EXPECT_TRUE(answer.endsWith("/* " + g.path.mid(12) + " */"));
      }
    }
  }
  // Without the folder nothing is served under /javascript/; the panel still is.
  WebOptions none;
  none.javascript_folder.clear();
  WebHarness bare(false, none);
  ASSERT_TRUE(bare.ok());
  const QByteArray bare_host = "127.0.0.1:" + QByteArray::number(bare.server().port());
  EXPECT_TRUE(http_exchange(bare.server().port(),
                            "GET /javascript/dygraphs/dygraph.min.js HTTP/1.1\r\nHost: " +
                                bare_host + "\r\n\r\n")
                  .startsWith("HTTP/1.1 404"));
  EXPECT_TRUE(
      http_exchange(bare.server().port(), "GET / HTTP/1.1\r\nHost: " + bare_host + "\r\n\r\n")
          .startsWith("HTTP/1.1 200"));
}

}  // namespace
}  // namespace tessivo::web::testing

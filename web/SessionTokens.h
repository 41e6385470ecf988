// The web panel's session tokens: a browser that logged in with the password keeps one in its
// session storage, so that a reload logs in again without asking for the password. A token is
// 32 random bytes; only its SHA-256 is held, in this process's memory, with its expiry, and it
// is compared in constant time. Log-out revokes it; a restart of the host forgets them all.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace tessivo::web {

class SessionTokens {
 public:
  using Clock = std::function<qint64()>;  // milliseconds since 1970

  // [lifetime_ms]: how long a token logs in after it was issued; at most [capacity] tokens at
  // once (a new one beyond drops the one that expires first). [clock]: the time (a test's own).
  explicit SessionTokens(qint64 lifetime_ms = kDefaultLifetimeMs, int capacity = kDefaultCapacity,
                         Clock clock = {});

  static constexpr qint64 kDefaultLifetimeMs = 12LL * 60 * 60 * 1000;
  static constexpr int kDefaultCapacity = 64;
  static constexpr int kTokenChars = 43;  // 32 bytes in unpadded base64url

  // A new token (43 characters of base64url), valid for the lifetime from now.
  QString issue();
  // Whether [token] is one issued, not revoked and not expired.
  bool valid(const QString& token);
  // Takes [token] back; false when it was not valid.
  bool revoke(const QString& token);
  qint64 lifetime_ms() const { return lifetime_ms_; }
  int count() const { return static_cast<int>(held_.size()); }

 private:
  struct Held {
    QByteArray digest;
    qint64 expires_ms;
  };
  // The index of [token]'s entry among the valid ones, -1 when none. Expired ones go first.
  int find(const QString& token);

  qint64 lifetime_ms_;
  int capacity_;
  Clock clock_;
  std::vector<Held> held_;
};

}  // namespace tessivo::web

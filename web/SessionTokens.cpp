/*
 * Issues, checks and revokes random login tokens while holding only their digests and expiry times
 * in one in-memory list. Checking, revoking and issuing all go through the same lookup, which
 * first purges expired entries, so even a validity check can shrink the list. Nothing here locks,
 * so calls on one object must not overlap.
 */
#include "web/SessionTokens.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>
#include <array>

namespace tessivo::web {

namespace {

QByteArray digest_of(const QString& token) {
  return QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256);
}

// Equal digests, in a time that does not depend on where they differ.
bool same_digest(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (qsizetype i = 0; i < a.size(); ++i)
    differ |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return differ == 0;
}

bool well_formed(const QString& token) {
  if (token.size() != SessionTokens::kTokenChars) return false;
  return std::all_of(token.begin(), token.end(), [](QChar c) {
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
           c == QLatin1Char('_');
  });
}

}  // namespace

// Both limits are raised to at least 1. With a capacity of 1 or more, the eviction in issue() runs
// only on a non-empty list, so min_element has an entry to return.
SessionTokens::SessionTokens(qint64 lifetime_ms, int capacity, Clock clock)
    : lifetime_ms_(std::max<qint64>(1, lifetime_ms)),
      capacity_(std::max(1, capacity)),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); })) {
}

QString SessionTokens::issue() {
  std::array<quint32, 8> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  const QByteArray bytes(reinterpret_cast<const char*>(words.data()),
                         static_cast<qsizetype>(sizeof(words)));
  // 32 bytes encode to 44 base64 characters, the last one padding; without it 43 remain, the
  // length well_formed() demands.
  const QString token = QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  // Purging before the capacity check keeps a live token from being evicted while expired ones
  // take up room.
  find(QString());  // drops the expired ones
  if (static_cast<int>(held_.size()) >= capacity_) {
    const auto first =
        std::min_element(held_.begin(), held_.end(),
                         [](const Held& a, const Held& b) { return a.expires_ms < b.expires_ms; });
    held_.erase(first);
  }
  held_.push_back({digest_of(token), clock_() + lifetime_ms_});
  return token;
}

int SessionTokens::find(const QString& token) {
  const qint64 now = clock_();
  // The expiry moment itself is already too late: issued at 1000 with a lifetime of 500, a token
  // is gone at 1500.
  std::erase_if(held_, [now](const Held& h) { return h.expires_ms <= now; });
  if (!well_formed(token)) return -1;
  const QByteArray digest = digest_of(token);
  int found = -1;
  // Every entry is looked at, so that the time says nothing of which one matched.
  for (int i = 0; i < static_cast<int>(held_.size()); ++i)
    if (same_digest(held_[static_cast<std::size_t>(i)].digest, digest)) found = i;
  return found;
}

bool SessionTokens::valid(const QString& token) { return find(token) >= 0; }

bool SessionTokens::revoke(const QString& token) {
  const int i = find(token);
  if (i < 0) return false;
  // The index is still good because nothing changes the list after find() purged it.
  held_.erase(held_.begin() + i);
  return true;
}

}  // namespace tessivo::web

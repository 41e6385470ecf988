#include "base/PasswordProtection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/ControlError.h"

namespace tessivo {

namespace {

using Key = std::vector<unsigned char>;

void ensure_sodium() {
  if (sodium_init() < 0) throw ControlError("password protection: libsodium failed to start");
}

std::optional<Key> load_key(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Key key(crypto_secretbox_KEYBYTES);
  ssize_t got = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(key.size())) return std::nullopt;
  return key;
}

Key create_key(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  Key key(crypto_secretbox_KEYBYTES);
  crypto_secretbox_keygen(key.data());
  // O_EXCL: when two processes race, the loser reads the winner's key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      if (auto existing = load_key(path)) return *existing;
    }
    throw ControlError("password protection: cannot create key file " + path + ": " +
                       std::strerror(errno));
  }
  ssize_t put = ::write(fd, key.data(), key.size());
  ::close(fd);
  if (put != static_cast<ssize_t>(key.size()))
    throw ControlError("password protection: cannot write key file " + path);
  return key;
}

std::string to_base64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(const std::string& text) {
  if (text.empty()) return std::nullopt;  // a marker with nothing behind it
  std::vector<unsigned char> bytes(text.size());
  size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::string password_key_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.config";
  }
  return base + "/tessivo/password.key";
}

bool is_protected_password(const std::string& stored) {
  return stored.rfind(kProtectedMarker, 0) == 0;
}

std::string protect_password(const std::string& password) {
  ensure_sodium();
  const std::string path = password_key_path();
  std::optional<Key> key = load_key(path);
  if (!key) key = create_key(path);

  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 password.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                        nonce, key->data());
  sodium_memzero(key->data(), key->size());
  return kProtectedMarker + to_base64(box);
}

std::optional<std::string> unprotect_password(const std::string& stored) {
  if (!is_protected_password(stored)) return std::nullopt;
  ensure_sodium();
  std::optional<std::vector<unsigned char>> box =
      from_base64(stored.substr(std::strlen(kProtectedMarker)));
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  std::optional<Key> key = load_key(password_key_path());
  if (!key) return std::nullopt;
  std::string password(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int result = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(password.data()), box->data() + crypto_secretbox_NONCEBYTES,
      box->size() - crypto_secretbox_NONCEBYTES, box->data(), key->data());
  sodium_memzero(key->data(), key->size());
  if (result != 0) return std::nullopt;
  return password;
}

}  // namespace tessivo

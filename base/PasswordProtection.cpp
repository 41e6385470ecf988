/*
 * Seals a password into printable text with libsodium's secretbox and opens it again, under a key
 * read from the user's configuration folder. Both directions start libsodium first and fetch the
 * key through load_key, which checks folder and file before it reads a byte. A missing key is made
 * only on the protecting side, since a fresh key could not open an old value. New keys are written
 * in full under a temporary name, then put in place by link for a first key and by rename for a
 * replacement.
 */
#include "base/PasswordProtection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/ControlError.h"

namespace tessivo {

namespace {

constexpr const char* kNewKeyCommand = "tessivo-host --set-password --new-key";

// The key bytes, wiped when they go, whichever way they go.
struct Key {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  Key() = default;
  // There is no move, so a returned Key may be copied; each copy wipes its own bytes when it ends.
  Key(const Key& other) : bytes(other.bytes) {}
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

void ensure_sodium() {
  if (sodium_init() < 0) throw ControlError("password protection: libsodium failed to start");
}

std::string error_text(int number) { return std::strerror(number); }

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw ControlError("password key " + path + " " + why);
}

std::string folder_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// An existing key folder must be a folder of this user (or root) that neither group nor
// others can write: whoever can write there can put a key of their own in place.
void check_folder(const std::string& folder, const struct stat& st) {
  const std::string where = "password key folder " + folder;
  if (!S_ISDIR(st.st_mode)) throw ControlError(where + " is not a folder");
  // Root may own the folder, but load_key accepts the key file itself only from the current user.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw ControlError(where + " is owned by uid " + std::to_string(st.st_uid) +
                       ", not by you (uid " + std::to_string(::geteuid()) + ")");
  // Only the write bits count here: 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw ControlError(where + " can be written by group or others (mode " + mode_text(st.st_mode) +
                       "). Fix with: chmod 700 " + folder);
}

// Makes [folder] and any missing parent 0700; checks it when it exists. False when the
// folder is missing and [create] is false.
bool prepare_folder(const std::string& folder, bool create) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    check_folder(folder, st);
    return true;
  }
  if (errno != ENOENT)
    throw ControlError("password key folder " + folder + " cannot be read: " + error_text(errno));
  if (!create) return false;
  std::filesystem::path made;
  // Walks down from the root: /home/a/.config gives /, /home, /home/a and /home/a/.config in turn.
  // Folders already there answer EEXIST and keep their mode, since only a folder made here gets
  // the chmod.
  for (const auto& part : std::filesystem::path(folder)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      ::chmod(made.c_str(), 0700);  // whatever the umask took away
    } else if (errno != EEXIST) {
      throw ControlError("password key folder " + made.string() +
                         " cannot be created: " + error_text(errno));
    }
  }
  if (::stat(folder.c_str(), &st) != 0)
    throw ControlError("password key folder " + folder + " cannot be read: " + error_text(errno));
  check_folder(folder, st);
  return true;
}

[[noreturn]] void damaged(const std::string& path, long long size) {
  refuse(path, "is damaged: it holds " + std::to_string(size) + " bytes, a key holds " +
                   std::to_string(crypto_secretbox_KEYBYTES) +
                   ". Make a new key with: " + kNewKeyCommand +
                   " (the password must then be set again; values protected with the old key "
                   "no longer open)");
}

// The key, or nothing when there is no key file. A file that is there but not fit to be a
// key is refused, never replaced: it may be a key someone still needs.
std::optional<Key> load_key(const std::string& path) {
  // Only a missing folder or file yields nothing; every other failure throws, so a caller that
  // gets nothing may go on to make a key.
  if (!prepare_folder(folder_of(path), false)) return std::nullopt;
  // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO cannot hold the open.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int number = errno;
    if (number == ENOENT) return std::nullopt;
    if (number == ELOOP)
      refuse(path,
             "is a symbolic link; the key must be a file of its own. Remove the link, or "
             "make a new key with: " +
                 std::string(kNewKeyCommand));
    refuse(path, "cannot be opened: " + error_text(number));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so that the checks below hold for the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) refuse(path, "cannot be read: " + error_text(errno));
  if (!S_ISREG(st.st_mode))
    refuse(path, "is not a regular file. Remove it, or make a new key with: " +
                     std::string(kNewKeyCommand));
  if (st.st_uid != ::geteuid())
    refuse(path, "is owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " +
                     std::to_string(::geteuid()) + "). Make your own key with: " + kNewKeyCommand);
  // The mask is 077: 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    refuse(path, "has permissions " + mode_text(st.st_mode) +
                     ", which are too open: the key must be readable by you only. Fix with: "
                     "chmod 600 " +
                     path);
  if (st.st_size != static_cast<off_t>(crypto_secretbox_KEYBYTES)) damaged(path, st.st_size);
  Key key;
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues behind what it has. An early
  // end means the file shrank after the size check.
  while (got < key.bytes.size()) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + got, key.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(path, "cannot be read: " + error_text(errno));
    if (n == 0) damaged(path, static_cast<long long>(got));
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// A fresh key written in full to a new 0600 file in [folder]; returns the file's path.
std::string write_key_file(const std::string& folder, const Key& key) {
  // The file lies in the key's own folder because link and rename work only within one file
  // system. mkostemp writes the chosen name over the X's, so name ends as the real path.
  std::string name = folder + "/.password.key.XXXXXX";
  const FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0)
    throw ControlError("password key folder " + folder +
                       ": cannot create a key file: " + error_text(errno));
  std::size_t put = 0;
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  while (ok && put < key.bytes.size()) {
    const ssize_t n = ::write(fd.get(), key.bytes.data() + put, key.bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) put += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before a caller gives the file its final name; otherwise a power
  // cut could leave a key file in place without its contents.
  if (!ok || ::fsync(fd.get()) != 0) {
    const int number = errno;
    ::unlink(name.c_str());
    throw ControlError("password key folder " + folder +
                       ": cannot write a key file: " + error_text(number));
  }
  return name;
}

// The first key. Written beside its place and linked in, so that the key file is never seen
// half-written; when two processes race, the loser uses the winner's key.
Key create_key(const std::string& path) {
  const std::string folder = folder_of(path);
  prepare_folder(folder, true);
  Key key;
  crypto_secretbox_keygen(key.bytes.data());
  const std::string written = write_key_file(folder, key);
  // link fails with EEXIST when the path is taken, where rename would replace a key that another
  // process has just made and perhaps used. The temporary name is dropped in either case.
  const int linked = ::link(written.c_str(), path.c_str());
  const int number = errno;
  ::unlink(written.c_str());
  if (linked == 0) return key;
  if (number == EEXIST) {
    if (std::optional<Key> existing = load_key(path)) return *existing;
  }
  refuse(path, "cannot be created: " + error_text(number));
}

}  // namespace

std::string password_key_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME. With HOME unset too,
  // the path starts at the working directory: ./.config/tessivo/password.key.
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

namespace {

std::string to_base64(const std::vector<unsigned char>& bytes) {
  // The length from libsodium counts the closing zero byte: 45 bytes need 60 characters, so 61 are
  // reserved and the resize below cuts the text back to 60.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(const std::string& text) {
  if (text.empty()) return std::nullopt;  // a marker with nothing behind it
  // Decoded data is shorter than its text, so the text's size is room enough. With no ignore list
  // and no end pointer, a stray character such as a blank makes the whole decoding fail.
  std::vector<unsigned char> bytes(text.size());
  size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

Key load_or_create_key() {
  const std::string path = password_key_path();
  if (std::optional<Key> key = load_key(path)) return *key;
  return create_key(path);
}

}  // namespace

std::string protect_password(const std::string& password) {
  ensure_sodium();
  const Key key = load_or_create_key();
  // Layout: 24 bytes of nonce, 16 of authentication tag, then the encrypted text, as long as the
  // password. A password of 5 characters makes 45 bytes, or 60 characters of base64 behind the
  // marker.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 password.size());
  unsigned char* nonce = box.data();
  // A nonce must not serve twice under one key. Drawing a new one per call also means that the
  // stored text changes even when the password does not.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                        nonce, key.bytes.data());
  return kProtectedMarker + to_base64(box);
}

std::optional<std::string> unprotect_password(const std::string& stored) {
  if (!is_protected_password(stored)) return std::nullopt;
  ensure_sodium();
  std::optional<std::vector<unsigned char>> box =
      from_base64(stored.substr(std::strlen(kProtectedMarker)));
  // With fewer than 40 bytes the size computed below would wrap around. Exactly 40 is a protected
  // empty password.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  const std::optional<Key> key = load_key(password_key_path());
  if (!key) return std::nullopt;
  std::string password(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int result = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(password.data()), box->data() + crypto_secretbox_NONCEBYTES,
      box->size() - crypto_secretbox_NONCEBYTES, box->data(), key->bytes.data());
  if (result != 0) {
    wipe_secret(password);
    return std::nullopt;
  }
  std::optional<std::string> opened(std::move(password));
  wipe_secret(password);  // a short text is copied, not moved
  return opened;
}

void ensure_password_key() {
  ensure_sodium();
  load_or_create_key();
}

// Does not call load_key, so an unfit key file cannot stop its own replacement; the folder still
// has to pass check_folder.
void make_new_password_key() {
  ensure_sodium();
  const std::string path = password_key_path();
  const std::string folder = folder_of(path);
  prepare_folder(folder, true);
  Key key;
  crypto_secretbox_keygen(key.bytes.data());
  const std::string written = write_key_file(folder, key);
  // rename replaces whatever is at the path (a link itself, never its target) in one step.
  if (::rename(written.c_str(), path.c_str()) != 0) {
    const int number = errno;
    ::unlink(written.c_str());
    refuse(path, "cannot be replaced: " + error_text(number));
  }
  // Syncing the folder makes the rename itself last through a power cut. A failure here is passed
  // over, as the new key is already in place.
  const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void wipe_secret(std::string& secret) {
  // Growing to the capacity allocates nothing and brings the unused tail within size(), so bytes
  // left there by an earlier, longer text are wiped as well.
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

void wipe_memory(void* data, std::size_t size) { sodium_memzero(data, size); }

}  // namespace tessivo

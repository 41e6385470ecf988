// The password key file: its folder and mode when it is made, the keys that are refused and
// what the refusal says, a damaged key, and making a new key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/ControlError.h"
#include "base/PasswordProtection.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits and keeps the permissions, as in 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The message of the ControlError [step] throws, or "(no error)".
std::string error_of(const std::function<void()>& step) {
  // Only ControlError is turned into text; another exception passes through and fails the test.
  // "(no error)" holds neither a path nor advice, so a step that wrongly succeeds fails the
  // searches in its message.
  try {
    step();
  } catch (const ControlError& e) {
    return e.what();
  }
  return "(no error)";
}

class PasswordKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    // A configuration home that does not exist yet, two levels deep.
    config_home = home.filePath("deep/config").toStdString();
    // Must come before password_key_path() is asked, so that the tests make, damage and delete a
    // key under the temporary folder and not the user's own.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_home));
    key = password_key_path();
    folder = fs::path(key).parent_path().string();
  }

  // A good key and a value protected with it.
  std::string make_key_and_value() {
    // There need be no key beforehand: protecting a value makes the folders and the key. Tests
    // that delete config_home rely on this to start again with a good key.
    const std::string stored = protect_password("robot");
    EXPECT_EQ(unprotect_password(stored), "robot");
    return stored;
  }

  QTemporaryDir home;
  std::string config_home;
  std::string key;
  std::string folder;
};

TEST_F(PasswordKeyTest, FoldersAndKeyAreMadePrivateWhateverTheUmask) {
  // A umask of 0 takes no bits away, so the modes checked below are the ones the code itself sets.
  // A folder made with a plain 0777 would show up as 0777.
  const mode_t saved = ::umask(0);
  const std::string stored = protect_password("robot");
  ::umask(saved);
  EXPECT_EQ(mode_of(config_home), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(unprotect_password(stored), "robot");
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(PasswordKeyTest, KeysThatAreNotTheUsersOwnPrivateFileAreRefused) {
  // Lies outside config_home, so deleting that folder at the start of each row does not touch it.
  const std::string elsewhere = home.filePath("other.key").toStdString();
  const struct Row {
    const char* name;
    std::function<void(const std::string& key, const std::string& good_copy)> make;
    const char* says;  // in the message, beside the key's path
  } rows[] = {
      {"readable by others",
       [](const std::string& k, const std::string&) { ::chmod(k.c_str(), 0644); }, "chmod 600 "},
      {"readable by the group",
       [](const std::string& k, const std::string&) { ::chmod(k.c_str(), 0640); }, "chmod 600 "},
      {"writable by others",
       [](const std::string& k, const std::string&) { ::chmod(k.c_str(), 0602); }, "chmod 600 "},
      {"a link to a good key",
       [](const std::string& k, const std::string& copy) {
         // The target is a valid key with mode 0600, so the link is the only thing left to refuse.
         fs::remove(k);
         fs::create_symlink(copy, k);
       },
       "symbolic link"},
      {"a link to nothing",
       [](const std::string& k, const std::string&) {
         fs::remove(k);
         // A dangling link must not pass for a missing key, which would lead to a new one being
         // made instead of a refusal.
         fs::create_symlink("/nonexistent/password.key", k);
       },
       "symbolic link"},
      {"a FIFO",
       [](const std::string& k, const std::string&) {
         // Opening a FIFO for reading normally blocks until a writer comes, and there is none
         // here. The test gets to its message only if the key is refused without that wait.
         fs::remove(k);
         ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"a folder",
       [](const std::string& k, const std::string&) {
         fs::remove(k);
         fs::create_directory(k);
       },
       "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(config_home);
    // The value is protected while the key is still good, so that unprotecting it later can fail
    // only because of what the row does to the key.
    const std::string stored = make_key_and_value();
    fs::copy_file(key, elsewhere, fs::copy_options::overwrite_existing);
    ::chmod(elsewhere.c_str(), 0600);
    row.make(key, elsewhere);

    // Protecting, unprotecting and ensuring the key must each refuse. They run one after another
    // on the same file, so a call that quietly repaired or replaced the key would make a later one
    // report no error.
    for (const std::string& message :
         {error_of([&] { protect_password("robot"); }),
          error_of([&] { unprotect_password(stored); }), error_of([] { ensure_password_key(); })}) {
      EXPECT_NE(message.find(key), std::string::npos) << message;
      EXPECT_NE(message.find(row.says), std::string::npos) << message;
    }
  }
  // The fix the message names is enough.
  fs::remove_all(config_home);
  const std::string stored = make_key_and_value();
  ::chmod(key.c_str(), 0644);
  EXPECT_THROW(unprotect_password(stored), ControlError);
  ::chmod(key.c_str(), 0600);
  EXPECT_EQ(unprotect_password(stored), "robot");
}

TEST_F(PasswordKeyTest, AFolderOthersCanWriteIsRefused) {
  const std::string stored = make_key_and_value();
  // Write permission for the group alone (0770) or for others alone (0702) is enough for a
  // refusal. Reading is not: 0755 is accepted below.
  for (const mode_t mode : {0777, 0770, 0702}) {
    ::chmod(folder.c_str(), mode);
    const std::string message = error_of([&] { unprotect_password(stored); });
    EXPECT_NE(message.find("chmod 700 " + folder), std::string::npos) << message;
  }
  ::chmod(folder.c_str(), 0755);  // as older versions made it: still fine
  EXPECT_EQ(unprotect_password(stored), "robot");
}

TEST_F(PasswordKeyTest, AKeyOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string stored = make_key_and_value();
  // Only the owner changes and the mode stays 0600, so the refusal must come from the ownership
  // check.
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  const std::string message = error_of([&] { unprotect_password(stored); });
  EXPECT_NE(message.find("owned by uid 65534"), std::string::npos) << message;
  EXPECT_NE(message.find(key), std::string::npos) << message;
}

TEST_F(PasswordKeyTest, ADamagedKeySaysHowToMakeANewOne) {
  const std::string stored = make_key_and_value();
  // A good key has 32 bytes, so 31 and 33 test the exact length from both sides, and 0 an empty
  // file.
  for (const std::size_t size : {0u, 10u, 31u, 33u, 4096u}) {
    std::string bytes = read_all(key);
    // The sizes build on one another: the first pass cuts the key to nothing, and the later ones
    // pad what is there with 'x' up to 10, 31, 33 and 4096 bytes.
    bytes.resize(size, 'x');
    std::ofstream(key, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(key.c_str(), 0600);
    for (const std::string& message : {error_of([&] { protect_password("robot"); }),
                                       error_of([&] { unprotect_password(stored); })}) {
      EXPECT_NE(message.find(key), std::string::npos) << message;
      EXPECT_NE(message.find("damaged"), std::string::npos) << message;
      EXPECT_NE(message.find("--set-password --new-key"), std::string::npos) << message;
      EXPECT_NE(message.find("set again"), std::string::npos) << message;
    }
    EXPECT_EQ(read_all(key), bytes) << "a damaged key is left for its owner to replace";
  }
}

TEST_F(PasswordKeyTest, ANewKeyReplacesWhateverIsThere) {
  const std::string target = home.filePath("target").toStdString();
  const struct Row {
    const char* name;
    std::function<void()> make;
  } rows[] = {
      {"a good key", [] {}},
      {"a damaged key", [this] { fs::resize_file(key, 5); }},
      {"an open key", [this] { ::chmod(key.c_str(), 0644); }},
      {"a link",
       [&] {
         // The target gets known text, so the check after the loop can tell whether the new key
         // was written through the link.
         std::ofstream(target) << "not a key";
         fs::remove(key);
         fs::create_symlink(target, key);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(config_home);
    const std::string stored = make_key_and_value();
    row.make();
    make_new_password_key();
    // symlink_status does not follow links, so a link still in place would fail here even if it
    // led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);
    // A sound key that does not fit the value gives nullopt, whereas a refused or damaged key
    // throws.
    EXPECT_EQ(unprotect_password(stored), std::nullopt) << "the old value belongs to the old key";
    EXPECT_EQ(unprotect_password(protect_password("new")), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(read_all(target), "not a key") << "the link was replaced, not its target";
}

TEST_F(PasswordKeyTest, ANewKeyIsMadeWhereThereWasNone) {
  // Neither the folder nor the key exists yet, so making a new key has to create both, with the
  // same private modes as the first use of protect_password().
  make_new_password_key();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(unprotect_password(protect_password("first")), "first");
}

}  // namespace
}  // namespace tessivo

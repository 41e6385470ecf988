// The real tessivo-host against what can go wrong around it: a configuration that is not a
// regular file, password keys that are not private, damaged or replaced, a password written
// by hand, stop signals at any time, saves cut short, and another process of the same user
// looking into its memory. tessivo-script run and its stop signals too.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <filesystem>
#include <functional>
#include <set>

#include "support/FileFaults.h"
#include "system/system_support.h"

namespace tessivo::system_test {
namespace {

namespace fs = std::filesystem;

constexpr int kConfigError = 3;
constexpr int kUsageError = 2;
constexpr uid_t kNobody = 65534;

mode_t mode_of(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const QString& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.toStdString()))
    names.insert(entry.path().filename().string());
  return names;
}

std::string text(const QByteArray& bytes) { return bytes.toStdString(); }

class HostHardening : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.valid()); }

  QString key() const { return run.path("config/tessivo/password.key"); }
  QString config() const { return run.path("robot.ini"); }

  int set_password(const QByteArray& password, QByteArray* said, const QStringList& extra = {}) {
    return run.run_host(QStringList{"--config", "robot.ini", "--set-password"} + extra,
                        password + "\n", said);
  }
  int serve_briefly(QByteArray* said) {
    return run.run_host({"--headless", "--simulate", "--config", "robot.ini"}, "", said);
  }

  HostRun run;
};

TEST_F(HostHardening, AConfigurationThatIsNotARegularFileEndsAtOnceWithExitThree) {
  ASSERT_EQ(::mkfifo(run.path("fifo.ini").toLocal8Bit().constData(), 0600), 0);
  ASSERT_TRUE(QDir(run.folder()).mkdir("folder.ini"));
  ASSERT_TRUE(QFile::link("fifo.ini", run.path("link.ini")));
  const QStringList serve = {"--headless", "--simulate", "--config"};
  const QStringList set_password = {"--set-password", "--config"};
  const struct {
    const char* path;
    const char* kind;
    // A host that took a device for its configuration would write over it when it stores a
    // password, so a system device is only ever served from, never given a password.
    bool system_file;
  } rows[] = {{"fifo.ini", "a FIFO", false},
              {"link.ini", "a FIFO", false},
              {"folder.ini", "a folder", false},
              {"/dev/null", "a character device", true}};
  for (const auto& row : rows) {
    for (const QStringList& args : {serve, set_password}) {
      if (row.system_file && args == set_password) continue;
      SCOPED_TRACE((args.join(' ') + " " + row.path).toStdString());
      QByteArray said;
      EXPECT_EQ(run.run_host(args + QStringList{row.path}, "Robot7\n", &said), kConfigError)
          << text(said);
      EXPECT_TRUE(said.contains(row.path)) << text(said);
      EXPECT_TRUE(said.contains(QByteArray(row.kind) + ", not a regular file")) << text(said);
    }
  }
  EXPECT_TRUE(fs::is_fifo(run.path("fifo.ini").toStdString()));
  EXPECT_TRUE(fs::is_empty(run.path("folder.ini").toStdString()));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(HostHardening, TheKeyAndItsFoldersAreMadePrivateWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  const bool stored = run.configure(base_config());
  ::umask(saved);
  ASSERT_TRUE(stored);
  EXPECT_EQ(mode_of(run.path("config")), 0700u);
  EXPECT_EQ(mode_of(run.path("config/tessivo")), 0700u);
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(QFileInfo(key()).size(), 32);
  EXPECT_EQ(names_in(run.path("config/tessivo")), std::set<std::string>{"password.key"});
}

TEST_F(HostHardening, AKeyThatIsNotPrivateIsRefusedWithItsFix) {
  const QString outside = run.path("outside.key");
  const QString folder = run.path("config/tessivo");
  auto chmod = [](const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), mode), 0);
  };
  const struct Row {
    const char* name;
    std::function<void()> make;
    QString names;  // the file the message is about
    QString fix;
  } rows[] = {
      {"readable by everyone", [&] { chmod(key(), 0644); }, key(), "chmod 600 " + key()},
      {"readable by the group", [&] { chmod(key(), 0640); }, key(), "chmod 600 " + key()},
      {"a link to another file",
       [&] {
         QFile::remove(key());
         ASSERT_TRUE(write_file(outside, QByteArray(32, 'k')));
         ASSERT_TRUE(QFile::link(outside, key()));
       },
       key(), "symbolic link"},
      {"a link to nothing",
       [&] {
         QFile::remove(key());
         ASSERT_TRUE(QFile::link(run.path("absent.key"), key()));
       },
       key(), "symbolic link"},
      {"a folder others can write", [&] { chmod(folder, 0777); }, folder, "chmod 700 " + folder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(run.path("config")).removeRecursively();
    ASSERT_TRUE(run.configure(base_config()));
    row.make();
    const QByteArray before = read_file(config());

    QByteArray said;
    EXPECT_EQ(set_password("Other1", &said), kConfigError) << text(said);
    EXPECT_TRUE(said.contains(row.names.toUtf8())) << text(said);
    EXPECT_TRUE(said.contains(row.fix.toUtf8())) << text(said);
    EXPECT_FALSE(said.contains("No such file")) << text(said);
    EXPECT_EQ(read_file(config()), before);

    EXPECT_EQ(serve_briefly(&said), kConfigError) << text(said);
    EXPECT_TRUE(said.contains(row.fix.toUtf8())) << text(said);
  }
  EXPECT_EQ(read_file(outside), QByteArray(32, 'k')) << "a link's target is never written";
}

TEST_F(HostHardening, ADamagedKeySaysHowToMakeANewOneAndNewKeyDoesIt) {
  ASSERT_TRUE(run.configure(base_config()));
  QFile file(key());
  ASSERT_TRUE(file.resize(10));
  const QByteArray damaged = read_file(key());

  // Refused the same way every time, never "File exists".
  for (int attempt = 0; attempt < 2; ++attempt) {
    QByteArray said;
    EXPECT_EQ(set_password("Other1", &said), kConfigError) << text(said);
    EXPECT_TRUE(said.contains(key().toUtf8())) << text(said);
    EXPECT_TRUE(said.contains("damaged")) << text(said);
    EXPECT_TRUE(said.contains("--set-password --new-key")) << text(said);
    EXPECT_TRUE(said.contains("set again")) << text(said);
    EXPECT_FALSE(said.contains("File exists")) << text(said);
  }
  QByteArray said;
  EXPECT_EQ(serve_briefly(&said), kConfigError) << text(said);
  EXPECT_TRUE(said.contains("--new-key")) << text(said);
  EXPECT_EQ(read_file(key()), damaged);

  // No password given: the old key stays, damaged as it is.
  EXPECT_EQ(run.run_host({"--config", "robot.ini", "--set-password", "--new-key"}, "", &said),
            kUsageError);
  EXPECT_EQ(read_file(key()), damaged);

  EXPECT_EQ(set_password("Fresh9", &said, {"--new-key"}), 0) << text(said);
  EXPECT_TRUE(said.contains("new key")) << text(said);
  EXPECT_EQ(QFileInfo(key()).size(), 32);
  EXPECT_EQ(mode_of(key()), 0600u);
  const int port = run.start();
  ASSERT_GT(port, 0) << text(run.errors());
  Client client;
  EXPECT_TRUE(client.login(port, "FRESH9"));
}

TEST_F(HostHardening, NewKeyReplacesALinkedKeyNotItsTarget) {
  ASSERT_TRUE(run.configure(base_config()));
  const QString target = run.path("target.key");
  ASSERT_TRUE(write_file(target, QByteArray(32, 't')));
  QFile::remove(key());
  ASSERT_TRUE(QFile::link(target, key()));
  QByteArray said;
  EXPECT_EQ(set_password("Fresh9", &said, {"--new-key"}), 0) << text(said);
  EXPECT_FALSE(QFileInfo(key()).isSymLink());
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(read_file(target), QByteArray(32, 't'));
  EXPECT_EQ(run.run_host({"--headless", "--new-key"}, "", &said), kUsageError) << text(said);
}

TEST_F(HostHardening, AClearTextPasswordWorksWithOneWarning) {
  ASSERT_TRUE(run.configure(base_config(2, "Password=Robot7\n"), ""));
  const int port = run.start();
  ASSERT_GT(port, 0) << text(run.errors());
  Client client;
  EXPECT_TRUE(client.login(port));
  EXPECT_TRUE(run.terminate());
  const QByteArray errors = run.errors();
  EXPECT_EQ(errors.count("clear text"), 1) << text(errors);
  EXPECT_TRUE(errors.contains("--config robot.ini --set-password")) << text(errors);
  EXPECT_FALSE(errors.contains("Robot7")) << text(errors);
  EXPECT_FALSE(run.output().contains("Robot7"));

  HostRun protected_run;
  ASSERT_TRUE(protected_run.configure(base_config()));
  ASSERT_GT(protected_run.start(), 0);
  EXPECT_TRUE(protected_run.terminate());
  EXPECT_FALSE(protected_run.errors().contains("clear text")) << text(protected_run.errors());
}

TEST_F(HostHardening, EveryStopSignalStopsSavesAndSaysStopped) {
  for (const int signal_number : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    HostRun host;
    ASSERT_TRUE(host.configure(base_config()));
    ASSERT_FALSE(read_file(host.path("robot.ini")).contains("Com_Connected"));
    ASSERT_GT(host.start({"--simulate", "--save"}), 0) << text(host.errors());
    ::kill(static_cast<pid_t>(host.pid()), signal_number);
    ASSERT_TRUE(host.process().waitForFinished(15000));
    EXPECT_EQ(host.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.process().exitCode(), 0);
    EXPECT_TRUE(host.output().contains("Stopped")) << text(host.output());
    // The save wrote the settings back, the port state among them.
    EXPECT_TRUE(read_file(host.path("robot.ini")).contains("Com_Connected=Connected"))
        << text(read_file(host.path("robot.ini")));
    EXPECT_EQ(names_in(host.folder()), std::set<std::string>({"config", "robot.ini"}));
  }
}

// However early it comes, a stop signal ends the host: at once by the signal before it
// listens, or through its normal stop once it does.
TEST_F(HostHardening, AStopSignalDuringTheStartEndsTheHost) {
  ASSERT_TRUE(run.configure(base_config()));
  for (const int signal_number : {SIGHUP, SIGTERM, SIGINT}) {
    // At once, while the start goes on. (Not while the serial port opens: a process ended
    // there can leave the port's lock file empty, and other programs cannot open that
    // terminal until the lock goes stale.)
    for (const QByteArray& after : {QByteArray()}) {
      SCOPED_TRACE(std::to_string(signal_number) + " after \"" + after.toStdString() + "\"");
      QProcess host;
      host.setWorkingDirectory(run.folder());
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("XDG_CONFIG_HOME", run.path("config"));
      host.setProcessEnvironment(env);
      host.start(TESSIVO_HOST, {"--headless", "--simulate", "--config", "robot.ini"});
      ASSERT_TRUE(host.waitForStarted(10000));
      QByteArray said;
      while (!said.contains(after) && host.waitForReadyRead(10000))
        said += host.readAllStandardOutput();
      ::kill(static_cast<pid_t>(host.processId()), signal_number);
      ASSERT_TRUE(host.waitForFinished(20000));
      said += host.readAllStandardOutput();
      if (host.exitStatus() == QProcess::CrashExit) {
        EXPECT_EQ(host.exitCode(), signal_number);
      } else {
        EXPECT_EQ(host.exitCode(), 0);
        EXPECT_TRUE(said.contains("Stopped")) << text(said);
      }
    }
  }
}

TEST_F(HostHardening, FilesOfASaveCutShortAreRemovedAtTheNextStart) {
  ASSERT_TRUE(run.configure(base_config()));
  const std::set<std::string> leftovers = {".robot.ini.tessivo-save-4242-1",
                                           ".robot.ini.tessivo-save-4242-1.XyZabc",
                                           ".robot.ini.tessivo-save-4242-1.lock"};
  const std::set<std::string> kept = {"config", "robot.ini", "robot.ini.backup", ".robot.ini.notes",
                                      "other.ini"};
  auto place = [&] {
    for (const std::string& name : leftovers)
      ASSERT_TRUE(write_file(run.path(QString::fromStdString(name)), read_file(config())));
    for (const char* name : {"robot.ini.backup", ".robot.ini.notes", "other.ini"})
      ASSERT_TRUE(write_file(run.path(name), "mine"));
  };

  place();
  ASSERT_GT(run.start(), 0) << text(run.errors());
  EXPECT_EQ(names_in(run.folder()), kept);
  EXPECT_TRUE(run.terminate());
  EXPECT_TRUE(run.errors().contains("cut short")) << text(run.errors());

  place();
  QByteArray said;
  EXPECT_EQ(set_password("Robot7", &said), 0) << text(said);
  EXPECT_EQ(names_in(run.folder()), kept);
}

// A settings save the file system refuses, at the end of a run with --save and with
// --set-password: the host says what happened in the system's words and that the configuration
// is unchanged, and it is.
struct SettingsSaveFault {
  const char* name;
  const char* reason;
  bool disk_full;  // else the working folder may not be written in
};

class SettingsSaveFaults : public HostHardening,
                           public ::testing::WithParamInterface<SettingsSaveFault> {
 protected:
  void TearDown() override {
    run.stop();
    ::chmod(run.folder().toLocal8Bit().constData(), 0700);
    disk.unmount();
  }
  testing::SmallFilesystem disk;
};

TEST_P(SettingsSaveFaults, SaveAndSetPasswordSayWhatHappenedAndKeepTheFile) {
  const SettingsSaveFault& fault = GetParam();
  // The whole working folder on a small file system of its own, the password key among it.
  if (fault.disk_full) {
    if (const std::string why = disk.mount(run.folder().toStdString()); !why.empty())
      GTEST_SKIP() << why;
  }
  ASSERT_TRUE(run.configure(base_config()));
  const QByteArray before = read_file(config());
  if (fault.disk_full) {
    ASSERT_TRUE(disk.fill());
  } else {
    if (::getuid() == 0) {
      // Root writes anywhere: the host runs as nobody, owning its key and its configuration.
      for (const auto& entry : fs::recursive_directory_iterator(run.path("config").toStdString()))
        ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(run.path("config").toLocal8Bit().constData(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(config().toLocal8Bit().constData(), kNobody, kNobody), 0);
      run.set_child_modifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
          ::_exit(127);
      });
    }
    ASSERT_EQ(::chmod(run.folder().toLocal8Bit().constData(), 0555), 0);
  }
  const std::set<std::string> names = names_in(run.folder());
  const QByteArray said_after =
      QByteArray("cannot save the file (") + fault.reason + "); the old file is unchanged";

  QByteArray said;
  EXPECT_EQ(set_password("Other1", &said), kConfigError) << text(said);
  EXPECT_TRUE(said.contains("configuration robot.ini: property bag robot.ini: " + said_after))
      << text(said);
  EXPECT_FALSE(said.contains("another program")) << text(said);
  EXPECT_EQ(read_file(config()), before);

  ASSERT_GT(run.start({"--simulate", "--save"}), 0) << text(run.errors());
  EXPECT_TRUE(run.terminate());
  EXPECT_TRUE(run.errors().contains("cannot save settings: property bag robot.ini: " + said_after))
      << text(run.errors());
  EXPECT_EQ(read_file(config()), before);
  EXPECT_EQ(names_in(run.folder()), names) << "nothing is left beside it";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SettingsSaveFaults,
    ::testing::Values(SettingsSaveFault{"DiskFull", "No space left on device", true},
                      SettingsSaveFault{"ReadOnlyFolder", "Permission denied", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A process that is not dumpable has the files in its /proc folder owned by root, whoever runs
// it: no other process of the same user can read its memory or attach to it, and it leaves no
// core.
TEST_F(HostHardening, TheHostIsNotDumpable) {
  ASSERT_TRUE(write_file(config(), base_config()));
  QProcess host;
  host.setWorkingDirectory(run.folder());
  host.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  uid_t runs_as = ::getuid();
  if (runs_as == 0) {
    // Root owns every /proc file anyway: run the host as an ordinary user to see the change.
    ASSERT_EQ(::chmod(run.folder().toLocal8Bit().constData(), 0755), 0);
    runs_as = kNobody;
    host.setChildProcessModifier([] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(127);
    });
  }
  host.start(TESSIVO_HOST, {"--headless", "--simulate", "--config", "robot.ini"});
  ASSERT_TRUE(host.waitForStarted(10000));
  QByteArray said;
  for (int i = 0; i < 200 && !said.contains("Listening on port"); ++i) {
    host.waitForReadyRead(100);
    said += host.readAllStandardOutput();
  }
  ASSERT_TRUE(said.contains("Listening on port")) << text(said + host.readAllStandardError());
  const std::string proc = "/proc/" + std::to_string(host.processId());
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  const QByteArray status = read_file(QString::fromStdString(proc + "/status"));
  EXPECT_TRUE(status.contains("\nUid:\t" + QByteArray::number(runs_as) + "\t")) << text(status);
  EXPECT_EQ(st.st_uid, 0u) << "the host's /proc files belong to its user: it is dumpable";
  host.terminate();
  EXPECT_TRUE(host.waitForFinished(15000));
}

// tessivo-script run: SIGTERM and SIGHUP stop the script at its next step, as Ctrl-C does.
TEST(ScriptRunSignals, TermAndHangUpStopTheScriptAtItsNextStep) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString script = dir.filePath("slow.ext");
  ASSERT_TRUE(write_file(script, "M1 1500;\nD30000;\nM2 1000;\nE;\n"));
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    QProcess tool;
    tool.start(TESSIVO_SCRIPT_TOOL, {"run", script, "--simulate"});
    ASSERT_TRUE(tool.waitForStarted(10000));
    QByteArray out;
    for (int i = 0; i < 200 && !out.contains("2. Delay"); ++i) {
      tool.waitForReadyRead(100);
      out += tool.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("2. Delay")) << text(out);
    ::kill(static_cast<pid_t>(tool.processId()), signal_number);
    ASSERT_TRUE(tool.waitForFinished(20000));
    out += tool.readAllStandardOutput();
    const QByteArray err = tool.readAllStandardError();
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 128 + signal_number) << text(err);
    EXPECT_EQ(out, "1. Move 1 Servos/Motors\n2. Delay 30000 Millisec\n");
    EXPECT_TRUE(err.contains("interrupted")) << text(err);
  }
}

}  // namespace
}  // namespace tessivo::system_test

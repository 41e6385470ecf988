// The real tessivo-host against what can go wrong around it: a configuration that is not a
// regular file, password keys that are not private, damaged or replaced, a password written
// by hand, stop signals at any time, saves cut short, and another process of the same user
// looking into its memory, hosts stopped or killed during their start and the locks they held.
// tessivo-script run and its stop signals too.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/FileFaults.h"
#include "maestro/SerialPort.h"
#include "support/EventLoopWait.h"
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

// Whether [pid] has a handler of its own for [signal_number] (SigCgt of /proc/PID/status).
bool catches(qint64 pid, int signal_number) {
  const QByteArray status = read_file(QString("/proc/%1/status").arg(pid));
  const qsizetype at = status.indexOf("SigCgt:\t");
  if (at < 0) return false;
  bool ok = false;
  const qulonglong caught = status.mid(at + 8, 16).toULongLong(&ok, 16);
  return ok && ((caught >> (signal_number - 1)) & 1) != 0;
}

// A host of [run]'s folder, headless, with [extra] options; its output is read when it ended.
// It starts with the stop signals' default actions, whatever this test inherited: a signal
// ignored here (SIGINT in a job a shell put in the background, SIGHUP under nohup) would stay
// ignored in the host until its handler is in place, and one sent before would be lost.
std::unique_ptr<QProcess> start_host(const HostRun& run, const QStringList& extra) {
  auto host = std::make_unique<QProcess>();
  host->setChildProcessModifier([] {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
      ::sigaction(signal_number, &fallback, nullptr);
      sigaddset(&stops, signal_number);
    }
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  });
  host->setWorkingDirectory(run.folder());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", run.path("config"));
  host->setProcessEnvironment(env);
  host->start(TESSIVO_HOST, QStringList{"--headless", "--config", "robot.ini"} + extra);
  return host;
}

// Waits until [host] has its stop handler in place; false when it ended first.
bool handler_in_place(QProcess& host) {
  return tessivo::testing::run_until(
             [&] {
               return host.state() != QProcess::Running || catches(host.processId(), SIGTERM);
             },
             20000) &&
         host.state() == QProcess::Running;
}

// However early it comes, a stop signal ends the host through its own stop once its handler is
// in place: exit 0 and "Stopped", with no lock left behind, neither the configuration's nor the
// serial port's, so the host started after it at once opens the port. Before that (the
// program still loading) the signal's default action ends it, when it holds nothing yet.
TEST_F(HostHardening, AStopSignalAtAnyPointOfTheStartEndsTheHostAndLeavesNoLock) {
  ASSERT_TRUE(run.configure(base_config()));
  SimProcess sim;
  ASSERT_TRUE(sim.start({})) << "maestro-sim did not start";
  const QStringList on_sim = {"--serial-device", sim.path()};
  struct Row {
    int signal_number;
    bool simulate;  // the host's own emulator, else maestro-sim
    bool at_once;   // right after the program started, maybe before its handler is in place
    std::chrono::microseconds after_handler;
  };
  std::vector<Row> rows;
  for (const int signal_number : {SIGHUP, SIGTERM, SIGINT}) {
    for (const bool simulate : {false, true}) {
      rows.push_back({signal_number, simulate, true, {}});
      rows.push_back({signal_number, simulate, false, std::chrono::microseconds(0)});
    }
  }
  // The first 50 ms of the start: every 2.5 ms on maestro-sim, every 5 ms on its own emulator.
  for (int step = 0; step <= 20; ++step)
    rows.push_back({SIGTERM, step % 2 == 1, false, std::chrono::microseconds(2500 * step)});

  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.signal_number) + (row.simulate ? " --simulate" : "") +
                 (row.at_once ? " at once" : " after ") +
                 std::to_string(row.after_handler.count()) + " us");
    const std::unique_ptr<QProcess> host =
        start_host(run, row.simulate ? QStringList{"--simulate"} : on_sim);
    ASSERT_TRUE(host->waitForStarted(10000));
    if (!row.at_once) {
      ASSERT_TRUE(handler_in_place(*host)) << text(host->readAll());
      std::this_thread::sleep_for(row.after_handler);  // the point of the start to stop at
    }
    const qint64 pid = host->processId();
    ::kill(static_cast<pid_t>(pid), row.signal_number);
    ASSERT_TRUE(host->waitForFinished(20000));
    const QByteArray out = host->readAllStandardOutput();
    const QByteArray said = out + host->readAllStandardError();
    if (host->exitStatus() == QProcess::CrashExit) {
      EXPECT_TRUE(row.at_once) << "ended by the signal with its handler in place: " << text(said);
      EXPECT_EQ(host->exitCode(), row.signal_number);
    } else {
      EXPECT_EQ(host->exitCode(), 0) << text(said);
      EXPECT_TRUE(said.contains("Stopped")) << text(said);
    }
    EXPECT_EQ(names_in(run.folder()), std::set<std::string>({"config", "robot.ini"}));
    // The port's lock, on the terminal the host was to open, if this host left it. Its own
    // emulator's terminal may have gone to another program of the machine since, with a lock
    // of its own; and a lock of a program killed earlier (SIGKILL leaves its lock behind) on
    // the same terminal number is not this host's doing either.
    const QByteArray emulator = "Emulator on ";
    const QString device =
        !row.simulate ? sim.path()
        : out.contains(emulator)
            ? QString::fromUtf8(out.mid(out.indexOf(emulator) + emulator.size()).split('\n')[0])
            : QString();
    if (!device.isEmpty()) {
      const QString port_lock = QString::fromStdString(serial_lock_file(device.toStdString()));
      const QByteArray owner = read_file(port_lock).split('\n').first();
      EXPECT_FALSE(QFile::exists(port_lock) && (owner.isEmpty() || owner.toLongLong() == pid))
          << port_lock.toStdString() << " of process " << text(owner);
    }
  }

  const std::unique_ptr<QProcess> host = start_host(run, on_sim);
  QByteArray said;
  while (!said.contains("Listening on port") && host->waitForReadyRead(20000))
    said += host->readAllStandardOutput();
  EXPECT_TRUE(said.contains("Serial port: Connected to Port#")) << text(said);
  host->terminate();
  EXPECT_TRUE(host->waitForFinished(15000));
}

// A host killed while it starts (SIGKILL: no handler runs) leaves the configuration's lock and
// the port's behind, with its ended process in them, or empty when it died between making one
// and writing to it. The host started after it at once opens the port and saves; so does a
// --set-password.
TEST_F(HostHardening, AfterAHostIsKilledDuringItsStartTheNextOpensThePortAndSaves) {
  ASSERT_TRUE(run.configure(base_config()));
  SimProcess sim;
  ASSERT_TRUE(sim.start({})) << "maestro-sim did not start";
  const std::string port_lock = serial_lock_file(sim.path().toStdString());
  ASSERT_FALSE(port_lock.empty());
  const QStringList on_sim = {"--serial-device", sim.path()};
  const std::string config_lock = run.path("robot.ini.lock").toStdString();
  struct Row {
    const char* name;
    std::optional<std::chrono::microseconds> killed_after_handler;  // none: empty locks left
  };
  std::vector<Row> rows = {{"empty locks, just made", std::nullopt}};
  for (int step = 0; step < 10; ++step)
    rows.push_back({"killed", std::chrono::microseconds(5000 * step)});

  for (const Row& row : rows) {
    SCOPED_TRACE(
        std::string(row.name) + " " +
        std::to_string(row.killed_after_handler.value_or(std::chrono::microseconds(0)).count()) +
        " us");
    if (row.killed_after_handler) {
      const std::unique_ptr<QProcess> host = start_host(run, on_sim);
      ASSERT_TRUE(host->waitForStarted(10000));
      ASSERT_TRUE(handler_in_place(*host)) << text(host->readAll());
      std::this_thread::sleep_for(*row.killed_after_handler);  // the point of the start
      host->kill();
      ASSERT_TRUE(host->waitForFinished(20000));
    } else {
      ASSERT_TRUE(write_file(QString::fromStdString(config_lock), {}));
      ASSERT_TRUE(write_file(QString::fromStdString(port_lock), {}));
    }

    const std::unique_ptr<QProcess> host = start_host(run, on_sim + QStringList{"--save"});
    QByteArray said;
    while (!said.contains("Listening on port") && host->waitForReadyRead(20000))
      said += host->readAllStandardOutput();
    EXPECT_TRUE(said.contains("Serial port: Connected to Port#")) << text(said);
    host->terminate();
    ASSERT_TRUE(host->waitForFinished(20000));
    said += host->readAllStandardOutput() + host->readAllStandardError();
    EXPECT_EQ(host->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host->exitCode(), 0) << text(said);
    EXPECT_FALSE(said.contains("cannot save")) << text(said);
    EXPECT_TRUE(read_file(config()).contains("Com_Connected=Connected to Port#"))
        << text(read_file(config()));
    EXPECT_EQ(names_in(run.folder()), std::set<std::string>({"config", "robot.ini"}));
    EXPECT_FALSE(fs::exists(port_lock)) << port_lock;
  }

  ASSERT_TRUE(write_file(QString::fromStdString(config_lock), {}));
  QByteArray said;
  EXPECT_EQ(set_password("Other1", &said), 0) << text(said);
  EXPECT_EQ(names_in(run.folder()), std::set<std::string>({"config", "robot.ini"}));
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

// Bad input where it enters the system: the configuration file the host reads at start, script
// files given to tessivo-script, and settings strings sent by a client. Each must end in a
// clear error or the silent refusal, never a crash, a hang or a changed file.
#include <gtest/gtest.h>

#include <memory>

#include "system/system_support.h"

namespace tessivo::system_test {
namespace {

// Feeds damaged or extreme input to the host and the script tool, run as separate processes, and
// judges them by exit code, output and the bytes left on disk. Two groups write a broken
// configuration file, run the host on it and read the file back to see that it is unchanged.
// Another gives generated scripts to the tool and accepts either verdict within a time limit. The
// last keeps one host running, sends it settings strings through a client and compares each
// settings reply with one taken before the first string.
constexpr int kConfigError = 3;
constexpr int kChannels = 24;
constexpr int kParallelRuns = 8;

// Every key of the bag that holds a number or a boolean.
std::vector<std::string> numeric_keys() {
  // Ten fixed keys and three for each of the 24 channels, from Channel1_Port to Channel24_Dev,
  // make 82 keys.
  std::vector<std::string> keys = {"Com_Baud",      "User_Limit",    "Com_Port",
                                   "TCP_Port",      "Channel_Limit", "Version",
                                   "Enable_Events", "Rec_Msg_Valid", "NumberOfPortsUpdated",
                                   "Activator"};
  for (int n = 1; n <= kChannels; ++n)
    for (const char* field : {"_Port", "_Type", "_Dev"})
      keys.push_back("Channel" + std::to_string(n) + field);
  return keys;
}

// One start of the host. The process is made only when its batch starts; a QProcess can be neither
// copied nor moved, so it is held by pointer and the struct itself can only be moved.
struct StartRun {
  std::string key;
  QByteArray file;
  std::unique_ptr<QProcess> process;
};

TEST(BagReader, EveryNumericKeyWithAWrongTypeEndsWithAClearMessage) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::vector<StartRun> runs;
  int index = 0;
  for (const std::string& key : numeric_keys()) {
    // A word, a number beyond the range of a double, and two raw bytes that are not text. With 82
    // keys this makes 246 runs.
    for (const QByteArray& value :
         {QByteArray("seven"), QByteArray("1e400"), QByteArray("\x01\xff")}) {
      StartRun run;
      run.key = key;
      run.file =
          "[RobotControl]\nTCP_Port=0\n" + QByteArray::fromStdString(key) + "=" + value + "\n";
      // The general form would name TCP_Port twice, first with 0 and then with the bad value, so
      // this key gets a file with the bad line alone.
      if (key == "TCP_Port") run.file = "[RobotControl]\nTCP_Port=" + value + "\n";
      runs.push_back(std::move(run));
      ++index;
    }
  }
  // Start them in batches: each run is a short-lived process that must refuse at once.
  for (size_t first = 0; first < runs.size(); first += kParallelRuns) {
    // The last batch may be short: 246 runs make 30 batches of 8 and one of 6, where first is 240
    // and last is held at 246.
    const size_t last = std::min(runs.size(), first + kParallelRuns);
    for (size_t i = first; i < last; ++i) {
      const QString name = dir.filePath(QString("bad%1.ini").arg(i));
      ASSERT_TRUE(write_file(name, runs[i].file));
      runs[i].process = std::make_unique<QProcess>();
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      // Points the host's configuration folder into the temporary dir, so a run neither reads nor
      // changes the settings of the user who runs the tests.
      env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
      env.insert("QT_QPA_PLATFORM", "offscreen");
      runs[i].process->setProcessEnvironment(env);
      runs[i].process->setWorkingDirectory(dir.path());
      // start() does not wait for the process to end, so the whole batch runs side by side; the
      // results are collected in the second loop.
      runs[i].process->start(TESSIVO_HOST,
                             {"--headless", "--simulate", "--save", "--config", name});
    }
    for (size_t i = first; i < last; ++i) {
      QProcess& p = *runs[i].process;
      const bool ended = p.waitForFinished(20000);
      // A process that hangs is killed and waited for, so that it does not outlive the test; the
      // failure is still reported through ended.
      if (!ended) p.kill(), p.waitForFinished(5000);
      const QByteArray said = p.readAllStandardError();
      EXPECT_TRUE(ended) << runs[i].file.constData();
      // A crash also ends the process, so the exit status is checked apart from the exit code.
      EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << runs[i].file.constData();
      EXPECT_EQ(p.exitCode(), kConfigError) << runs[i].file.constData() << said.constData();
      EXPECT_TRUE(said.contains(QByteArray::fromStdString(runs[i].key))) << said.constData();
      // The run was given --save, so this shows that a refused start does not write the file back,
      // not even in a tidied form.
      EXPECT_EQ(read_file(dir.filePath(QString("bad%1.ini").arg(i))), runs[i].file);
    }
  }
}

// One way to spoil a stored password. The name becomes the test's suffix, and "KeyFileGone" is
// also compared in the test body, so renaming that case alone would leave its key folder in place.
struct PasswordDamage {
  const char* name;
  QByteArray (*damage)(const QByteArray& stored);
};

class DamagedPassword : public ::testing::TestWithParam<PasswordDamage> {};

TEST_P(DamagedPassword, HostRefusesToStartAndKeepsTheFile) {
  HostRun host;
  ASSERT_TRUE(host.configure(base_config(2)));
  const QByteArray good = read_file(host.path("robot.ini"));
  // The 9 is the length of "Password=", so at is the first byte of the value.
  const qsizetype at = good.indexOf("Password=") + 9;
  const qsizetype end = good.indexOf('\n', at);
  QByteArray stored = good.mid(at, end - at);
  const bool quoted = stored.startsWith('"');  // the INI writer quotes values with '/' or '+'
  if (quoted) stored = stored.mid(1, stored.size() - 2);
  // Stops the test if the search above cut out something other than a protected password; the
  // damage would then prove nothing.
  ASSERT_TRUE(stored.startsWith("tessivo-protected:")) << good.constData();
  const QByteArray damaged = GetParam().damage(stored);
  // The quotes taken off above go back on and everything around the value is kept byte for byte,
  // so the password is the only difference from the good file.
  const QByteArray bad = good.left(at) + (quoted ? '"' + damaged + '"' : damaged) + good.mid(end);
  ASSERT_TRUE(write_file(host.path("robot.ini"), bad));
  if (QByteArray(GetParam().name) == "KeyFileGone")
    QDir(host.path("config/tessivo")).removeRecursively();
  QByteArray said;
  EXPECT_EQ(
      host.run_host({"--headless", "--simulate", "--save", "--config", "robot.ini"}, "", &said),
      kConfigError)
      << said.constData();
  EXPECT_TRUE(said.contains("Password")) << said.constData();
  // The error must name the setting without giving away the password in clear.
  EXPECT_FALSE(said.contains(kPassword));
  EXPECT_EQ(read_file(host.path("robot.ini")), bad);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedPassword,
    ::testing::Values(
        PasswordDamage{"OneCharacterChanged",
                       [](const QByteArray& s) {
                         QByteArray d = s;
                         // Swaps to 'B' when the character is already 'A', so the result differs
                         // from the stored value whatever it was.
                         d[d.size() - 5] = d[d.size() - 5] == 'A' ? 'B' : 'A';
                         return d;
                       }},
        PasswordDamage{"Truncated", [](const QByteArray& s) { return s.left(s.size() / 2); }},
        PasswordDamage{"NotBase64",
                       [](const QByteArray& s) {
                         // The marker "tessivo-protected:" is 18 characters long, so the search
                         // from 18 finds the colon after the version; with version 1 that is
                         // position 19, and the first 20 characters are kept. None of the bytes
                         // added belongs to the Base64 alphabet.
                         return s.left(s.indexOf(':', 18) + 1) + QByteArray("\x01\xfe%%%%");
                       }},
        PasswordDamage{"MarkerOnly",
                       [](const QByteArray&) { return QByteArray("tessivo-protected:1:"); }},
        PasswordDamage{"KeyFileGone", [](const QByteArray& s) { return s; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The content is made by a function called in the test body, so the large texts are not built
// while the tests are being registered.
struct ScriptFile {
  const char* name;
  QByteArray (*make)();
};

class ScriptTool : public ::testing::TestWithParam<ScriptFile> {};

TEST_P(ScriptTool, CheckEndsWithAVerdict) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("bad.ext");
  ASSERT_TRUE(write_file(path, GetParam().make()));
  QProcess tool;
  tool.start(TESSIVO_SCRIPT_TOOL, {"check", "--listing", path});
  const auto started = Clock::now();
  ASSERT_TRUE(tool.waitForStarted(10000));
  // Drain while it runs: a listing of a large file must not block on a full pipe.
  qint64 listed = 0;
  // Waits in slices of 100 ms, so output is taken regularly and the 60 s limit is looked at
  // between slices.
  while (!tool.waitForFinished(100) && Clock::now() - started < std::chrono::seconds(60))
    listed += tool.readAllStandardOutput().size();
  listed += tool.readAllStandardOutput().size();
  // The loop also ends when time runs out, so the state tells a finished tool from one still
  // running.
  ASSERT_EQ(tool.state(), QProcess::NotRunning) << "no verdict within 60 s";
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
  // Both 0 and 1 count as a verdict: the test asks that the tool decides, not what it decides.
  EXPECT_TRUE(tool.exitCode() == 0 || tool.exitCode() == 1) << tool.exitCode();
  EXPECT_GT(listed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScriptTool,
    ::testing::Values(
        ScriptFile{"BinaryData",
                   [] {
                     QByteArray b;
                     // 7919 is odd, so every 256 steps give each byte value once, in a scattered
                     // order that starts 0x00, 0xEF, 0xDE. The largest product, 65535 * 7919,
                     // still fits in a 32-bit int.
                     for (int i = 0; i < 65536; ++i) b += static_cast<char>((i * 7919) & 0xff);
                     return b;
                   }},
        ScriptFile{"EveryByteOnEveryLine",
                   [] {
                     QByteArray line;
                     // LF is left out because it would split the line; the other 255 values, NUL
                     // and CR among them, stay in.
                     for (int c = 0; c < 256; ++c)
                       if (c != '\n') line += static_cast<char>(c);
                     QByteArray b;
                     for (const char* letter : {"M", "V", "A", "D", "G", "J", "S", "I", "K", "P"})
                       b += letter + line + "\n";
                     return b + "E\n";
                   }},
        ScriptFile{"HundredThousandCharacterLines",
                   [] {
                     // The jump's name is made of 'x' and the label's of 'y', so the two long
                     // names never match.
                     return "M " + QByteArray(100000, '1') + ";\nG " + QByteArray(100000, 'x') +
                            ";\n:" + QByteArray(100000, 'y') + ";\nM" + QByteArray(100000, ' ') +
                            "\n" + QByteArray(100000, ';') + "\nE\n";
                   }},
        ScriptFile{"TenThousandLines",
                   [] {
                     QByteArray b;
                     for (int i = 0; i < 10000; ++i)
                       b += ":l" + QByteArray::number(i) + ";\nG l" + QByteArray::number(i) + ";\n";
                     // The cut is by bytes, not lines: half of the 167780 bytes holds 10130 whole
                     // lines out of 20000, as the early labels have fewer digits.
                     return b.left(b.size() / 2) + "E\n";
                   }},
        ScriptFile{"TenThousandPairs",
                   [] {
                     QByteArray pairs;
                     for (int i = 0; i < 10000; ++i) pairs += " 1 2000";
                     // The A line declares 24 targets but is followed by 20000 numbers.
                     return "M" + pairs + ";\nV" + pairs + ";\nA 0 24" + pairs + ";\nE\n";
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings string: length 3K+1 with its checksum (sum of the bytes before it, mod 255).
QByteArray settings_text(int length, bool good_checksum, int salt) {
  // [length] counts the checksum byte too. Length 4 with salt 1 gives 12, 0, 1 and the checksum
  // 13, or 14 when a bad one is asked for; length 0 gives an empty string.
  QByteArray text;
  int sum = 0;
  for (int i = 0; i + 1 < length; ++i) {
    const int field = i % 3;
    // Device 12 and the channel's own port keep the robot usable; types vary with the salt.
    int value = field == 0 ? 12 : field == 1 ? (i / 3) : ((i / 3 + salt) % 3);
    text += static_cast<char>(value);
    sum += value;
  }
  if (length > 0) {
    int check = sum % 255;
    // The step wraps within 0 to 254, so the bad checksum always differs from the good one: 254
    // becomes 0.
    if (!good_checksum) check = (check + 1) % 255;
    text += static_cast<char>(check);
  }
  return text;
}

bool valid_settings(const QByteArray& text) {
  if (text.isEmpty() || text.size() % 3 != 1) return false;
  int sum = 0;
  // The casts matter where char is signed: a byte of 200 would otherwise be added as -56.
  for (qsizetype i = 0; i + 1 < text.size(); ++i) sum += static_cast<unsigned char>(text[i]);
  return sum % 255 == static_cast<unsigned char>(text.back());
}

TEST(SettingsString, EveryLengthWithGoodAndBadChecksums) {
  HostRun host;
  ASSERT_TRUE(host.configure(base_config(1, "Channel_Limit=24\n")));
  const int port = host.start();
  ASSERT_GT(port, 0) << host.errors().constData();
  Client c;
  ASSERT_TRUE(c.login(port));
  ASSERT_TRUE(c.send(settings_request()));
  // Taken before any string is sent, this is the reply that the later ones must equal.
  const QByteArray first = c.read_reply(10000);
  ASSERT_TRUE(first.startsWith("sr1-")) << first.constData();

  // 22 covers seven whole channels (3 * 7 + 1). The long run goes past 73, the length for 24
  // channels, and so also tries strings that name more channels than the limit set above.
  const int longest = long_run() ? 80 : 22;
  int salt = 1;
  int skipped = 0;
  for (int length = 0; length <= longest; ++length) {
    for (const bool good : {true, false}) {
      const QByteArray text = settings_text(length, good, salt++);
      // A '-' next to a field boundary would move the markers: such strings are not
      // representable in a request and are left out.
      if (text.contains('-')) {
        ++skipped;
        continue;
      }
      // The string and a settings request travel in one message, so the next reply must be the
      // settings reply, which shows that the host got past the string.
      ASSERT_TRUE(c.send("rr1-25--" + text + "--0-ss1" + settings_request()));
      const QByteArray reply = c.read_reply(10000);
      ASSERT_TRUE(reply.startsWith("sr1-"))
          << "length " << length << " " << reply.toHex().constData();
      // A settings update changes the channel properties only; the live channel table
      // that the settings reply reports keeps its values, whether the string was taken or not.
      EXPECT_EQ(reply, first) << "length " << length << " good " << good << " valid "
                              << valid_settings(text);
    }
  }
  // Puts the number of skipped strings in the test report, so that the gap in coverage can be
  // seen.
  RecordProperty("strings_left_out", skipped);
  ASSERT_TRUE(host.running());
  // The robot still answers on the channels the strings named.
  ASSERT_TRUE(c.send(read_request(1)));
  EXPECT_EQ(c.read_reply(10000).left(7), "cr1-1--");
}

}  // namespace
}  // namespace tessivo::system_test

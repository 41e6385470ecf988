// The man pages against the code: the keys of tessivo.ini(5) against what the host reads (the
// control's property bag keys, and the [Host] and [ChannelN] keys found where the host reads
// them), the options of each page against its program's --help, and the sections of each page.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <map>
#include <set>
#include <string>

#include "base/PropertyBagIO.h"

namespace {

const QString kSource = QStringLiteral(TESSIVO_SOURCE_DIR);

QString read_text(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

QString page_source(const QString& page) {
  return read_text(kSource + "/docs/man/" + page + ".scd");
}

// A key of the page: its description (the indented lines under "*Key=*...").
using Keys = std::map<QString, QString>;

// The keys of each "# SECTION [Name]" of a page in scdoc, by section name.
std::map<QString, Keys> documented_keys(const QString& text) {
  std::map<QString, Keys> sections;
  static const QRegularExpression section_re(QStringLiteral(R"(^# SECTION \[(\w+)\]$)"));
  static const QRegularExpression key_re(QStringLiteral(R"(^\*(\w+)=\*)"));
  Keys* section = nullptr;
  QString* description = nullptr;
  for (const QString& line : text.split('\n')) {
    if (line.startsWith("# ")) {
      const QRegularExpressionMatch m = section_re.match(line);
      section = m.hasMatch() ? &sections[m.captured(1)] : nullptr;
      description = nullptr;
      continue;
    }
    if (section == nullptr) continue;
    const QRegularExpressionMatch m = key_re.match(line);
    if (m.hasMatch()) {
      EXPECT_EQ(section->count(m.captured(1)), 0u) << "documented twice: " << line.toStdString();
      description = &(*section)[m.captured(1)];
    } else if (description != nullptr && line.startsWith('\t')) {
      *description += line.mid(1) + ' ';
    } else if (!line.isEmpty()) {
      description = nullptr;
    }
  }
  return sections;
}

// A numbered key as the page names it: Channel4_Type as ChannelN_Type, Scriptname2 as
// ScriptnameN.
QString pattern_of(const QString& key) {
  QString name = key;
  name.replace(QRegularExpression(QStringLiteral(R"(^Channel\d+_)")), QStringLiteral("ChannelN_"));
  name.replace(QRegularExpression(QStringLiteral(R"(^Scriptname\d+$)")),
               QStringLiteral("ScriptnameN"));
  return name;
}

// The keys the host reads from its configuration, by section, found in the sources of the
// programs: "Host/Key" and "RobotControl/Key" read directly, and the keys of the channel
// sections read as section + "Key" where the section is "Channel%1/".
std::map<QString, std::set<QString>> keys_read_by_the_host() {
  std::map<QString, std::set<QString>> read;
  static const QRegularExpression direct(QStringLiteral(R"re("(Host|RobotControl)/(\w+)")re"));
  static const QRegularExpression channel(QStringLiteral(R"re(section \+ "(\w+)")re"));
  QDirIterator it(kSource + "/apps", {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString text = read_text(it.next());
    for (auto m = direct.globalMatch(text); m.hasNext();) {
      const QRegularExpressionMatch found = m.next();
      read[found.captured(1)].insert(found.captured(2));
    }
    if (!text.contains(QStringLiteral("\"Channel%1/\""))) continue;
    for (auto m = channel.globalMatch(text); m.hasNext();) read["ChannelN"].insert(m.next().captured(1));
  }
  return read;
}

// "Default: *value*" of a description, or "none" for "Default: none".
QString documented_default(const QString& description) {
  static const QRegularExpression re(QStringLiteral(R"(Default: (\*([^*]*)\*|none))"));
  const QRegularExpressionMatch m = re.match(description);
  if (!m.hasMatch()) return {};
  return m.captured(2).isNull() ? QStringLiteral("none") : m.captured(2);
}

TEST(ManPages, EveryPropertyBagKeyIsInTheConfigurationPageWithItsDefault) {
  const auto sections = documented_keys(page_source("tessivo.ini.5"));
  ASSERT_TRUE(sections.count("RobotControl"));
  const Keys& documented = sections.at("RobotControl");
  std::set<QString> names;
  for (const tessivo::BagKey& key : tessivo::property_bag_keys()) {
    const QString name = pattern_of(QString::fromStdString(key.name));
    names.insert(name);
    SCOPED_TRACE(key.name);
    ASSERT_TRUE(documented.count(name)) << "[RobotControl] " << name.toStdString()
                                        << " is not in tessivo.ini(5)";
    const QString shown = documented_default(documented.at(name));
    ASSERT_FALSE(shown.isEmpty()) << "no default for " << name.toStdString();
    if (name != QString::fromStdString(key.name)) continue;  // one default per channel or slot
    const QString actual = key.default_value.toString();
    EXPECT_EQ(shown.toStdString(), actual.isEmpty() ? "none" : actual.toStdString());
  }
  for (const auto& [name, description] : documented)
    EXPECT_TRUE(names.count(name)) << "tessivo.ini(5) documents [RobotControl] "
                                   << name.toStdString() << ", which is no property";
}

TEST(ManPages, EveryHostAndChannelKeyTheHostReadsIsInTheConfigurationPage) {
  const auto sections = documented_keys(page_source("tessivo.ini.5"));
  const auto read = keys_read_by_the_host();
  // Where the search found nothing, the host's reading moved: the search must follow it.
  ASSERT_TRUE(read.count("Host") && read.at("Host").count("Timing"));
  ASSERT_TRUE(read.count("ChannelN") && read.at("ChannelN").count("Speed"));
  for (const QString& section : {QStringLiteral("Host"), QStringLiteral("ChannelN")}) {
    ASSERT_TRUE(sections.count(section)) << section.toStdString();
    const Keys& documented = sections.at(section);
    for (const QString& key : read.at(section)) {
      ASSERT_TRUE(documented.count(key))
          << "[" << section.toStdString() << "] " << key.toStdString()
          << " is read by the host but not in tessivo.ini(5)";
      EXPECT_FALSE(documented_default(documented.at(key)).isEmpty())
          << "no default for [" << section.toStdString() << "] " << key.toStdString();
    }
    for (const auto& [key, description] : documented)
      EXPECT_TRUE(read.at(section).count(key))
          << "tessivo.ini(5) documents [" << section.toStdString() << "] " << key.toStdString()
          << ", which the host does not read";
  }
  // Keys of [RobotControl] that the host reads itself are properties too.
  const Keys& control = sections.at("RobotControl");
  ASSERT_TRUE(read.count("RobotControl"));
  for (const QString& key : read.at("RobotControl"))
    EXPECT_TRUE(control.count(key)) << key.toStdString();
}

struct Program {
  const char* page;
  const char* path;
};

const Program kPrograms[] = {
    {"tessivo-host.1", TESSIVO_HOST_PROGRAM},
    {"tessivo-script.1", TESSIVO_SCRIPT_PROGRAM},
    {"dranvek-client.1", DRANVEK_CLIENT_PROGRAM},
    {"maestro-sim.1", MAESTRO_SIM_PROGRAM},
};

QString help_of(const char* program) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // What Qt leaves allocated at exit is no fault of --help.
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromUtf8(program), {"--help"});
  EXPECT_TRUE(process.waitForFinished(60000)) << program;
  EXPECT_EQ(process.exitCode(), 0) << program;
  return QString::fromLocal8Bit(process.readAll());
}

TEST(ManPages, EveryOptionOfAProgramsHelpIsInItsPage) {
  static const QRegularExpression option(QStringLiteral(R"((?<![\w-])--[a-z][a-z-]*[a-z])"));
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.page);
    const QString help = help_of(program.path);
    const QString page = page_source(program.page);
    std::set<QString> options;
    for (auto m = option.globalMatch(help); m.hasNext();) options.insert(m.next().captured(0));
    EXPECT_TRUE(options.count("--version")) << help.toStdString();
    for (const QString& name : options)
      EXPECT_TRUE(page.contains("*" + name + "*"))
          << name.toStdString() << " of --help is not in " << program.page;
  }
}

TEST(ManPages, EveryPageHasTheSectionsAReaderLooksFor) {
  const QStringList pages = {"tessivo-host.1", "tessivo-script.1", "dranvek-client.1",
                             "maestro-sim.1", "tessivo.ini.5"};
  const QStringList sections = {"NAME",        "SYNOPSIS",    "DESCRIPTION", "EXIT STATUS",
                                "ENVIRONMENT", "FILES",       "EXAMPLES",    "SEE ALSO"};
  for (const QString& page : pages) {
    SCOPED_TRACE(page.toStdString());
    const QString text = page_source(page);
    // The first line names the page as its file does.
    const QString name = page.section('.', 0, -2);
    const QString section = page.section('.', -1);
    EXPECT_TRUE(text.startsWith(name + "(" + section + ") ")) << text.left(80).toStdString();
    for (const QString& heading : sections)
      EXPECT_TRUE(text.contains("\n# " + heading + "\n")) << heading.toStdString();
    // Every page of this project it refers to exists.
    static const QRegularExpression ref(QStringLiteral(R"(\*((?:tessivo|dranvek|maestro)[\w.-]*)\*\((\d)\))"));
    for (auto m = ref.globalMatch(text); m.hasNext();) {
      const QRegularExpressionMatch found = m.next();
      const QString target = found.captured(1) + "." + found.captured(2);
      EXPECT_TRUE(pages.contains(target)) << "refers to " << target.toStdString();
    }
  }
}

}  // namespace

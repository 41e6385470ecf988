// What every program says to --version and to an option it does not know: the project's
// version on standard output, and one line on standard error that points at --help.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace {

struct Program {
  const char* name;
  const char* path;
};

const Program kPrograms[] = {
    {"tessivo-host", TESSIVO_HOST},
    {"tessivo-script", TESSIVO_SCRIPT_TOOL},
    {"dranvek-client", TESSIVO_DRANVEK_CLIENT},
    {"maestro-sim", TESSIVO_MAESTRO_SIM},
};

struct Outcome {
  int code = -1;
  QByteArray out;
  QByteArray err;
};

Outcome run(const char* path, const QStringList& args) {
  QTemporaryDir dir;
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Nothing a program does here may touch the user's key or settings.
  env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(dir.path());
  process.start(path, args);
  Outcome outcome;
  if (!process.waitForFinished(20000)) {
    process.kill();
    process.waitForFinished();
    return outcome;
  }
  outcome.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  outcome.out = process.readAllStandardOutput();
  outcome.err = process.readAllStandardError();
  return outcome;
}

TEST(ProgramOptions, VersionIsTheProjectVersion) {
  for (const Program& program : kPrograms) {
    const Outcome r = run(program.path, {"--version"});
    EXPECT_EQ(r.code, 0) << program.name << ": " << r.err.toStdString();
    EXPECT_EQ(r.out.toStdString(), std::string(program.name) + " " + TESSIVO_VERSION + "\n")
        << program.name;
    EXPECT_TRUE(r.err.isEmpty()) << program.name << ": " << r.err.toStdString();
  }
}

TEST(ProgramOptions, AnUnknownOptionIsOneLineAndExitTwo) {
  for (const Program& program : kPrograms) {
    for (const char* option : {"--no-such-option", "-Z"}) {
      const Outcome r = run(program.path, {option});
      EXPECT_EQ(r.code, 2) << program.name << " " << option;
      EXPECT_TRUE(r.out.isEmpty()) << program.name << " " << option;
      EXPECT_EQ(r.err.toStdString(),
                std::string(program.name) + ": unknown option '" + option + "'; try --help\n")
          << program.name;
    }
  }
}

// A value that follows the option does not change the message.
TEST(ProgramOptions, AnUnknownOptionWithAValueNamesTheOptionOnly) {
  const Outcome host = run(TESSIVO_HOST, {"--colour=red"});
  EXPECT_EQ(host.code, 2);
  EXPECT_EQ(host.err.toStdString(), "tessivo-host: unknown option '--colour'; try --help\n");
}

TEST(ProgramOptions, HelpStillExitsZero) {
  for (const Program& program : kPrograms) {
    const Outcome r = run(program.path, {"--help"});
    EXPECT_EQ(r.code, 0) << program.name;
    EXPECT_NE(r.out.indexOf("--version"), -1) << program.name << " --help names --version";
  }
}

}  // namespace

// The tessivo-script program: the listing on standard output and the exit codes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The exit code stays -1 when the pipe cannot be opened or the shell does not exit normally, so it
// cannot pass for one of the tool's codes.
struct Outcome {
  std::string out;
  int exit_code = -1;
};

// The command goes through the shell, which splits args at spaces, so a path containing a space
// would arrive as several words. Standard error is discarded, leaving only standard output in the
// outcome.
Outcome run_tool(const std::string& args) {
  Outcome outcome;
  const std::string command = std::string(TESSIVO_SCRIPT_BIN) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  // Reading to the end before pclose keeps the tool from blocking on a full pipe or losing its
  // output.
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    outcome.out.append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

// Binary mode keeps CR LF pairs as stored, so listings are compared byte for byte.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string kCases = SCRIPT_CASES_DIR;

TEST(TessivoScriptCheck, PrintsTheListingAndExitsZeroOnSuccess) {
  const Outcome outcome = run_tool("check --listing " + kCases + "/examples.ext");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, read_bytes(kCases + "/examples.listing"));
}

// A failed compile still prints its listing, and the exit code is 1 with or without --listing.
TEST(TessivoScriptCheck, ExitsOneWhenTheCompileFails) {
  const Outcome outcome = run_tool("check --listing " + kCases + "/missing_labels.ext");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, read_bytes(kCases + "/missing_labels.listing"));
  EXPECT_EQ(run_tool("check --listing " + kCases + "/empty.ext").exit_code, 1);
  EXPECT_EQ(run_tool("check " + kCases + "/empty.ext").exit_code, 1);
}

// Code 2 means that no compile took place, which sets it apart from the 1 of a script that was
// read and rejected.
TEST(TessivoScriptCheck, ExitsTwoOnUsageErrorsAndUnreadableFiles) {
  EXPECT_EQ(run_tool("").exit_code, 2);
  EXPECT_EQ(run_tool("check").exit_code, 2);
  EXPECT_EQ(run_tool("check a b").exit_code, 2);
  EXPECT_EQ(run_tool("frobnicate x").exit_code, 2);
  const Outcome missing = run_tool("check " + kCases + "/no-such-file.ext");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_EQ(run_tool("check " + kCases).exit_code, 2);  // a folder
}

}  // namespace

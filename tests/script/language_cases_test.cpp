// Language tests: every cases/NAME.ext compiles to exactly cases/NAME.listing, with the
// compile result and record fields that cases/NAME.result names.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

// Turns each .ext file in the cases folder into two parameterised tests, one on a fresh engine and
// one on an engine that has already compiled two other scripts. Both go through compile_case(),
// compare the listing byte for byte and then let check_result() read the expected record fields.
// Adding a case takes only new files in the folder.
const fs::path kCasesDir = SCRIPT_CASES_DIR;

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCasesDir)) {
    if (entry.path().extension() == ".ext") names.push_back(entry.path().stem().string());
  }
  // Directory iteration has no set order, so sorting keeps the order of the tests the same from
  // run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode keeps CR LF as it stands, so line ends count in the comparison. A file that cannot
// be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A failed ASSERT here returns from this helper only, which is why the callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void compile_case(ScriptEngineState& engine, const std::string& name) {
  const std::string path = (kCasesDir / (name + ".ext")).string();
  ASSERT_TRUE(load_script_file(engine, path, nullptr)) << path;
  compiler_parse(engine, 12);
}

// Checks the lines of NAME.result: "compile_ok true|false", "compiled_count N",
// "letters L G ..." (the kept records in order), "number K N", "value K N" (item 1).
void check_result(const ScriptEngineState& engine, const std::string& name) {
  std::istringstream result(read_bytes(kCasesDir / (name + ".result")));
  std::string line;
  while (std::getline(result, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "compile_ok") {
      std::string expected;
      fields >> expected;
      EXPECT_EQ(engine.compile_ok, expected == "true") << line;
    } else if (key == "compiled_count") {
      int expected = 0;
      fields >> expected;
      EXPECT_EQ(engine.compiled_count, expected) << line;
    } else if (key == "letters") {
      std::vector<std::string> expected;
      for (std::string letter; fields >> letter;) expected.push_back(letter);
      std::vector<std::string> actual;
      // Records count from 1. Comparing the whole vector also catches a record too many or too
      // few.
      for (int i = 1; i <= engine.compiled_count; ++i) {
        actual.push_back(engine.compiled_lines[static_cast<std::size_t>(i)].letter);
      }
      EXPECT_EQ(actual, expected) << line;
    } else if (key == "number" || key == "value") {
      int index = 0;
      int expected = 0;
      fields >> index >> expected;
      // Both bounds are checked before the record is indexed. "number 2 5" wants
      // compiled_lines[2].number to be 5, "value 2 5" wants items[1].value of the same record to
      // be 5.
      ASSERT_GE(index, 1);
      ASSERT_LE(index, engine.compiled_count) << line;
      const CompiledLine& record = engine.compiled_lines[static_cast<std::size_t>(index)];
      EXPECT_EQ(key == "number" ? record.number : record.items[1].value, expected) << line;
    } else if (!key.empty()) {
      // A misspelt key fails here instead of checking nothing, while a blank line leaves the key
      // empty and is passed over.
      ADD_FAILURE() << "unknown result line: " << line;
    }
  }
}

class LanguageCase : public ::testing::TestWithParam<std::string> {};

TEST_P(LanguageCase, CompilesToItsListing) {
  const std::string& name = GetParam();
  const std::string expected = read_bytes(kCasesDir / (name + ".listing"));
  auto engine = std::make_unique<ScriptEngineState>();
  ASSERT_NO_FATAL_FAILURE(compile_case(*engine, name));
  EXPECT_EQ(engine->listing, expected);
  check_result(*engine, name);
}

// The same case compiled right after a longer script must not see anything of it.
TEST_P(LanguageCase, CompilesTheSameAfterALongerScript) {
  const std::string& name = GetParam();
  const std::string expected = read_bytes(kCasesDir / (name + ".listing"));
  auto engine = std::make_unique<ScriptEngineState>();
  ASSERT_NO_FATAL_FAILURE(compile_case(*engine, "examples"));
  ASSERT_NO_FATAL_FAILURE(compile_case(*engine, "long_file"));
  ASSERT_NO_FATAL_FAILURE(compile_case(*engine, name));
  EXPECT_EQ(engine->listing, expected);
  check_result(*engine, name);
}

INSTANTIATE_TEST_SUITE_P(Cases, LanguageCase, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // The file stem becomes part of the test name, so it may hold only
                           // ASCII letters, digits and underscores.
                           return info.param;
                         });

}  // namespace
}  // namespace tessivo

// The scripts of docs/script-language.md: each compiles to the listing shown below it, checks
// clean unless it is one of the few shown for their faults, and the diagnostics shown for the
// error texts are the compiler's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"

namespace tessivo {
namespace {

struct Block {
  std::string tag;
  std::string body;
  std::string before;  // the text between the previous block and this one
};

std::vector<Block> blocks_of(const std::string& text) {
  std::vector<Block> blocks;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find("```", at);
    if (open == std::string::npos) break;
    const std::size_t tag_end = text.find('\n', open);
    const std::size_t close = text.find("```", tag_end);
    if (tag_end == std::string::npos || close == std::string::npos) break;
    blocks.push_back({text.substr(open + 3, tag_end - open - 3),
                      text.substr(tag_end + 1, close - tag_end - 1), text.substr(at, open - at)});
    at = close + 3;
  }
  return blocks;
}

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool is_listing(const std::string& body) {
  return body.rfind("1. <", 0) == 0 || body.rfind("*", 0) == 0;
}

std::string check_output(const ScriptEngineState& engine, const std::string& file) {
  std::string out;
  for (const ScriptDiagnostic& d : engine.diagnostics) {
    out += file + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
           (d.severity == DiagnosticSeverity::Error ? "error" : "warning") + ": " + d.reason + "\n";
  }
  return out;
}

TEST(DocumentedScripts, CompileToTheirListingsAndCheckCleanUnlessShownForTheirFaults) {
  const std::vector<Block> blocks = blocks_of(read(SCRIPT_LANGUAGE_DOC));
  // The scripts shown for their faults, by their first line.
  const std::vector<std::string> faulty = {"Delay 100;", ":top;", ":loop;", "J blink;", "E"};
  int scripts = 0;
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    const Block& script = blocks[i];
    const Block& listing = blocks[i + 1];
    if (!script.tag.empty() || !listing.tag.empty() || !is_listing(listing.body)) continue;
    if (listing.before.find_first_not_of(" \n") != std::string::npos) continue;
    ++scripts;
    const std::string first = script.body.substr(0, script.body.find('\n'));
    SCOPED_TRACE(first);
    ScriptEngineState engine;
    ScriptLineSplitter splitter(engine);
    splitter.feed(script.body);
    splitter.finish();
    compiler_parse(engine, 12);
    EXPECT_EQ(engine.listing, crlf(listing.body));
    const bool shown_for_faults =
        std::find(faulty.begin(), faulty.end(), first) != faulty.end();
    if (!shown_for_faults) {
      EXPECT_EQ(check_output(engine, "x.ext"), "");
      continue;
    }
    EXPECT_FALSE(engine.diagnostics.empty());
    if (first != ":top;") continue;
    // The diagnostics of the error texts, as the page shows them.
    bool found = false;
    for (const Block& b : blocks) {
      if (b.tag != "text" || b.body.rfind("errors.ext:", 0) != 0) continue;
      found = true;
      // All of it but the summary line.
      EXPECT_EQ(b.body.substr(0, b.body.find_last_of('\n', b.body.size() - 2) + 1),
                check_output(engine, "errors.ext"));
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(scripts, 9);
}

}  // namespace
}  // namespace tessivo

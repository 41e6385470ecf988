// The TextMate grammar installed for editors reads lines as the compiler does: what it colours
// as not a statement is exactly what the compiler lists as an invalid command, and every letter
// of the statement table opens a statement in it.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"
#include "script/ScriptStatements.h"

namespace tessivo {
namespace {

// Takes single regular expressions out of the JSON file at TESSIVO_GRAMMAR and runs them on sample
// lines beside the compiler's own verdict. rule() reads the file through grammar() on each call,
// and listed_invalid() compiles one line in an engine of its own, so no sample affects the next.
QJsonObject grammar() {
  QFile file(QStringLiteral(TESSIVO_GRAMMAR));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

QRegularExpression rule(const char* name, const char* key) {
  const QJsonObject repository = grammar().value("repository").toObject();
  return QRegularExpression(repository.value(name).toObject().value(key).toString());
}

bool listed_invalid(const std::string& line) {
  ScriptEngineState engine;
  ScriptLineSplitter splitter(engine);
  splitter.feed(line);
  splitter.finish();
  compiler_parse(engine, 12);
  return engine.listing.rfind("*Invalid Command* ", 0) == 0;
}

TEST(Grammar, IsValidAndEveryPatternCompiles) {
  const QJsonObject g = grammar();
  // A file that cannot be read or parsed gives an empty object, and the loop below would then pass
  // without checking a pattern.
  ASSERT_FALSE(g.isEmpty()) << TESSIVO_GRAMMAR;
  EXPECT_EQ(g.value("scopeName").toString(), "source.tessivo-script");
  const QJsonObject repository = g.value("repository").toObject();
  for (const QString& name : repository.keys()) {
    const QJsonObject entry = repository.value(name).toObject();
    for (const char* key : {"match", "begin", "end"}) {
      if (!entry.contains(key)) continue;
      EXPECT_TRUE(QRegularExpression(entry.value(key).toString()).isValid()) << name.toStdString();
    }
  }
}

TEST(Grammar, TellsStatementsFromOtherLinesAsTheCompilerDoes) {
  const QRegularExpression invalid = rule("not-a-statement", "match");
  const QRegularExpression comment = rule("comment-line", "match");
  std::vector<std::string> lines = {"X 1;", "Walk;", "\tM 0 1500;", "Q 5;", "# note",
                                    "  C;", "1500;", "; a comment", "  ;x", "[x;"};
  for (const StatementRule& r : statement_rules()) {
    lines.push_back(std::string(1, r.letter) + " 1;");
    // Adding 32 turns an ASCII capital into its small letter, 'M' (77) into 'm' (109). ':' has no
    // small form and would become 'Z' (90).
    if (r.letter != ':') lines.push_back("  " + std::string(1, static_cast<char>(r.letter + 32)) + ";");
  }
  for (const std::string& line : lines) {
    const QString text = QString::fromLatin1(line.c_str());
    const bool is_comment = comment.match(text).hasMatch();
    const bool not_statement = invalid.match(text).hasMatch();
    // The compiler lists a comment as an invalid command too, so a match of either rule has to
    // agree with it.
    EXPECT_EQ(is_comment || not_statement, listed_invalid(line)) << line;
  }
}

}  // namespace
}  // namespace tessivo

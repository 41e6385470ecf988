// tessivo-script lsp over a real pipe: initialize, the table of bad scripts as diagnostics on
// didOpen (the same positions with LF and CR LF), didChange, hover, completion, definition,
// shutdown and exit, and messages it cannot take answered without ending the stream.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "ScriptTool.h"
#include "support/ScriptDiagnosticCases.h"

namespace tessivo::testing {
namespace {

// Drives the language server as a child process, sending JSON-RPC messages through LspProcess and
// reading back replies and published diagnostics. The helpers build document parameters, and
// shown() flattens a notification into text lines that compare directly with the expected ones.
// The fixture performs the initialize handshake before each test, and its tests close with
// end_cleanly(). The plain tests start their own process because they need one that has not been
// initialized or that ends early.
QJsonObject doc_id(const QString& uri) { return {{"uri", uri}}; }

// Line and character count from 0, as the protocol has them, whereas the strings made by shown()
// count from 1.
QJsonObject at(const QString& uri, int line, int character) {
  return {{"textDocument", doc_id(uri)},
          {"position", QJsonObject{{"line", line}, {"character", character}}}};
}

// fromLatin1 makes one character of each byte, so a column counted in bytes is also the column in
// the text sent, even for bytes above 0x7F.
void open(LspProcess& lsp, const QString& uri, const std::string& text, int version = 1) {
  lsp.notify("textDocument/didOpen",
             {{"textDocument", QJsonObject{{"uri", uri},
                                           {"languageId", "tessivo-script"},
                                           {"version", version},
                                           {"text", QString::fromLatin1(text.c_str())}}}});
}

// The diagnostics of a publishDiagnostics notification as "LINE:COLUMN: severity: reason".
std::vector<std::string> shown(const QJsonObject& notification) {
  std::vector<std::string> out;
  for (const QJsonValue& v : notification.value("params")["diagnostics"].toArray()) {
    const QJsonObject d = v.toObject();
    const QJsonObject start = d.value("range")["start"].toObject();
    out.push_back(std::to_string(start.value("line").toInt() + 1) + ":" +
                  std::to_string(start.value("character").toInt() + 1) + ": " +
                  (d.value("severity").toInt() == 1 ? "error" : "warning") + ": " +
                  d.value("message").toString().toStdString());
  }
  return out;
}

class LanguageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lsp_.start());
    // The request must come first, since the server answers other requests with an error until it
    // has been initialized. The "initialized" notification then completes the handshake and gets
    // no reply.
    const QJsonObject init = lsp_.request("initialize", {{"processId", QJsonValue::Null},
                                                         {"rootUri", QJsonValue::Null},
                                                         {"capabilities", QJsonObject{}}});
    caps_ = init.value("result")["capabilities"].toObject();
    lsp_.notify("initialized", {});
  }
  // The exit code is 0 only because shutdown was requested before exit. Exit alone gives 1, as a
  // test further down checks.
  void end_cleanly() {
    EXPECT_EQ(lsp_.request("shutdown").value("result"), QJsonValue(QJsonValue::Null));
    lsp_.notify("exit", {});
    int code = -1;
    ASSERT_TRUE(lsp_.wait_finished(code));
    EXPECT_EQ(code, 0);
  }

  LspProcess lsp_;
  QJsonObject caps_;
};

TEST_F(LanguageServerTest, GivesEveryCasesDiagnosticsOnOpenWhateverTheLineEnds) {
  // Change kind 1 means that the client sends the whole text on each change, which is why the
  // didChange messages below carry a complete script and no ranges.
  EXPECT_EQ(caps_.value("textDocumentSync")["change"].toInt(), 1);
  EXPECT_TRUE(caps_.value("hoverProvider").toBool());
  EXPECT_TRUE(caps_.value("definitionProvider").toBool());
  EXPECT_TRUE(caps_.contains("completionProvider"));
  for (const DiagnosticCase& c : diagnostic_cases()) {
    for (const char* line_end : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::string(c.name) + (line_end[0] == '\r' ? " CR LF" : " LF"));
      // The line end is part of the name, 1 for CR LF and 0 for LF, so each round opens a document
      // of its own and the URI check can tell a late notification from the right one.
      const QString uri = QStringLiteral("file:///scripts/%1-%2.ext")
                              .arg(QLatin1String(c.name))
                              .arg(line_end[0] == '\r' ? 1 : 0);
      open(lsp_, uri, with_line_ends(c.text, line_end));
      const auto published = lsp_.next_notification("textDocument/publishDiagnostics");
      ASSERT_TRUE(published);
      EXPECT_EQ(published->value("params")["uri"].toString(), uri);
      EXPECT_EQ(shown(*published), c.expected);
    }
  }
  end_cleanly();
}

TEST_F(LanguageServerTest, FollowsChangesAndAnswersHoverCompletionAndDefinition) {
  const QString uri = QStringLiteral("file:///scripts/walk.ext");
  open(lsp_, uri, "G main;\r\n:wave;\r\nM 0 1500 1 1200;\r\nR;\r\n:main;\r\nJ wave;\r\nE");
  auto published = lsp_.next_notification("textDocument/publishDiagnostics");
  ASSERT_TRUE(published);
  EXPECT_TRUE(shown(*published).empty());

  // A change brings its diagnostics; the fix takes them away.
  lsp_.notify("textDocument/didChange",
              {{"textDocument", QJsonObject{{"uri", uri}, {"version", 2}}},
               {"contentChanges",
                QJsonArray{QJsonObject{{"text", "G main;\r\n:wave;\r\nM 0 1500 1;\r\nR;\r\n"
                                                ":main;\r\nJ wavy;\r\nE"}}}}});
  published = lsp_.next_notification("textDocument/publishDiagnostics");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->value("params")["version"].toInt(), 2);
  // In "M 0 1500 1;" the unpaired 1 is character 9 from 0, hence column 10, and in "J wavy;" the
  // label begins at character 2, hence column 3. The version checked above ties these to the
  // second text.
  EXPECT_EQ(shown(*published),
            (std::vector<std::string>{
                "3:10: error: channel '1' has no value: the numbers come in channel and value pairs",
                "6:3: error: no label 'wavy' in the script: add :wavy; or correct the name"}));
  lsp_.notify("textDocument/didChange",
              {{"textDocument", QJsonObject{{"uri", uri}, {"version", 3}}},
               {"contentChanges",
                QJsonArray{QJsonObject{{"text", "G main;\r\n:wave;\r\nM 0 1500 1 1200;\r\nR;\r\n"
                                                ":main;\r\nJ wave;\r\nE"}}}}});
  published = lsp_.next_notification("textDocument/publishDiagnostics");
  ASSERT_TRUE(published);
  EXPECT_TRUE(shown(*published).empty());

  // Hover: what the statement does, and its listing line.
  const QJsonObject hover = lsp_.request("textDocument/hover", at(uri, 2, 0));
  const QString value = hover.value("result")["contents"]["value"].toString();
  EXPECT_TRUE(value.contains("**M c v [c v ...];** For each pair, set the target of channel c"))
      << value.toStdString();
  EXPECT_TRUE(value.contains("Listing: `3. <M 0 1500 1 1200;> Move 2 Servos/Motors`"))
      << value.toStdString();

  // Completion: the statement letters at the start of a line, the labels after a jump.
  const QJsonArray letters =
      lsp_.request("textDocument/completion", at(uri, 3, 0)).value("result")["items"].toArray();
  QStringList labels;
  for (const QJsonValue& item : letters) labels << item["label"].toString();
  // The count covers the whole list, so a statement letter added to or dropped from what the
  // server offers has to be matched here.
  EXPECT_EQ(labels.size(), 18);
  EXPECT_TRUE(labels.contains("M") && labels.contains(":") && labels.contains("E"));
  const QJsonArray names =
      lsp_.request("textDocument/completion", at(uri, 5, 2)).value("result")["items"].toArray();
  labels.clear();
  for (const QJsonValue& item : names) labels << item["label"].toString();
  EXPECT_EQ(labels, QStringList({"wave", "main"}));

  // Definition: a jump goes to its label's line.
  const QJsonObject definition = lsp_.request("textDocument/definition", at(uri, 5, 3));
  EXPECT_EQ(definition.value("result")["uri"].toString(), uri);
  EXPECT_EQ(definition.value("result")["range"]["start"]["line"].toInt(), 1);
  EXPECT_EQ(lsp_.request("textDocument/definition", at(uri, 0, 2))
                .value("result")["range"]["start"]["line"]
                .toInt(),
            4);
  // An M statement names no label, and the answer is then a null result, not an error.
  EXPECT_TRUE(lsp_.request("textDocument/definition", at(uri, 2, 0)).value("result").isNull());

  // Closing the document must publish an empty list, or the editor would go on showing its last
  // diagnostics.
  lsp_.notify("textDocument/didClose", {{"textDocument", doc_id(uri)}});
  published = lsp_.next_notification("textDocument/publishDiagnostics");
  ASSERT_TRUE(published);
  EXPECT_TRUE(shown(*published).empty());
  end_cleanly();
}

TEST_F(LanguageServerTest, AnswersWhatItCannotTakeAndGoesOn) {
  // Not JSON, an unknown method, a request without its parameters, a document never opened.
  lsp_.send_raw("Content-Length: 8\r\n\r\n{\"jsonrp");
  auto answer = lsp_.next();
  ASSERT_TRUE(answer);
  // These are the standard JSON-RPC codes: -32700 for a parse error, -32601 for an unknown method
  // and -32602 for invalid parameters. A document that was not opened counts as the last.
  EXPECT_EQ(answer->value("error")["code"].toInt(), -32700);
  EXPECT_EQ(lsp_.request("workspace/frobnicate").value("error")["code"].toInt(), -32601);
  EXPECT_EQ(lsp_.request("textDocument/hover").value("error")["code"].toInt(), -32602);
  EXPECT_EQ(lsp_.request("textDocument/hover", at("file:///nowhere.ext", 0, 0))
                .value("error")["code"]
                .toInt(),
            -32602);
  // Still serving.
  open(lsp_, "file:///ok.ext", "D 1;\nE");
  const auto published = lsp_.next_notification("textDocument/publishDiagnostics");
  ASSERT_TRUE(published);
  EXPECT_TRUE(shown(*published).empty());
  end_cleanly();
}

TEST(LanguageServer, WantsInitializeFirstAndAnExitWithoutShutdownFails) {
  LspProcess lsp;
  ASSERT_TRUE(lsp.start());
  // -32002 is the protocol's code for a server not yet initialized. It is an ordinary reply and
  // the process goes on, so the exit below still reaches it.
  EXPECT_EQ(lsp.request("textDocument/hover", at("file:///a.ext", 0, 0)).value("error")["code"].toInt(),
            -32002);
  lsp.notify("exit", {});
  int code = -1;
  ASSERT_TRUE(lsp.wait_finished(code));
  EXPECT_EQ(code, 1);
}

TEST(LanguageServer, EndsOnAFrameItCannotRead) {
  LspProcess lsp;
  ASSERT_TRUE(lsp.start());
  // Without a Content-Length there is no telling where the body ends and the next message begins.
  // Unlike the broken JSON above, this ends the process with code 1 and a reason on standard
  // error.
  lsp.send_raw("Content-Type: nothing else\r\n\r\n{}");
  int code = -1;
  ASSERT_TRUE(lsp.wait_finished(code));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(lsp.process().readAllStandardError().contains("without a Content-Length"));
}

}  // namespace
}  // namespace tessivo::testing

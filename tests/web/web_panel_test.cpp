// The panel in real headless Chromium against the web server and a control core on the Maestro
// emulator in this process: log in, move a slider and see the frame on the line, see a sensor
// value, compile a script and see its listing. Skipped where no Chromium is installed.
#include <gtest/gtest.h>

#include <algorithm>

#include "DevTools.h"
#include "WebHarness.h"

namespace tessivo::web::testing {
namespace {

bool has_frame(const std::vector<std::string>& frames, const std::string& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

class WebPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Chromium::program().isEmpty())
      GTEST_SKIP() << "no Chromium installed (apt-get install chromium): the panel is not tried";
    h_ = std::make_unique<WebHarness>();
    ASSERT_TRUE(h_->ok()) << h_->failure().toStdString();
    h_->write_script("wave.ext", "M 0 1200;\r\nD 10;\r\nM 0 1800;\r\nE");
    QString why;
    ASSERT_TRUE(browser_.start(why)) << why.toStdString();
  }

  // Runs [script] in the page; true unless it threw.
  bool run(const QString& script) {
    const QJsonValue v = browser_.evaluate("(() => {" + script + "; return true; })()");
    if (v.isString()) ADD_FAILURE() << v.toString().toStdString();
    return v.toBool();
  }
  // Types [us] into a servo's number field and presses Enter.
  bool set_number(int channel, int us) {
    return run(QStringLiteral("const f = document.querySelector('#ch-%1 input.us'); f.focus();"
                              "f.value = '%2';"
                              "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', "
                              "bubbles: true}))")
                   .arg(channel)
                   .arg(us));
  }
  void log_in() {
    ASSERT_TRUE(
        run("document.querySelector('#password').value = 'Secret';"
            "document.querySelector('#btn-login').click()"));
    ASSERT_TRUE(
        browser_.wait_for("document.body.dataset.state === 'ready' && "
                          "document.querySelectorAll('#channels .channel').length === 24 && "
                          "document.querySelector('#readings-rate').textContent !== ''",
                          kWaitMs))
        << browser_.log().right(2000).toStdString();
  }

  std::unique_ptr<WebHarness> h_;
  Chromium browser_;
};

TEST_F(WebPanelTest, LogsInMovesAServoShowsTheSensorAndCompilesAScript) {
  ASSERT_TRUE(browser_.open(h_->panel_url(), 1280, 900));
  EXPECT_EQ(browser_.evaluate("document.body.dataset.state").toString(), "login");

  // A wrong password keeps the form, with the reason.
  ASSERT_TRUE(
      run("document.querySelector('#password').value = 'wrong';"
          "document.querySelector('#btn-login').click()"));
  EXPECT_TRUE(browser_.wait_for(
      "document.querySelector('#login-error').textContent.startsWith('Login failed')", kWaitMs));
  EXPECT_EQ(browser_.evaluate("document.body.dataset.state").toString(), "login");

  log_in();
  EXPECT_EQ(browser_.evaluate("document.querySelector('#ch-4').dataset.kind").toString(), "sensor");
  EXPECT_EQ(browser_.evaluate("document.querySelector('#ch-5 input.toggle') !== null").toBool(),
            true);

  // A target typed in moves the servo: the frame reaches the line, the live position follows;
  // from then on the slider moves it too.
  h_->sim().clear_frame_log();
  ASSERT_TRUE(set_number(0, 1500));
  EXPECT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1500)); }));
  ASSERT_TRUE(browser_.wait_for("!document.querySelector('#ch-0 input.slider').disabled", kWaitMs));
  ASSERT_TRUE(
      run("const s = document.querySelector('#ch-0 input.slider'); s.value = 1600;"
          "s.dispatchEvent(new Event('input', {bubbles: true}))"));
  EXPECT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1600)); }));
  EXPECT_TRUE(browser_.wait_for(
      "document.querySelector('#ch-0 .pos').textContent.includes('1600.00')", kWaitMs));
  EXPECT_EQ(browser_.evaluate("document.querySelector('#ch-0 input.us').value").toString(), "1600");

  // The sensor's value, from the readings the panel subscribed to, and its plot.
  EXPECT_TRUE(
      browser_.wait_for("document.querySelector('#value-4').textContent === '512'", kWaitMs));

  // The switch toggle.
  ASSERT_TRUE(run("document.querySelector('#ch-5 input.toggle').click()"));
  EXPECT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(5, 1800)); }));

  // A script: loaded, compiled, its listing shown, then run.
  ASSERT_TRUE(browser_.wait_for(
      "[...document.querySelectorAll('#script-files option')].some(o => o.value === 'wave.ext')",
      kWaitMs));
  ASSERT_TRUE(
      run("document.querySelector('#script-files').value = 'wave.ext';"
          "document.querySelector('#btn-load').click()"));
  EXPECT_TRUE(browser_.wait_for(
      "document.querySelector('#script-text').value.includes('M 0 1800;')", kWaitMs));
  ASSERT_TRUE(run("document.querySelector('#btn-compile').click()"));
  EXPECT_TRUE(browser_.wait_for(
      "document.querySelector('#listing').textContent.includes('4. <E> End Script') && "
      "document.querySelector('#listing').textContent.includes('Compiled.')",
      kWaitMs));
  h_->sim().clear_frame_log();
  ASSERT_TRUE(run("document.querySelector('#btn-run').click()"));
  EXPECT_TRUE(browser_.wait_for(
      "document.querySelector('#script-line').textContent === 'wave.ext: finished'", kWaitMs));
  EXPECT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1800)); }));
  EXPECT_TRUE(
      browser_.wait_for("[...document.querySelectorAll('#log li')].some(li => "
                        "li.textContent.includes('Script ended'))",
                        kWaitMs));
}

TEST_F(WebPanelTest, SlidersFollowTheTargetsAScriptSetsAndARefusedMoveIsShownAtItsControl) {
  ASSERT_TRUE(browser_.open(h_->panel_url(), 1280, 900));
  log_in();
  // The user has moved channel 0 and 1: from then on their controls show the last target.
  ASSERT_TRUE(set_number(0, 1600));
  ASSERT_TRUE(set_number(1, 1500));
  EXPECT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1600)); }));
  EXPECT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(1, 1500)); }));
  EXPECT_TRUE(browser_.wait_for(
      "document.querySelector('#ch-0 .pos').textContent.includes('1600.00')", kWaitMs));

  // Another client runs a script that sets channel 0 over and over. While it runs, the user
  // moves channel 1: refused, and said so next to its slider; then the script is stopped.
  h_->write_script("hold.ext", "N 1000;\r\n:top;\r\nM 0 1234;\r\nD 20;\r\nG top;\r\nE");
  auto other = h_->client();
  ASSERT_TRUE(other);
  bool moved = false;
  bool refused = false;
  QObject::connect(
      &h_->core(), &ControlCore::scriptLine, &h_->core(), [&](int, const QString& text) {
        if (!moved) {
          if (!text.startsWith("Delay")) return;  // its first move is out
          moved =
              run("const s = document.querySelector('#ch-1 input.slider'); s.value = 1700;"
                  "s.dispatchEvent(new Event('input', {bubbles: true}))");
        } else if (!refused) {
          refused = browser_.evaluate("document.querySelector('#ch-1 .error').textContent")
                        .toString()
                        .contains("a script is running");
          if (refused) h_->core().stopScript();
        }
      });
  const int ran = other->send_call("script.run", {{"name", "hold.ext"}});
  EXPECT_EQ(other->answer(ran).value("result").toObject().value("outcome"), "stopped");
  EXPECT_TRUE(refused);
  // The script's targets moved channel 0's controls (readings no longer move them).
  EXPECT_TRUE(
      browser_.wait_for("[...document.querySelectorAll('#log li')].some(li => "
                        "li.textContent.includes('Script stopped'))",
                        kWaitMs));
  EXPECT_EQ(browser_.evaluate("document.querySelector('#ch-0 input.slider').value").toString(),
            "1234");
  EXPECT_EQ(browser_.evaluate("document.querySelector('#ch-0 input.us').value").toString(), "1234");
  EXPECT_FALSE(has_frame(h_->sim().frame_log(), target_frame(1, 1700)));
  EXPECT_TRUE(browser_.wait_for(
      "[...document.querySelectorAll('#log li')].some(li => "
      "li.textContent.includes('Script hold.ext started (front-end web 127.0.0.1:'))",
      kWaitMs));
}

// The script editor marks the lines a compile found wrong: a mark per line in the gutter with
// its reason as the hover text, the reason shown on a tap, the list of diagnostics whose rows
// take the cursor to their line, and no marks once the text is edited.
TEST_F(WebPanelTest, TheEditorMarksTheLinesACompileFoundWrong) {
  h_->write_script("bad.ext", "D 1;\r\nM 0 1500\r\nD 40000;\r\nQ 5;\r\nE\r\n");
  ASSERT_TRUE(browser_.open(h_->panel_url(), 1280, 900));
  log_in();
  ASSERT_TRUE(browser_.wait_for(
      "[...document.querySelectorAll('#script-files option')].some(o => o.value === 'bad.ext')",
      kWaitMs));
  ASSERT_TRUE(
      run("document.querySelector('#script-files').value = 'bad.ext';"
          "document.querySelector('#btn-load').click()"));
  ASSERT_TRUE(browser_.wait_for(
      "document.querySelector('#script-text').value.includes('D 40000;')", kWaitMs));
  EXPECT_EQ(browser_.evaluate("document.querySelectorAll('.script-editor .gutter .line').length")
                .toInt(),
            6);  // five lines and the empty one after the last line break
  // Each row of the gutter stands beside its line of the text.
  EXPECT_TRUE(browser_
                  .evaluate("(() => { const t = document.querySelector('#script-text');"
                            "const g = document.querySelector('.script-editor .gutter');"
                            "const r = g.children; const s = getComputedStyle(t);"
                            "return Math.abs(r[1].offsetTop - r[0].offsetTop -"
                            " parseFloat(s.lineHeight)) < 0.5 &&"
                            " Math.abs(r[0].getBoundingClientRect().top -"
                            " t.getBoundingClientRect().top - parseFloat(s.paddingTop) -"
                            " parseFloat(s.borderTopWidth)) < 0.5; })()")
                  .toBool())
      << browser_
             .evaluate("(() => { const t = document.querySelector('#script-text');"
                       "const r = document.querySelector('.script-editor .gutter').children;"
                       "const s = getComputedStyle(t); return [r[0].offsetTop, r[1].offsetTop,"
                       "s.lineHeight, r[0].getBoundingClientRect().top,"
                       "t.getBoundingClientRect().top, s.paddingTop, s.borderTopWidth,"
                       "getComputedStyle(r[0]).lineHeight, getComputedStyle(r[0]).fontSize,"
                       "s.fontSize].join(' '); })()")
             .toString()
             .toStdString();
  ASSERT_TRUE(run("document.querySelector('#btn-compile').click()"));
  ASSERT_TRUE(browser_.wait_for(
      "document.querySelectorAll('.script-editor .gutter .line.mark').length === 3", kWaitMs))
      << browser_.log().right(2000).toStdString();
  const auto row = [&](int line, const char* what) {
    return browser_
        .evaluate(QStringLiteral("document.querySelector('.gutter .line[data-line=\"%1\"]').%2")
                      .arg(line)
                      .arg(QLatin1String(what)))
        .toString();
  };
  EXPECT_EQ(row(2, "className"), "line mark error");
  EXPECT_EQ(row(2, "title"), "error: missing ';' at the end of the statement");
  EXPECT_EQ(row(3, "className"), "line mark warning");
  EXPECT_EQ(row(3, "title"), "warning: '40000' is above 32767 and is taken as 32767");
  EXPECT_EQ(row(4, "className"), "line mark error");
  EXPECT_EQ(row(1, "className"), "line");
  // The listing stays the compiler's.
  EXPECT_TRUE(browser_
                  .evaluate("document.querySelector('#listing').textContent.includes("
                            "'*Error* Missing Semicolon 2. <M 0 1500> Move 1 Servos/Motors')")
                  .toBool());

  // The list, in the order of the file; a row takes the cursor to its line and column.
  EXPECT_EQ(browser_.evaluate("[...document.querySelectorAll('#script-diagnostics li')]"
                              ".map(li => li.className + ' ' + li.textContent).join('|')")
                .toString(),
            "error 2:9 error: missing ';' at the end of the statement|"
            "warning 3:3 warning: '40000' is above 32767 and is taken as 32767|"
            "error 4:1 error: 'Q' is not a statement letter: the line is not compiled");
  ASSERT_TRUE(run("document.querySelectorAll('#script-diagnostics button')[1].click()"));
  EXPECT_EQ(browser_.evaluate("document.querySelector('#script-text').selectionStart").toInt(),
            16);  // "D 1;\nM 0 1500\n" and two columns
  EXPECT_EQ(browser_.evaluate("document.activeElement.id").toString(), "script-text");

  // A tap on a mark shows its reason; a tap on the reason goes to the line.
  ASSERT_TRUE(run("document.querySelector('.gutter .line[data-line=\"4\"]').click()"));
  EXPECT_EQ(browser_.evaluate("document.querySelector('.mark-reason').hidden").toBool(), false);
  EXPECT_EQ(browser_.evaluate("document.querySelector('.mark-reason').textContent").toString(),
            "error: 'Q' is not a statement letter: the line is not compiled");
  ASSERT_TRUE(run("document.querySelector('.mark-reason').click()"));
  EXPECT_EQ(browser_.evaluate("document.querySelector('.mark-reason').hidden").toBool(), true);
  EXPECT_EQ(browser_.evaluate("document.querySelector('#script-text').selectionStart").toInt(),
            23);

  // An edit takes the marks away: they were for the compiled text.
  ASSERT_TRUE(
      run("const t = document.querySelector('#script-text'); t.value += 'D 2;\\n';"
          "t.dispatchEvent(new Event('input', {bubbles: true}))"));
  EXPECT_EQ(browser_.evaluate("document.querySelectorAll('.gutter .line.mark').length").toInt(), 0);
  EXPECT_EQ(browser_.evaluate("document.querySelector('#script-diagnostics').hidden").toBool(),
            true);
  EXPECT_EQ(browser_.evaluate("document.querySelectorAll('.gutter .line').length").toInt(), 7);
}

TEST_F(WebPanelTest, FitsAPhoneSizedScreen) {
  ASSERT_TRUE(browser_.open(h_->panel_url(), 390, 844, true));
  log_in();
  // Nothing wider than the screen: no sideways scrolling, one column of channels.
  EXPECT_TRUE(
      browser_.evaluate("document.documentElement.scrollWidth <= window.innerWidth").toBool());
  EXPECT_TRUE(browser_
                  .evaluate("document.querySelector('#ch-0').getBoundingClientRect().width > "
                            "window.innerWidth * 0.8")
                  .toBool());
  EXPECT_TRUE(
      browser_.wait_for("document.querySelector('#value-4').textContent === '512'", kWaitMs));
}

}  // namespace
}  // namespace tessivo::web::testing

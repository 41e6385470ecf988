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

// The panel as a user keeps it open, in real headless Chromium at desktop width (1400 px) and at
// phone width (390 px): the form alone before the login, a login that survives a reload,
// nothing moves unasked, pulses on and off, stop everything, poses and sequences, the event
// list, the plots, and controls a finger can hit. Skipped where no Chromium is installed.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointF>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>

#include "DevTools.h"
#include "WebHarness.h"
#include "api/JsonRpc.h"
#include "support/RpcAnswers.h"

namespace tessivo::web::testing {
namespace {

using tessivo::testing::error_code;
using tessivo::testing::result_of;

constexpr int kUnwatchedServo = 8;  // beyond Channel_Limit and unnamed: never read

// Whole frames are compared, so the same channel with another value does not match. Place and
// number in the log are ignored; tests that care about order or repeats compare the list from
// frames_of or acting_frames instead.
bool has_frame(const std::vector<std::string>& frames, const std::string& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

// The frames of the emulator's log that act on the robot: anything but a read (of a
// position, of the moving state, of the errors).
std::vector<std::string> acting_frames(const std::vector<std::string>& frames) {
  // The log holds frames as hex text with a blank between bytes. In "AA 0C 04 08 ..." the command
  // is the third byte, characters 6 and 7, here "04". An entry too short to hold one is compared
  // whole, which also keeps substr from throwing on a start beyond the end.
  std::vector<std::string> acting;
  for (const std::string& f : frames) {
    const std::string command = f.size() >= 8 ? f.substr(6, 2) : f;
    if (command != "10" && command != "13" && command != "21") acting.push_back(f);
  }
  return acting;
}

// Collects the set-target frames (command 04) of one channel, in log order and with repeats, so a
// comparison with a list proves that nothing else was sent to that channel since the log was
// cleared. Speed and acceleration frames carry other commands and do not appear here.
std::vector<std::string> frames_of(const std::vector<std::string>& frames, int channel) {
  char prefix[16];
  // Channel 8 gives "AA 0C 04 08", 11 characters and the terminator, which fits the 16 bytes. The
  // two-digit form matters: without the leading zero the prefix would match no frame.
  std::snprintf(prefix, sizeof prefix, "AA 0C 04 %02X", channel);
  std::vector<std::string> out;
  // rfind with position 0 can match at the start of the string alone, so this is a starts-with
  // test and not a search through the frame.
  for (const std::string& f : frames)
    if (f.rfind(prefix, 0) == 0) out.push_back(f);
  return out;
}

// The size and kind of viewport a test runs in, in CSS pixels. The name also becomes the last part
// of the parameterized test's name, so it has to be unique and made of letters, digits or
// underscores.
struct Screen {
  const char* name;
  int width;
  int height;
  bool mobile;
};

const Screen kDesktop{"desktop", 1400, 900, false};
const Screen kPhone{"phone", 390, 844, true};

// Holds the host, the browser and the helpers that drive the page by script. Nothing runs until a
// test uses START; after that the usual order is log_in, an action on the page, then a wait for
// the frame on the emulated line or for the text on the page.
class PanelTest : public ::testing::Test {
 protected:
  // The ASSERT and SKIP macros in here return from this function and not from the test, which is
  // why tests go through START: it looks at the outcome and leaves the test body as well.
  void start(const Screen& screen, WebOptions options = {}) {
    if (Chromium::program().isEmpty())
      GTEST_SKIP() << "no Chromium installed (apt-get install chromium): the panel is not tried";
    // Made after the Chromium check, so a skipped test starts no host, and before the browser
    // opens the page, since panel_url() comes from it.
    h_ = std::make_unique<WebHarness>(false, options);
    ASSERT_TRUE(h_->ok()) << h_->failure().toStdString();
    QString why;
    ASSERT_TRUE(browser_.start(why)) << why.toStdString();
    screen_ = screen;
    ASSERT_TRUE(browser_.open(h_->panel_url(), screen.width, screen.height, screen.mobile));
  }
  QJsonValue eval(const QString& expression) { return browser_.evaluate(expression); }
  // Runs statements in a function of their own, so a const named f or s in one script does not
  // clash with the same name in the next. The wrapper ends with true; a string coming back instead
  // is reported as the failure's text and makes the result false. The last statement needs no
  // semicolon, as one is appended.
  bool run(const QString& script) {
    const QJsonValue v = eval("(() => {" + script + "; return true; })()");
    if (v.isString()) ADD_FAILURE() << v.toString().toStdString();
    return v.toBool();
  }
  // Polls until the expression is true or kWaitMs is over. The failure added here does not end the
  // test; callers wrap the call in ASSERT_TRUE where going on would make no sense.
  bool wait_for(const QString& expression) {
    const bool ok = browser_.wait_for(expression, kWaitMs);
    if (!ok) ADD_FAILURE() << "never true: " << expression.toStdString();
    return ok;
  }
  void log_in() {
    ASSERT_TRUE(
        run("document.querySelector('#password').value = 'Secret';"
            "document.querySelector('#btn-login').click()"));
    // Three signs are awaited together: the page's state, the 24 channel cards, and a filled
    // readings rate. Tests look at cards directly after log_in, so returning on the first sign
    // could let them read a page still being built.
    ASSERT_TRUE(
        wait_for("document.body.dataset.state === 'ready' && "
                 "document.querySelectorAll('#channels .channel').length === 24 && "
                 "document.querySelector('#readings-rate').textContent !== ''"))
        << browser_.log().right(2000).toStdString();
    // Phones start with the channels closed; the tests reach into them.
    ASSERT_TRUE(run("document.querySelector('#btn-expand').click()"));
  }
  // Types a value into a channel's field and confirms it with Enter. Setting value from a script
  // fires no event of its own, so the keydown is what the page reacts to, and it bubbles for
  // handlers placed further up. A true result means the script ran, not that a frame went out;
  // callers wait for the frame themselves.
  bool set_number(int channel, int us, const char* field = "us") {
    return run(QStringLiteral("const f = document.querySelector('#ch-%1 input.%3'); f.focus();"
                              "f.value = '%2';"
                              "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', "
                              "bubbles: true}))")
                   .arg(channel)
                   .arg(us)
                   .arg(QString::fromLatin1(field)));
  }
  // The selector is placed between double quotes in the script, so quotes inside it have to be
  // single ones, as in #poses li[data-pose='crouch'].
  QString text(const QString& selector) {
    return eval(QStringLiteral("document.querySelector(\"%1\").textContent").arg(selector))
        .toString();
  }
  // Waits for an entry of the event list that contains the words. They become a JavaScript string
  // through JSON: Stop turns into ["Stop"], and cutting the first and last character leaves "Stop"
  // with its quotes. Quotes and backslashes in the words are escaped on the way, and going through
  // UTF-8 keeps the arrow and the µ intact.
  bool logged(const QString& words) {
    return wait_for(
        QStringLiteral("[...document.querySelectorAll('#log li')].some(li => "
                       "li.textContent.includes(%1))")
            .arg(QString::fromUtf8(QJsonDocument(QJsonArray{words}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1)));
  }
  // The centre of [selector] in the viewport, scrolled into view first.
  QPointF centre_of(const QString& selector, double share_of_width = 0.5) {
    // Scrolling comes before measuring because the rectangle is relative to the viewport, as are
    // the taps that use it. With left 20, width 300 and a share of 0.95 the x is 305. The point is
    // good until the page scrolls or its layout changes, so it has to be taken again after that.
    const QJsonObject r =
        eval(QStringLiteral("(() => { const e = document.querySelector(\"%1\");"
                            "e.scrollIntoView({block: 'center'});"
                            "const r = e.getBoundingClientRect();"
                            "return {x: r.left + r.width * %2, y: r.top + r.height / 2}; })()")
                 .arg(selector)
                 .arg(share_of_width))
            .toObject();
    return {r.value("x").toDouble(), r.value("y").toDouble()};
  }

  // Declared before the browser, so it is destroyed after it: members go in reverse order, and the
  // page is gone before the host it talks to.
  std::unique_ptr<WebHarness> h_;
  Chromium browser_;
  Screen screen_{};
};

// Starts the panel; a test without Chromium (skipped) or whose start failed ends here.
#define START(...)                                \
  do {                                            \
    start(__VA_ARGS__);                           \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (false)

// Tests written with TEST_P run once for each screen and pass GetParam() to START. Those that make
// sense at one width use PanelTest and TEST_F.
class PanelOnEveryScreen : public PanelTest, public ::testing::WithParamInterface<Screen> {};

// The generator replaces the index in the test name by the screen's name, so a failure reads
// .../desktop or .../phone.
INSTANTIATE_TEST_SUITE_P(Screens, PanelOnEveryScreen, ::testing::Values(kDesktop, kPhone),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the login -----------------------------------------------------------------------------

TEST_P(PanelOnEveryScreen, BeforeTheLoginTheFormIsAllThereIs) {
  START(GetParam());
  // Every control a user can see or reach is the form's.
  const QJsonValue outside = eval(
      "[...document.querySelectorAll('button, input, select, textarea, summary, a')]"
      ".filter(e => e.getClientRects().length > 0 && !e.closest('#login'))"
      ".map(e => e.id || e.outerHTML.slice(0, 60))");
  // An element that is not displayed has no client rectangles, so the filter leaves what is
  // rendered outside the form. Comparing the list itself, not its length, prints the id or the
  // start of the markup of each offender.
  EXPECT_EQ(outside.toArray(), QJsonArray()) << QJsonDocument(outside.toArray()).toJson().data();
  EXPECT_TRUE(eval("document.querySelector('#panel').getClientRects().length === 0").toBool());
  EXPECT_TRUE(eval("document.querySelector('#login').getClientRects().length > 0").toBool());
}

TEST_P(PanelOnEveryScreen, AReloadKeepsTheLoginAndTheLogOutRevokesIt) {
  START(GetParam());
  log_in();
  const QString token =
      eval("JSON.parse(sessionStorage.getItem('tessivo.session')).token").toString();
  // Fatal, because the checks below depend on a real token: with an empty one, the refusal after
  // the log-out would tell nothing about revoking.
  ASSERT_EQ(token.size(), 43);
  EXPECT_FALSE(eval("location.href").toString().contains(token));
  EXPECT_FALSE(eval("document.cookie").toString().contains(token));

  // sessionStorage outlives a reload in the same tab, so the page has to become ready again
  // without log_in being called.
  ASSERT_TRUE(browser_.reload());
  ASSERT_TRUE(
      wait_for("document.body.dataset.state === 'ready' && "
               "document.querySelectorAll('#channels .channel').length === 24"));
  // The empty field shows that the second login did not come from a password left in the form; the
  // host's log line confirms that the session token was used.
  EXPECT_EQ(eval("document.querySelector('#password').value").toString(), "");
  EXPECT_TRUE(h_->log().contains("Web login from 127.0.0.1 (session token)"));

  ASSERT_TRUE(run("document.querySelector('#btn-logout').click()"));
  ASSERT_TRUE(wait_for("document.body.dataset.state === 'login'"));
  EXPECT_TRUE(eval("sessionStorage.getItem('tessivo.session') === null").toBool());
  EXPECT_TRUE(h_->log().contains("Web logout from 127.0.0.1"));
  // The token is gone at the host, not only in the browser.
  auto other = h_->client(false);
  ASSERT_TRUE(other);
  // The copy of the token taken before the log-out is offered over a separate connection, so what
  // the browser has forgotten plays no part in the answer.
  EXPECT_EQ(error_code(other->call("login", {{"token", token}})), api::rpc::kLoginFailed);
  // A reload after the log-out shows the form.
  ASSERT_TRUE(browser_.reload());
  // A fixed wait, because the expected state is the one that stays. Waiting for 'login' could
  // succeed at once, before a mistaken login after the reload had time to show.
  pump_for(300);
  EXPECT_EQ(eval("document.body.dataset.state").toString(), "login");
}

// --- nothing moves unasked -----------------------------------------------------------------

TEST_P(PanelOnEveryScreen, OpeningThePanelMovesNothingAndUnknownIsShownAsUnknown) {
  START(GetParam());
  // Cleared before the login, so whatever the login and the first display of the channels send is
  // part of the check at the end.
  h_->sim().clear_frame_log();
  log_in();
  // A reading of 0 (the emulator's servos start without pulses) is "off", never a value.
  ASSERT_TRUE(wait_for("document.querySelector('#ch-1 .state').textContent === 'off (no pulses)'"));
  EXPECT_TRUE(eval("document.querySelector('#ch-1 input.slider').disabled").toBool());
  EXPECT_EQ(eval("document.querySelector('#ch-1 input.us').value").toString(), "");
  EXPECT_EQ(text(QStringLiteral("#ch-%1 .state").arg(kUnwatchedServo)), "unknown");
  EXPECT_EQ(eval(QStringLiteral("document.querySelector('#ch-%1 input.us').placeholder")
                     .arg(kUnwatchedServo))
                .toString(),
            "unknown");
  // The reading of channel 4 on the page proves that data has passed between the host and the page
  // before the log is examined; an empty log right after opening would prove less.
  EXPECT_TRUE(wait_for("document.querySelector('#value-4').textContent === '512'"));
  const std::vector<std::string> acting = acting_frames(h_->sim().frame_log());
  // front() on an empty list would be undefined, but the streamed message is evaluated when the
  // expectation fails, and then the list has at least one frame.
  EXPECT_TRUE(acting.empty()) << acting.front();
}

TEST_P(PanelOnEveryScreen, AServoOfUnknownPositionSendsNothingUntilSetAndItsRangeBoundsIt) {
  START(GetParam());
  // Read, changed and written back, so the channel's other options keep their values. It happens
  // before the login, so the card is first built with these bounds.
  ChannelOptions options = h_->core().channelOptions(kUnwatchedServo);
  options.min_us = 900;
  options.max_us = 2100;
  h_->core().setChannelOptions(kUnwatchedServo, options);
  log_in();
  const QString card = QStringLiteral("#ch-%1").arg(kUnwatchedServo);
  EXPECT_EQ(eval("document.querySelector('" + card + " input.slider').max").toString(), "2100");
  EXPECT_EQ(eval("document.querySelector('" + card + " input.slider').min").toString(), "900");
  h_->sim().clear_frame_log();
  // Dragged (as far as a page can tell), typed without Enter, stepped: nothing goes out.
  ASSERT_TRUE(run("const s = document.querySelector('" + card +
                  " input.slider');"
                  "s.value = 1700; s.dispatchEvent(new Event('input', {bubbles: true}));"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));"
                  "const f = document.querySelector('" +
                  card +
                  " input.us'); f.focus();"
                  "f.value = '1701'; f.dispatchEvent(new Event('input', {bubbles: true}));"
                  "f.value = '1702'; f.dispatchEvent(new Event('change', {bubbles: true}))"));
  EXPECT_EQ(text(card + " .state"), "unknown");
  // Left (blur): that is on purpose; the target goes out, bounded by the channel's range.
  ASSERT_TRUE(run("const f = document.querySelector('" + card +
                  " input.us'); f.value = '3000';"
                  "f.blur()"));
  // 3000 lies above the channel's maximum of 2100, so 2100 is what has to reach the line.
  ASSERT_TRUE(pump_until(
      [&] { return has_frame(h_->sim().frame_log(), target_frame(kUnwatchedServo, 2100)); }));
  // This also proves the silence before the blur. The log has not been cleared since the scripted
  // events, so a target of 1700, 1701 or 1702 would make the list longer than this one frame.
  EXPECT_EQ(frames_of(h_->sim().frame_log(), kUnwatchedServo),
            std::vector<std::string>{target_frame(kUnwatchedServo, 2100)});
  ASSERT_TRUE(wait_for("document.querySelector('" + card + " .state').textContent === '2100 µs'"));
  EXPECT_FALSE(eval("document.querySelector('" + card + " input.slider').disabled").toBool());
  EXPECT_EQ(eval("document.querySelector('" + card + " input.slider').value").toString(), "2100");
  // Then Enter sends a typed value, and the slider moves it.
  ASSERT_TRUE(set_number(kUnwatchedServo, 1000));
  ASSERT_TRUE(pump_until(
      [&] { return has_frame(h_->sim().frame_log(), target_frame(kUnwatchedServo, 1000)); }));
  ASSERT_TRUE(run("const s = document.querySelector('" + card +
                  " input.slider');"
                  "s.value = 1200; s.dispatchEvent(new Event('input', {bubbles: true}))"));
  // An input event without a change event is enough here: the slider sends while it is being
  // dragged, not just when it is let go.
  EXPECT_TRUE(pump_until(
      [&] { return has_frame(h_->sim().frame_log(), target_frame(kUnwatchedServo, 1200)); }));
}

TEST_F(PanelTest, ATapOnASlidersTrackAtPhoneWidthSendsNothing) {
  START(kPhone);
  log_in();
  // The slider needs a known position before it is enabled; on a disabled one the taps below would
  // prove nothing.
  ASSERT_TRUE(set_number(0, 1500));
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1500)); }));
  ASSERT_TRUE(wait_for("!document.querySelector('#ch-0 input.slider').disabled"));
  // A plain range input beside it jumps where it is tapped: that is what the panel's sliders
  // keep from happening.
  ASSERT_TRUE(
      run("const probe = document.createElement('input'); probe.type = 'range';"
          "probe.id = 'probe'; probe.min = 100; probe.max = 2400; probe.value = 1500;"
          "probe.style.width = '300px'; probe.style.height = '44px';"
          "document.querySelector('#ch-0 .body').append(probe)"));
  // At 95 percent of the width, on a range of 100 to 2400, a tap lands near 2285, far enough from
  // 1500 to be told apart. The probe's change shows that the emulated taps really reach a range
  // input.
  const QPointF probe = centre_of("#probe", 0.95);
  ASSERT_TRUE(browser_.tap(probe.x(), probe.y()));
  EXPECT_TRUE(wait_for("document.querySelector('#probe').value !== '1500'"));
  h_->sim().clear_frame_log();
  // Measured after the probe was added and scrolled to, since both can shift the slider in the
  // viewport.
  const QPointF far = centre_of("#ch-0 input.slider", 0.95);
  ASSERT_TRUE(browser_.tap(far.x(), far.y()));
  ASSERT_TRUE(browser_.tap(far.x() - 20, far.y()));
  // There is no event to wait for when nothing should happen, so a late frame gets a fixed time to
  // turn up.
  pump_for(200);
  EXPECT_EQ(eval("document.querySelector('#ch-0 input.slider').value").toString(), "1500");
  // What comes after the taps goes out alone: the taps sent nothing before it.
  ASSERT_TRUE(set_number(0, 1400));
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1400)); }));
  EXPECT_EQ(frames_of(h_->sim().frame_log(), 0), std::vector<std::string>{target_frame(0, 1400)});
}

// --- pulses, stop all, poses and sequences -------------------------------------------------

TEST_P(PanelOnEveryScreen, PulsesOffSendTargetZeroAndOnSendTheShownValue) {
  START(GetParam());
  log_in();
  ASSERT_TRUE(set_number(0, 1500));
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1500)); }));
  ASSERT_TRUE(wait_for("document.querySelector('#ch-0 input.enabled').checked"));
  // From here on the log holds the results of the two clicks alone, so the 1500 awaited after
  // switching on cannot be the frame sent above.
  h_->sim().clear_frame_log();
  ASSERT_TRUE(run("document.querySelector('#ch-0 input.enabled').click()"));
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 0)); }));
  EXPECT_TRUE(
      wait_for("document.querySelector('#ch-0 .state').textContent === 'off (no pulses)' "
               "&& !document.querySelector('#ch-0 input.enabled').checked"));
  EXPECT_TRUE(logged("Channel 0 off (no pulses) (front-end web 127.0.0.1:"));
  // The slider still shows where the servo was; on sends that.
  EXPECT_EQ(eval("document.querySelector('#ch-0 input.slider').value").toString(), "1500");
  ASSERT_TRUE(run("document.querySelector('#ch-0 input.enabled').click()"));
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 1500)); }));
  // Order and number both count: one zero for off, one 1500 for on, and no further target between
  // or after them.
  EXPECT_EQ(frames_of(h_->sim().frame_log(), 0),
            (std::vector<std::string>{target_frame(0, 0), target_frame(0, 1500)}));
  EXPECT_TRUE(wait_for("document.querySelector('#ch-0 .state').textContent === '1500 µs'"));

  // Another front-end turns it off: the switch follows the stream.
  auto other = h_->client();
  ASSERT_TRUE(other);
  EXPECT_TRUE(
      result_of(other->call("channel.enable", {{"channel", 0}, {"on", false}})).contains("on"));
  EXPECT_TRUE(wait_for("!document.querySelector('#ch-0 input.enabled').checked"));

  // A servo nobody knows the place of cannot be switched on from here: nothing goes out.
  const QString unknown = QStringLiteral("#ch-%1").arg(kUnwatchedServo);
  // A click flips a checkbox by itself before the page answers, so the page has to put it back.
  // The error text is awaited first, and then the box is expected to be clear.
  ASSERT_TRUE(run("document.querySelector('" + unknown + " input.enabled').click()"));
  EXPECT_TRUE(
      wait_for("document.querySelector('" + unknown + " .error').textContent.includes('unknown')"));
  EXPECT_FALSE(eval("document.querySelector('" + unknown + " input.enabled').checked").toBool());
  EXPECT_TRUE(frames_of(h_->sim().frame_log(), kUnwatchedServo).empty());
}

TEST_P(PanelOnEveryScreen, StopAllDuringALongDelayEndsTheScriptAndTurnsEveryServoOff) {
  START(GetParam());
  log_in();
  // Two moves, then a wait of 32767 ms, long enough that the stop has to arrive in the middle of
  // it.
  h_->write_script("long.ext", "M 0 1200;\r\nM 1 1300;\r\nD 32767;\r\nE");
  auto other = h_->client();
  ASSERT_TRUE(other);
  // Not valid until it is started, and so it doubles as the sign that the click has been made.
  QElapsedTimer since_click;
  // Channels 4 and 5 are left out: in these tests 4 is a sensor and 5 a switch. Channel 8 is
  // included although its position is not read, as stop all has to cover it too.
  const std::vector<int> servos = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11};
  auto all_off = [&] {
    const std::vector<std::string> log = h_->sim().frame_log();
    return std::all_of(servos.begin(), servos.end(),
                       [&](int c) { return has_frame(log, target_frame(c, 0)); });
  };
  qint64 off_after_ms = -1;
  // The click, once the script waits in its D: the panel's call arrives during the wait.
  QObject::connect(&h_->core(), &ControlCore::scriptLine, &h_->core(),
                   [&](int, const QString& text) {
                     // Acts on the first delay line and ignores later ones. The log is cleared and
                     // the clock started before the click, so the zeros counted come from the stop
                     // and the time includes the click's way through the browser.
                     if (!text.startsWith("Delay") || since_click.isValid()) return;
                     h_->sim().clear_frame_log();
                     since_click.start();
                     run("document.querySelector('#btn-stop-all').click()");
                   });
  // Sent without waiting; the script runs, and the click above is made, while answer() waits for
  // the result.
  const int ran = other->send_call("script.run", {{"name", "long.ext"}});
  const QJsonObject answer = other->answer(ran);
  ASSERT_TRUE(pump_until([&] {
    // The log is looked at once the script's answer is in, so the figure is the time until all
    // zeros were seen, an upper bound for when they were sent.
    if (off_after_ms < 0 && all_off()) off_after_ms = since_click.elapsed();
    return off_after_ms >= 0;
  }));
  EXPECT_EQ(result_of(answer).value("outcome"), "stopped");
  // Had the delay run to its end, at least 32767 ms would have passed since the click.
  EXPECT_LT(since_click.elapsed(), 32767);
  std::printf("[ figure ] %s: every servo off %lld ms after the click on Stop all\n",
              GetParam().name, static_cast<long long>(off_after_ms));
  RecordProperty("stop_all_ms", static_cast<int>(off_after_ms));
  EXPECT_TRUE(logged("Stop all: the script stopped, pulses off on "))
      << eval("[...document.querySelectorAll('#log li')].map(li => li.textContent).join('\\n')")
             .toString()
             .toStdString();
  EXPECT_TRUE(wait_for("document.querySelector('#ch-0 .state').textContent === 'off (no pulses)'"));
}

TEST_P(PanelOnEveryScreen, TwoPosesPlayAsASequenceInOrderAndExportToAScriptThatCompiles) {
  START(GetParam());
  log_in();
  // A second front-end, so the end of the sequence is also checked as a notification and not just
  // as text on the page.
  auto watcher = h_->client();
  ASSERT_TRUE(watcher);
  // Moves channels 0 and 1, then saves the position as a pose. The log is not cleared between two
  // calls, so the poses need different values: a repeated one would be found in the old frames and
  // the wait would end too early. The card of channel 1 has to show its new value before the save
  // button is pressed.
  auto save_pose = [&](const char* name, int first, int second) {
    ASSERT_TRUE(set_number(0, first));
    ASSERT_TRUE(set_number(1, second));
    ASSERT_TRUE(pump_until([&] {
      return has_frame(h_->sim().frame_log(), target_frame(0, first)) &&
             has_frame(h_->sim().frame_log(), target_frame(1, second));
    }));
    ASSERT_TRUE(wait_for(QStringLiteral("document.querySelector('#ch-1 .state').textContent === "
                                        "'%1 µs'")
                             .arg(second)));
    ASSERT_TRUE(run(QStringLiteral("document.querySelector('#pose-name').value = '%1';"
                                   "document.querySelector('#btn-pose-save').click()")
                        .arg(QString::fromLatin1(name))));
    ASSERT_TRUE(
        wait_for(QStringLiteral("document.querySelector('#poses li[data-pose=\"%1\"]') !== null")
                     .arg(QString::fromLatin1(name))));
  };
  save_pose("crouch", 1200, 1300);
  save_pose("stand", 1800, 1700);
  EXPECT_TRUE(text("#poses li[data-pose='crouch'] .meta").contains("0: 1200"));

  // The rows are looked up after the two clicks that create them. A select takes a value just when
  // it has such an option, so both poses must have been saved before. The sequence is crouch with
  // 300, then stand with 200.
  ASSERT_TRUE(
      run("document.querySelector('#tabs button[data-tab=\"poses\"]').click();"
          "document.querySelector('#sequence-name').value = 'rise';"
          "document.querySelector('#btn-frame-add').click();"
          "document.querySelector('#btn-frame-add').click();"
          "const rows = document.querySelectorAll('#frames li');"
          "rows[0].querySelector('select').value = 'crouch';"
          "rows[0].querySelector('input').value = '300';"
          "rows[1].querySelector('select').value = 'stand';"
          "rows[1].querySelector('input').value = '200';"
          "document.querySelector('#btn-sequence-save').click()"));
  ASSERT_TRUE(wait_for("document.querySelector('#sequences li[data-sequence=\"rise\"]') !== null"));

  // Saving the poses moved the same servos to the same values; without clearing, those frames
  // would be mixed with the ones from the play.
  h_->sim().clear_frame_log();
  watcher->clear();
  // The button is found by its visible label, so a changed label breaks this step and the export
  // steps below.
  ASSERT_TRUE(
      run("[...document.querySelectorAll('#sequences li[data-sequence=\"rise\"] button')]"
          ".find(b => b.textContent === 'Play').click()"));
  ASSERT_TRUE(logged("Sequence rise ended"));
  // The frames on the line in order, each pose whole before the next (their durations are
  // the play's own, tested with the API; here they show in the exported script).
  EXPECT_EQ(acting_frames(h_->sim().frame_log()),
            (std::vector<std::string>{target_frame(0, 1200), target_frame(1, 1300),
                                      target_frame(0, 1800), target_frame(1, 1700)}));
  ASSERT_TRUE(watcher->wait_notification("sequence.ended").has_value());
  // Frames are counted from 1 in the event list, so stand, the second row, is frame 2.
  EXPECT_TRUE(logged("Sequence rise frame 2: pose stand"));

  ASSERT_TRUE(
      run("[...document.querySelectorAll('#sequences li[data-sequence=\"rise\"] button')]"
          ".find(b => b.textContent === 'Export as script').click()"));
  ASSERT_TRUE(
      wait_for("document.querySelector('#sequence-export').textContent.includes('D 300;')"));
  EXPECT_TRUE(text("#sequence-export").contains("D 200;"));
  // The script is there, and the scripts card compiles it cleanly.
  ASSERT_TRUE(
      wait_for("[...document.querySelectorAll('#script-files option')].some(o => "
               "o.value === 'rise.ext')"));
  ASSERT_TRUE(
      run("document.querySelector('#tabs button[data-tab=\"scripts\"]').click();"
          "document.querySelector('#script-files').value = 'rise.ext';"
          "document.querySelector('#btn-load').click()"));
  // The text loaded into the editor is in the element's value property; textContent would give the
  // markup's initial content.
  ASSERT_TRUE(wait_for("document.querySelector('#script-text').value.includes('D 300;')"));
  ASSERT_TRUE(run("document.querySelector('#btn-compile').click()"));
  ASSERT_TRUE(wait_for("document.querySelector('#listing').textContent.includes('Compiled.')"));
  EXPECT_FALSE(text("#listing").contains("Error"));
  // A second export asks before it writes over the script.
  ASSERT_TRUE(
      run("[...document.querySelectorAll('#sequences li[data-sequence=\"rise\"] button')]"
          ".find(b => b.textContent === 'Export as script').click()"));
  // The first export left rise.ext in place, which is what makes this second one ask.
  EXPECT_TRUE(
      wait_for("document.querySelector('#sequence-state').textContent.includes("
               "'export again to write over it')"));
}

// --- speed, acceleration, the event list ---------------------------------------------------

TEST_P(PanelOnEveryScreen, SpeedAndAccelerationGoOutAndEveryActionOfEveryFrontEndIsListed) {
  START(GetParam());
  log_in();
  h_->sim().clear_frame_log();
  ASSERT_TRUE(set_number(0, 40, "speed"));
  ASSERT_TRUE(set_number(0, 7, "acceleration"));
  // Speed 40 and acceleration 7 of channel 0: 0x87 and 0x89 in the compact protocol, 07 and
  // 09 in Pololu's.
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), "AA 0C 07 00 28 00"); }));
  // The value follows the channel as its low seven bits, then its high seven: 40 is 28 00 and 7 is
  // 07 00, while 200 would be 48 01.
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), "AA 0C 09 00 07 00"); }));

  // Four moves and a toggle here, a move by another front-end, and a script's targets.
  for (int us : {1100, 1200, 1300, 1400}) {
    // 1400 goes to channel 1, the other three to channel 0. Each frame is awaited before the next
    // value is typed, so the moves stay separate.
    ASSERT_TRUE(set_number(us == 1400 ? 1 : 0, us));
    ASSERT_TRUE(pump_until(
        [&] { return has_frame(h_->sim().frame_log(), target_frame(us == 1400 ? 1 : 0, us)); }));
  }
  ASSERT_TRUE(run("document.querySelector('#ch-5 input.toggle').click()"));
  auto other = h_->client();
  ASSERT_TRUE(other);
  EXPECT_TRUE(
      result_of(other->call("channel.move", {{"channel", 2}, {"us", 1600}})).contains("us"));
  h_->write_script("two.ext", "M 3 1250;\r\nE");
  EXPECT_EQ(result_of(other->call("script.run", {{"name", "two.ext"}})).value("outcome"),
            "finished");

  // The expected text stops at the colon after the address, so what follows there is not pinned
  // down.
  EXPECT_TRUE(logged("Channel 0 → 1100 µs (front-end web 127.0.0.1:"));
  EXPECT_TRUE(logged("Channel 0 → 1300 µs"));
  EXPECT_TRUE(logged("Channel 1 → 1400 µs"));
  EXPECT_TRUE(logged("Switch 5 on (front-end web 127.0.0.1:"));
  EXPECT_TRUE(logged("Channel 2 → 1600 µs (front-end web 127.0.0.1:"));
  EXPECT_TRUE(logged("Channel 3 → 1250 µs (script two.ext)"));
  EXPECT_TRUE(logged("Script ended"));
  // Every entry carries its time, to the millisecond.
  EXPECT_TRUE(eval("[...document.querySelectorAll('#log li')].every(li => "
                   "/^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$/.test(li.querySelector('time').textContent))")
                  .toBool());
  // Four moves, the switch, the other front-end's move, the script's target and its end make
  // eight; further entries, such as those for speed, may come on top.
  EXPECT_GE(eval("document.querySelectorAll('#log li').length").toInt(), 8);
}

// --- plots -----------------------------------------------------------------------------------

TEST_F(PanelTest, TheSensorPlotHasAxesAndATimeWindowOrSaysWhatIsMissing) {
  // Checked before START, so a machine without the library starts neither host nor browser for
  // this test.
  if (!QFileInfo::exists("/usr/share/javascript/dygraphs/dygraph.min.js"))
    GTEST_SKIP() << "no libjs-dygraphs installed (scripts/install-deps.sh installs it)";
  START(kDesktop);
  log_in();
  // One label could stand on an axis without any scale, so at least two are asked for on each.
  ASSERT_TRUE(
      wait_for("document.querySelectorAll('#ch-4 .dygraph-axis-label-x').length > 1 && "
               "document.querySelectorAll('#ch-4 .dygraph-axis-label-y').length > 1"));
  EXPECT_TRUE(eval("[...document.querySelectorAll('#ch-4 .dygraph-axis-label-x')]"
                   ".some(e => /\\d\\d:\\d\\d/.test(e.textContent))")
                  .toBool());
  EXPECT_EQ(eval("[...document.querySelectorAll('#ch-4 select.window option')].map(o => "
                 "o.value).join(',')")
                .toString(),
            "30,120,600");
}

TEST_F(PanelTest, WithoutThePlotLibraryThePanelSaysSoAndShowsTheValue) {
  WebOptions options;
  // With no folder to serve the library from, the page has to do without it even on a machine
  // where it is installed.
  options.javascript_folder.clear();
  START(kDesktop, options);
  log_in();
  EXPECT_TRUE(text("#ch-4 .plot-missing").contains("apt-get install libjs-dygraphs"));
  EXPECT_TRUE(wait_for("document.querySelector('#value-4').textContent === '512'"));
}

// --- phone width -----------------------------------------------------------------------------

TEST_F(PanelTest, AtPhoneWidthEveryControlIsAtLeast44PxSquareAndEveryCardATapAway) {
  START(kPhone);
  log_in();
  // Controls inside a closed card have no rectangles and would slip past the size filter, so the
  // cards have to be open for the measurement.
  ASSERT_TRUE(run("document.querySelector('#btn-expand').click()"));
  // Yields one text for each visible control under 44 px in either direction, with its id, class
  // or tag and its rounded size, so a failure names the culprit.
  const QString small =
      "[...document.querySelectorAll('button, input, select, textarea, summary')]"
      ".filter(e => e.getClientRects().length > 0)"
      ".filter(e => { const r = e.getBoundingClientRect(); return r.width < 44 || r.height < 44; })"
      ".map(e => `${e.id || e.className || e.tagName} "
      "${Math.round(e.getBoundingClientRect().width)}"
      "x${Math.round(e.getBoundingClientRect().height)}`)";
  // A control on a hidden tab has no rectangles either, so each tab is opened in turn and the
  // expression evaluated anew.
  for (const char* tab : {"channels", "poses", "scripts", "events"}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(
        run(QStringLiteral("document.querySelector('#tabs button[data-tab=\"%1\"]').click()")
                .arg(QString::fromLatin1(tab))));
    const QJsonArray too_small = eval(small).toArray();
    EXPECT_TRUE(too_small.isEmpty()) << QJsonDocument(too_small).toJson().toStdString();
    // A document wider than the window would scroll sideways, even if each control were large
    // enough.
    EXPECT_TRUE(eval("document.documentElement.scrollWidth <= window.innerWidth").toBool());
  }
  // The scripts card is one tap away and starts near the top, not 2736 px down.
  ASSERT_TRUE(run("document.querySelector('#tabs button[data-tab=\"scripts\"]').click()"));
  EXPECT_LT(eval("document.querySelector('#script-card').getBoundingClientRect().top").toDouble(),
            400);
  // The stop for everything is on every tab, in the bar.
  EXPECT_TRUE(eval("document.querySelector('#btn-stop-all').getClientRects().length > 0").toBool());
  // Channels start closed at phone width, each title saying where its servo is.
  ASSERT_TRUE(
      run("document.querySelector('#tabs button[data-tab=\"channels\"]').click();"
          "document.querySelector('#btn-collapse').click()"));
  // log_in opened the cards, so they are closed through the page's own button before this is
  // checked.
  EXPECT_TRUE(
      eval("[...document.querySelectorAll('#channels details')].every(d => !d.open)").toBool());
  // From the top of the first card to the bottom of the last, 24 closed cards may take 1920 px, an
  // average of 80 px each with the gaps included.
  EXPECT_LT(eval("document.querySelector('#ch-23').getBoundingClientRect().bottom - "
                 "document.querySelector('#ch-0').getBoundingClientRect().top")
                .toDouble(),
            24 * 80);
}

}  // namespace
}  // namespace tessivo::web::testing

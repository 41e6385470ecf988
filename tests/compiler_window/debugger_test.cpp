// The compiler window's debugger against the emulator on a pseudo-terminal: Run, Step and Stop
// through the window's buttons, breakpoints set by clicking the listing, the highlighted line,
// the frames pane, and the engine's rules for a run (refused while another runs, stopped by any
// stop).
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QTextBlock>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "WindowDriver.h"
#include "compiler_window/ListingView.h"
#include "compiler_window/ScriptDebugger.h"
#include "compiler_window/WindowRuntime.h"
#include "protocol/PololuFrames.h"
#include "script/ScriptCompiler.h"
#include "support/CoreOnEmulator.h"
#include "support/EventLoopWait.h"
#include "support/FileFaults.h"
#include "tessivo/ControlCore.h"

namespace tessivo::testing {
namespace {

using Frames = std::vector<std::string>;
using Pace = ScriptDebugger::Pace;

// Frames of device 12, targets in quarter-microseconds.
constexpr const char* kChannel0At1000 = "AA 0C 04 00 20 1F";
constexpr const char* kChannel1At1500 = "AA 0C 04 01 70 2E";
constexpr const char* kChannel2At2000 = "AA 0C 04 02 40 3E";
constexpr const char* kChannel0At2000 = "AA 0C 04 00 40 3E";
constexpr const char* kReadChannel4 = "AA 0C 10 04";

using tessivo::testing::run_until;

// Calls [handler] once at every pause of the debugger of [window], with the pause's number from
// 0, for as long as the window is there.
class AtEveryPause {
 public:
  AtEveryPause(CompilerDialog& window, std::function<void(int pause)> handler)
      : window_(&window), handler_(std::move(handler)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (!window_) return;
      ScriptDebugger& debugger = window_->debugger();
      if (!debugger.paused() || debugger.pause_count() == handled_) return;
      handled_ = debugger.pause_count();
      handler_(pauses_++);
    });
    timer_.start(2);
  }
  int pauses() const { return pauses_; }

 private:
  QPointer<CompilerDialog> window_;
  std::function<void(int)> handler_;
  QTimer timer_;
  int handled_ = 0;
  int pauses_ = 0;
};

class Debugger : public WindowTest {
 public:
  void SetUp() override {
    set_compiler_maestro([core = &core()](const char* member, const QVariantList& args) {
      core->invoke(QString::fromLatin1(member), args);
    });
    WindowTest::SetUp();
    sim().clear_frame_log();
  }

  void TearDown() override {
    WindowTest::TearDown();
    set_compiler_maestro({});
  }

  ControlCore& core() { return on_.core(); }
  sim::MaestroSim& sim() { return on_.sim(); }

  // Loads script [name] with [lines] into the editor (what Run compiles).
  void load_script(const std::string& name, const std::string& text) {
    write_file(name, text);
    refresh_and_select(name);
    load();
    ASSERT_TRUE(compile_enabled());
  }

  ScriptDebugger& debugger() { return window().debugger(); }
  QString run_state() { return control<QLabel>("RunState")->text(); }
  QString frames_pane() { return control<QPlainTextEdit>("Frames")->toPlainText(); }
  ListingView& listing() { return *static_cast<ListingView*>(control<QPlainTextEdit>("Text2")); }
  bool run_over() {
    return !debugger().running() && engine().engine_idle &&
           (run_state().startsWith("Finished") || run_state().startsWith("Stopped") ||
            run_state().startsWith("A script"));
  }
  // The listing line of compiled statement [index].
  int line_of(int16_t index) { return window().session().statement_line(index); }
  QString listing_text(int line) { return listing().document()->findBlockByNumber(line).text(); }
  Frames frames_when(std::size_t count) {
    sim().wait_for_frames(count, std::chrono::milliseconds(3000));
    return sim().frame_log();
  }
  // Clicks the listing line of statement [index], as a user sets a breakpoint.
  void click_statement(int16_t index) {
    QTest::mouseClick(listing().viewport(), Qt::LeftButton, {},
                      listing().point_of_line(line_of(index)));
  }

  // Made before the window's setup: the core's creation sets the thread's state afresh.
  CoreOnEmulator on_{{.readings = {{12, 4, 321}}}};
};

// Run compiles what LOAD read: a file larger than a script can be reads nothing, so nothing can
// be run, and the program of an earlier LOAD is not run in its place; the largest script runs.
TEST_F(Debugger, RunsTheLargestScriptAndNothingOfAFileLargerThanAScriptCanBe) {
  load_script("good.ext", "M 0 1000;\r\nE\r\n");
  ASSERT_TRUE(control<QPushButton>("RunButton")->isEnabled());
  ASSERT_TRUE(make_sparse_file(path_of("sized.ext"), 65538001, "M 0 2000;\r\nE\r\n"));
  refresh_and_select("sized.ext");
  load();
  EXPECT_TRUE(output().startsWith("Could not read the script file sized.ext: 65538001 bytes"))
      << output().toStdString();
  EXPECT_FALSE(compile_enabled());
  EXPECT_FALSE(control<QPushButton>("RunButton")->isEnabled());
  click("RunButton");  // a disabled button: no run is even scheduled
  QCoreApplication::processEvents();
  EXPECT_NE(run_state(), "Starting...");
  EXPECT_TRUE(sim().frame_log().empty());

  std::string largest;
  for (int i = 1; i <= 2000; ++i) {
    std::string line = i == 1 ? "M 0 1000;" : i == 2000 ? "E" : "; a note";
    line.resize(32767, ' ');
    largest += line + "\r\n";
  }
  load_script("largest.ext", largest);
  click("RunButton");
  ASSERT_TRUE(run_until([&] { return run_over(); })) << run_state().toStdString();
  EXPECT_EQ(run_state(), "Finished.");
  EXPECT_EQ(sim().frame_log(), Frames{kChannel0At1000});
}

TEST_F(Debugger, StepRunsOneStatementAtATimeWithTheHighlightMoving) {
  load_script("three.ext", "M 0 1000;\r\nM 1 1500;\r\nE\r\n");
  struct Seen {
    int16_t paused_at;
    int highlighted;
    Frames frames;
  };
  std::vector<Seen> seen;
  AtEveryPause at_pause(window(), [&](int pause) {
    seen.push_back({debugger().paused_at(), window().current_listing_line(),
                    frames_when(static_cast<std::size_t>(pause) + 1)});
    click("StepButton");
  });
  click("StepButton");
  ASSERT_TRUE(run_until([&] { return run_over(); })) << run_state().toStdString() << "\n"
                                                     << frames_pane().toStdString();

  ASSERT_EQ(seen.size(), 2u);
  // The first Step ran statement 1 only and waits before statement 2, highlighted.
  EXPECT_EQ(seen[0].paused_at, 2);
  EXPECT_EQ(seen[0].highlighted, line_of(2));
  EXPECT_EQ(listing_text(seen[0].highlighted), "2. <M 1 1500;> Move 1 Servos/Motors");
  EXPECT_EQ(seen[0].frames, Frames{kChannel0At1000});
  // The second ran statement 2 and waits before the E.
  EXPECT_EQ(seen[1].paused_at, 3);
  EXPECT_EQ(seen[1].highlighted, line_of(3));
  EXPECT_EQ(listing_text(seen[1].highlighted), "3. <E> End Script");
  EXPECT_EQ(seen[1].frames, (Frames{kChannel0At1000, kChannel1At1500}));
  // The third ran the E: the run is over, nothing more was sent, nothing is highlighted.
  EXPECT_EQ(run_state(), "Finished.");
  EXPECT_EQ(window().current_listing_line(), -1);
  QTest::qWait(50);
  EXPECT_EQ(sim().frame_log(), (Frames{kChannel0At1000, kChannel1At1500}));
  EXPECT_TRUE(engine().engine_idle);
}

TEST_F(Debugger, TheFramesPaneShowsEachStatementWithItsFramesAndReplies) {
  load_script("sense.ext", "S 4 GE 100 M 0 2000;\r\nD 5;\r\nE");
  click("RunButton");
  ASSERT_TRUE(run_until([&] { return run_over(); })) << run_state().toStdString() << "\n"
                                                     << frames_pane().toStdString();
  EXPECT_EQ(run_state(), "Finished.");
  EXPECT_EQ(frames_when(2), (Frames{kReadChannel4, kChannel0At2000}));
  const QStringList lines = frames_pane().split('\n');
  const QStringList expected = {
      "\u25B6 Run on device 12 (fast timing)",
      "1. Sensor(4) Condition Move 1 Servos/Motors",
      QString("   \u2192 ") + kReadChannel4 + "   read channel 4",
      "   \u2190 41 01   321",
      QString("   \u2192 ") + kChannel0At2000 + "   channel 0 to 2000 us",
      "2. Delay 5 Millisec",
      "   \u2026 wait 5 ms",
      "3. End Script",
      "\u25A0 Finished.",
  };
  EXPECT_EQ(lines.mid(lines.size() - expected.size()), expected) << frames_pane().toStdString();
}

TEST_F(Debugger, ABreakpointHaltsBeforeItsLineAndRunGoesOnFromIt) {
  load_script("bp.ext", "M 0 1000;\r\nM 1 1500;\r\nM 2 2000;\r\nE");
  compile();
  click_statement(3);
  EXPECT_EQ(window().breakpoint_listing_lines(), std::set<int>{line_of(3)});
  Frames at_breakpoint;
  int16_t paused_at = 0;
  int highlighted = -2;
  AtEveryPause at_pause(window(), [&](int) {
    paused_at = debugger().paused_at();
    highlighted = window().current_listing_line();
    at_breakpoint = frames_when(2);
    QTest::qWait(30);  // nothing further goes out while it waits
    at_breakpoint = sim().frame_log();
    EXPECT_EQ(control<QPushButton>("RunButton")->text(), "Continue");
    click("RunButton");
  });
  click("RunButton");
  ASSERT_TRUE(run_until([&] { return run_over(); })) << run_state().toStdString() << "\n"
                                                     << frames_pane().toStdString();
  EXPECT_EQ(at_pause.pauses(), 1);
  EXPECT_EQ(paused_at, 3);
  EXPECT_EQ(highlighted, line_of(3));
  EXPECT_EQ(at_breakpoint, (Frames{kChannel0At1000, kChannel1At1500}));
  EXPECT_EQ(frames_when(3), (Frames{kChannel0At1000, kChannel1At1500, kChannel2At2000}));
  EXPECT_EQ(run_state(), "Finished.");
  // The breakpoint stays for the next run, which compiles the same program again.
  EXPECT_EQ(window().breakpoint_listing_lines(), std::set<int>{line_of(3)});
  EXPECT_EQ(control<QPushButton>("RunButton")->text(), "Run");
}

TEST_F(Debugger, ClickingABreakpointAgainClearsItAndOtherLinesSetNone) {
  load_script("bp.ext", "; a note\r\nM 0 1000;\r\nM 0 1500\r\nE");
  compile();
  click_statement(1);
  EXPECT_EQ(window().breakpoint_listing_lines(), std::set<int>{line_of(1)});
  click_statement(1);
  EXPECT_TRUE(window().breakpoint_listing_lines().empty());
  // The note, the dropped line and the header list no statement.
  EXPECT_FALSE(window().toggle_breakpoint(line_of(1) - 1));  // the note
  EXPECT_FALSE(window().toggle_breakpoint(line_of(1) + 1));  // "M 0 1500" has no ';'
  EXPECT_FALSE(window().toggle_breakpoint(0));
  EXPECT_TRUE(window().breakpoint_listing_lines().empty());
  EXPECT_EQ(listing_text(line_of(2)), "2. <E> End Script");
}

TEST_F(Debugger, StopEndsARunMidWayAndNothingMoreIsSent) {
  // Eleven passes of the loop: long enough to be stopped in the middle.
  load_script("loop.ext", ":top;\r\nM 0 1000;\r\nD 20;\r\nM 0 2000;\r\nD 20;\r\nG top;\r\nE");
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (sim().frame_log().size() >= 3 && debugger().running()) click("StopButton");
  });
  watch.start(2);
  click("RunButton");
  ASSERT_TRUE(run_until([&] { return run_over(); })) << run_state().toStdString() << "\n"
                                                     << frames_pane().toStdString();
  watch.stop();
  EXPECT_TRUE(run_state().startsWith("Stopped at statement ")) << run_state().toStdString();
  const std::size_t sent = sim().frame_log().size();
  EXPECT_GE(sent, 3u);
  EXPECT_LT(sent, 22u);
  QTest::qWait(100);
  EXPECT_EQ(sim().frame_log().size(), sent);
  EXPECT_TRUE(engine().engine_idle);
  EXPECT_TRUE(frames_pane().endsWith("\u25A0 " + run_state()));
}

TEST_F(Debugger, EveryStopEndsAPauseWithoutRunningItsStatement) {
  // The window's Stop, a stop asked as a client's stop request asks it, and closing the window.
  const std::vector<std::pair<const char*, std::function<void(Debugger&)>>> stops = {
      {"the Stop button", [](Debugger& t) { t.click("StopButton"); }},
      {"a stop request", [](Debugger& t) { t.engine().stop_requested = true; }},
      {"closing the window", [](Debugger& t) { t.window().close(); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    load_script("three.ext", "M 0 1000;\r\nM 1 1500;\r\nE");
    sim().clear_frame_log();
    AtEveryPause at_pause(window(), [&, stop = stop](int) { stop(*this); });
    const QPointer<CompilerDialog> shown(&window());
    click("StepButton");
    ASSERT_TRUE(run_until([&] { return at_pause.pauses() == 1 && engine().engine_idle; }));
    QTest::qWait(50);
    EXPECT_EQ(sim().frame_log(), Frames{kChannel0At1000});  // statement 2 never ran
    EXPECT_TRUE(engine().stop_requested);
    if (std::string(name) == "closing the window") {
      EXPECT_EQ(open_compiler_window(), nullptr);
    } else {
      ASSERT_EQ(open_compiler_window(), shown.data());
      EXPECT_EQ(run_state(), "Stopped at statement 2.");
      EXPECT_FALSE(debugger().running());
    }
    CloseCompiler();
    flush_deletes();
  }
}

TEST_F(Debugger, ARunIsRefusedWhileAnotherScriptRuns) {
  load_script("three.ext", "M 0 1000;\r\nE");
  engine().engine_idle = false;  // a client's script runs
  EXPECT_TRUE(run_until([&] { return !control<QPushButton>("RunButton")->isEnabled(); }));
  EXPECT_TRUE(control<QPushButton>("StopButton")->isEnabled());
  // Clicked all the same (the buttons follow a timer), it starts nothing.
  control<QPushButton>("RunButton")->setEnabled(true);
  click("RunButton");
  ASSERT_TRUE(run_until([&] { return output().contains("did not start"); }));
  EXPECT_TRUE(output().endsWith("A script is running; the window's run did not start.\r\n"));
  engine().engine_idle = true;
  QTest::qWait(30);
  EXPECT_TRUE(sim().frame_log().empty());
}

TEST_F(Debugger, WhilePausedOtherRunsAndCompilesAreRefused) {
  load_script("three.ext", "M 0 1000;\r\nM 1 1500;\r\nE");
  write_file("other.ext", "M 2 2000;\r\nE");
  core().setScriptname1("other.ext");
  bool client_run = true;
  QString compile_answer;
  AtEveryPause at_pause(window(), [&](int) {
    // A client's run request compiles its slot first: refused, the paused program untouched.
    client_run = core().invoke("compiler_trigger", {0}).toBool();
    compile();
    compile_answer = output();
    click("StepButton");
  });
  click("StepButton");
  ASSERT_TRUE(run_until([&] { return run_over(); })) << run_state().toStdString() << "\n"
                                                     << frames_pane().toStdString();
  EXPECT_FALSE(client_run);
  EXPECT_TRUE(compile_answer.endsWith("A script is running; it was not compiled again.\r\n"));
  EXPECT_EQ(frames_when(2), (Frames{kChannel0At1000, kChannel1At1500}));
  EXPECT_EQ(run_state(), "Finished.");
}

TEST_F(Debugger, WithoutTheControlsMaestroAccessRunsAreNotOffered) {
  set_compiler_maestro({});
  load_script("three.ext", "M 0 1000;\r\nE");
  window();
  QTest::qWait(200);  // the buttons follow a timer
  EXPECT_FALSE(control<QPushButton>("RunButton")->isEnabled());
  EXPECT_FALSE(control<QPushButton>("StepButton")->isEnabled());
  EXPECT_TRUE(run_state().startsWith("Runs need the control's Maestro access"));
}

TEST_F(Debugger, TheRunStartsOnTheDeviceOfChannelZero) {
  core().setChannel1_Dev(13);
  load_script("dev.ext", "M 0 1000;\r\nE");
  click("RunButton");
  ASSERT_TRUE(run_until([&] { return run_over(); })) << run_state().toStdString() << "\n"
                                                     << frames_pane().toStdString();
  EXPECT_EQ(frames_when(1), Frames{"AA 0D 04 00 20 1F"});
  EXPECT_TRUE(frames_pane().contains("on device 13"));
}

// Each kept statement is found on its own listing line, whatever errors and notes come between.
TEST(ListingStatements, FindEachKeptStatementsLine) {
  const std::vector<std::string> source = {
      ":top;",
      "M 0 1500",                // dropped: no semicolon
      "M 0 1500 fast;",          // dropped
      "D;",                      // dropped
      "A 0 3 1000 1500;",        // dropped
      "S 4 LE 100 A 0 1 1000;",  // kept, with " Invalid Condition " in front
      "I S 4 NE 5 G top;",       // dropped, with the same text in front
      "I Q 4 EQ 5 G top;",       // kept
      "; a note. <not> 5. <this>",
      "X 1;",
      "",
      "GOTO top;",
      "D 100",  // dropped: a number ends the line
      "E",
  };
  ScriptEngineState engine;
  engine.source_line_count = static_cast<int16_t>(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) engine.source_lines[i + 1] = source[i];
  compiler_parse(engine, 12);
  ASSERT_TRUE(engine.compile_ok) << engine.listing;
  ASSERT_EQ(engine.compiled_count, 5);
  const std::vector<int16_t> statements = listing_statements(engine.listing, 5);
  std::vector<std::string> lines;
  for (std::size_t from = 0, at; (at = engine.listing.find("\r\n", from)) != std::string::npos;
       from = at + 2) {
    lines.push_back(engine.listing.substr(from, at - from));
  }
  ASSERT_EQ(statements.size(), lines.size());
  const std::map<int16_t, std::string> expected = {{1, "<:top;>"},
                                                   {2, "<S 4 LE 100 A 0 1 1000;>"},
                                                   {3, "<I Q 4 EQ 5 G top;>"},
                                                   {4, "<GOTO top;>"},
                                                   {5, "<E>"}};
  std::map<int16_t, std::string> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (statements[i] > 0) found[statements[i]] = lines[i];
  }
  ASSERT_EQ(found.size(), expected.size()) << engine.listing;
  for (const auto& [index, text] : expected) {
    EXPECT_NE(found[index].find(text), std::string::npos) << index << ": " << found[index];
  }
}

// The frames the window shows are the ones the Maestro layer sends, clamps included.
TEST(WindowFrames, MatchTheMaestroLayersFrames) {
  using protocol::hex_bytes;
  ControlState state;
  maestro_init_vals(state.codes);
  state.pulse_min_us = 100;
  state.pulse_max_us = 2400;
  state.channel_table[3] = ChannelEntry{5, kTypeServo, 0, 0, 12};
  state.channel_options[3].min_us = 1000;
  state.channel_options[3].max_us = 1200;
  EXPECT_EQ(hex_bytes(*target_frame(state, 1, 12, 1500)), "AA 0C 04 01 70 2E");
  EXPECT_EQ(hex_bytes(*target_frame(state, 1, 12, 5000)), "AA 0C 04 01 00 4B");  // 2400 us
  EXPECT_EQ(hex_bytes(*target_frame(state, 1, 12, 10)), "AA 0C 04 01 10 03");    // 100 us
  EXPECT_EQ(hex_bytes(*target_frame(state, 5, 12, 1500)), "AA 0C 04 05 40 25");  // its 1200 us
  EXPECT_FALSE(target_frame(state, 300, 12, 1500));  // a channel beyond one byte sends nothing
  EXPECT_EQ(hex_bytes(*target_frame(state, 1, 12, 1500, 1)), "AA 0C 04 01 70 2E 0D");
  EXPECT_EQ(hex_bytes(*position_frame(state, 3, 12, 2)), "AA 0C 10 03 0D 0A");
  EXPECT_EQ(hex_bytes(*speed_frame(state, 3, 12, 10)), "AA 0C 07 03 0A 00");
  EXPECT_EQ(hex_bytes(*position_frame(state, 3, 12)), "AA 0C 10 03");
  EXPECT_EQ(hex_bytes(*script_status_frame(state, 12)), "AA 0C 2E");
  EXPECT_EQ(hex_bytes(*stop_scripts_frame(state, 12)), "AA 0C 24");
  EXPECT_EQ(hex_bytes(*restart_script_frame(state, 2, 12)), "AA 0C 27 02");
  state.multi_target_buffer[1] = 1500;
  state.multi_target_buffer[2] = 1200;
  EXPECT_EQ(hex_bytes(*multiple_targets_frame(state, 12, 2, 0)), "AA 0C 1F 02 00 70 2E 40 25");
  EXPECT_FALSE(multiple_targets_frame(state, 12, 25, 0));
}

}  // namespace
}  // namespace tessivo::testing

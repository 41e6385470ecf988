// Stop everything, a servo's pulses on and off, poses and sequences: the API over a real
// WebSocket against a control core on the Maestro emulator, the frames read on the emulator.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "StopSender.h"
#include "WebHarness.h"
#include "api/JsonRpc.h"
#include "api/Motion.h"
#include "support/RpcAnswers.h"

namespace tessivo::web::testing {
namespace {

namespace rpc = api::rpc;

using tessivo::testing::error_code;
using tessivo::testing::error_message;
using tessivo::testing::has_frame;
using tessivo::testing::result_of;

// The servo channels of the tests' core: all but the sensor and the switch. The first twelve
// are the outputs 0..11 of device 12; the others all name output 0 of device 0.
std::vector<int> device_servos() {
  // Outputs that have a target frame of their own, so a test can look for each one separately in
  // the emulator's log.
  std::vector<int> out;
  for (int n = 0; n < 12; ++n)
    if (n != kSensorChannel && n != kSwitchChannel) out.push_back(n);
  return out;
}
// The full set of servo channels, used for the count a stop must report. It is longer than the
// number of frames a stop sends, because the channels past the twelfth share one output.
std::vector<int> servo_channels() {
  std::vector<int> out;
  for (int n = 0; n < kChannelCount; ++n)
    if (n != kSensorChannel && n != kSwitchChannel) out.push_back(n);
  return out;
}

// Gives each test its own harness, holding the control core and the emulator, and one connected
// client. The helpers poll through pump_until, because frames reach the emulator's log at their
// own pace and an answer may come before them.
class WebMotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<WebHarness>();
    // A fatal assertion here ends the set-up before a client is asked of a harness that did not
    // start.
    ASSERT_TRUE(h_->ok()) << h_->failure().toStdString();
    c_ = h_->client();
    ASSERT_TRUE(c_);
  }
  void TearDown() override {
    // The client goes before the harness that made it, so it does not outlive the server side it
    // talks to.
    c_.reset();
    h_.reset();
  }
  // Makes a call that is expected to succeed and returns the whole answer, so callers still take
  // the result out of it. An error is a non-fatal failure naming the method; the test goes on.
  QJsonObject ok(const QString& method, const QJsonObject& params = {}) {
    const QJsonObject a = c_->call(method, params);
    EXPECT_FALSE(a.contains("error"))
        << method.toStdString() << ": " << error_message(a).toStdString();
    return a;
  }
  // Waits until the emulator has seen [frames] after one another (others between them).
  bool frames_in_order(const std::vector<std::string>& frames) {
    // Each poll takes a fresh copy of the log and matches from its start. For frames A, B the log
    // A, C, B brings the index to 2 and passes, while B, A stops at 1. The bound check keeps the
    // index from reading past the list once all are found.
    return pump_until([&] {
      const std::vector<std::string> log = h_->sim().frame_log();
      std::size_t at = 0;
      for (const std::string& f : log)
        if (at < frames.size() && f == frames[at]) ++at;
      return at == frames.size();
    });
  }
  // Passes when each output of the device has had a target of 0 and the output shared by the
  // remaining channels has had its off frame exactly once. Counting that one matters: a frame per
  // channel would repeat it many times.
  bool every_servo_off() {
    const bool off = pump_until(
        [&] {
          const std::vector<std::string> log = h_->sim().frame_log();
          for (int n : device_servos())
            if (!has_frame(log, target_frame(n, 0))) return false;
          return std::count(log.begin(), log.end(), std::string("AA 00 04 00 00 00")) == 1;
        },
        3000);
    // On a timeout the whole log goes to stderr, since the bare false does not tell which servo
    // was missed.
    if (!off)
      for (const std::string& f : h_->sim().frame_log()) std::fprintf(stderr, "%s\n", f.c_str());
    return off;
  }
  std::unique_ptr<WebHarness> h_;
  std::unique_ptr<RpcClient> c_;
};

// --- stop everything -------------------------------------------------------------------------

TEST_F(WebMotionTest, StopAllDuringALongWaitEndsTheScriptAndTurnsEveryServoOff) {
  // The second move is the marker: it lies behind a wait of about 32.8 seconds, so its frame would
  // appear only if the script went on after the stop.
  h_->write_script("long.ext", "M 0 1000;\r\nD 32767;\r\nM 0 2000;\r\nE");
  StopSender sender(h_->ws_url(), h_->http_origin(), {},
                    R"({"jsonrpc":"2.0","id":2,"method":"robot.stopAll"})");
  // The other thread sends the stop the moment the D starts: the control's thread is inside
  // the wait then.
  ASSERT_TRUE(stopped_while_waiting(*h_, *c_, sender));
  EXPECT_TRUE(every_servo_off());
  const QString& answer = sender.stop_answer;
  EXPECT_TRUE(answer.contains(R"("scriptStopped":true)")) << answer.toStdString();
  // The list jumps from 3 to 6 because the sensor and the switch are no servos. The text ends in a
  // comma, so the channels after 7 are left open here.
  EXPECT_TRUE(answer.contains(R"("channels":[0,1,2,3,6,7,)")) << answer.toStdString();
  const std::vector<std::string> log = h_->sim().frame_log();
  EXPECT_FALSE(has_frame(log, target_frame(0, 2000)));
  // The switch output and the sensor are left as they are.
  EXPECT_FALSE(has_frame(log, target_frame(kSwitchChannel, 0)));
  EXPECT_FALSE(has_frame(log, target_frame(kSensorChannel, 0)));
}

TEST_F(WebMotionTest, StopAllBetweenAScriptsStatementsTurnsThePulsesOffOnceTheScriptEnded) {
  // The script moves on and on; the stop comes while it serves events between statements.
  h_->write_script("busy.ext", ":top;\r\nM 0 1000;\r\nM 0 1100;\r\nG top;\r\nE");
  // The first client is busy waiting for script.run to answer, so the stop needs a connection of
  // its own.
  auto other = h_->client();
  ASSERT_TRUE(other);
  int stop = 0;
  other->on_message = [&](const QJsonObject&) {};
  // The signal comes again for later lines of the endless loop, so the call's id doubles as a
  // flag: 0 means not sent yet. The call is sent without waiting here, and its answer is collected
  // after the run has ended.
  QObject::connect(&h_->core(), &ControlCore::scriptLine, &h_->core(), [&](int, const QString&) {
    if (stop == 0) stop = other->send_call("robot.stopAll");
  });
  const QJsonObject ran = c_->call("script.run", {{"name", "busy.ext"}}, kWaitMs);
  EXPECT_EQ(result_of(ran).value("outcome"), "stopped");
  ASSERT_NE(stop, 0);
  EXPECT_EQ(result_of(other->answer(stop)).value("scriptStopped"), true);
  EXPECT_TRUE(every_servo_off());
  // Nothing of the script came after the pulses went off.
  const std::vector<std::string> log = h_->sim().frame_log();
  // The scan starts at the first off frame of channel 0, because the same move legitimately fills
  // the log before it.
  const auto off = std::find(log.begin(), log.end(), target_frame(0, 0));
  ASSERT_NE(off, log.end());
  for (auto it = off; it != log.end(); ++it) EXPECT_NE(*it, target_frame(0, 1000));
}

TEST_F(WebMotionTest, StopAllWithoutAScriptTellsEveryServoOffOnTheStream) {
  const QJsonObject a = ok("robot.stopAll");
  EXPECT_EQ(result_of(a).value("scriptStopped"), false);
  // The answer lists channels, not frames: those sharing one output are each named, though a
  // single frame turns them off.
  EXPECT_EQ(result_of(a).value("channels").toArray().size(),
            static_cast<qsizetype>(servo_channels().size()));
  EXPECT_TRUE(every_servo_off());
  for (int n : device_servos())
    EXPECT_TRUE(c_->wait_notification("event.TargetSet",
                                      [n](const QJsonObject& p) {
                                        return p.value("channel").toInt() == n &&
                                               p.value("us").toDouble() == 0;
                                      }))
        << "channel " << n;
  // With the port closed there is nothing to turn off, and the stop is not refused.
  h_->core().Close_Com_Port();
  const QJsonObject closed = ok("robot.stopAll");
  EXPECT_EQ(result_of(closed).value("channels").toArray().size(), 0);
}

// --- enabled ---------------------------------------------------------------------------------

TEST_F(WebMotionTest, EnableTurnsPulsesOffAndOnAtTheLastTargetOrTheGivenOne) {
  // Gives channel 2 the target that the second case must restore. Channel 3 gets none, which is
  // why turning it on is refused.
  ok("channel.move", {{"channel", 2}, {"us", 1700}});
  struct Case {
    const char* what;
    QJsonObject params;
    int code;      // 0: answered
    int frame_us;  // the frame sent to the channel, -1: none
  };
  // The order matters: the first case turns the channel off and the second expects 1700 again,
  // which shows that the 0 sent for off does not replace the remembered target.
  const std::vector<Case> cases = {
      {"off", {{"channel", 2}, {"on", false}}, 0, 0},
      {"on at the last target", {{"channel", 2}, {"on", true}}, 0, 1700},
      {"on at a given value", {{"channel", 2}, {"on", true}, {"us", 1250}}, 0, 1250},
      {"on without any target", {{"channel", 3}, {"on", true}}, rpc::kControlRefused, -1},
      {"us with off", {{"channel", 2}, {"on", false}, {"us", 1500}}, rpc::kInvalidParams, -1},
      {"a sensor", {{"channel", kSensorChannel}, {"on", false}}, rpc::kControlRefused, -1},
      {"us 0", {{"channel", 2}, {"on", true}, {"us", 0}}, rpc::kInvalidParams, -1},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so a frame left by the case before cannot satisfy or spoil this one.
    h_->sim().clear_frame_log();
    const QJsonObject a = c_->call("channel.enable", c.params);
    const int channel = c.params.value("channel").toInt();
    if (c.code != 0) {
      EXPECT_EQ(error_code(a), c.code) << c.what;
      // The absence of a frame cannot be waited for, so a wrongly sent one gets a short time to
      // arrive before the log is checked.
      pump_for(50);
      EXPECT_TRUE(h_->sim().frame_log().empty()) << c.what;
      continue;
    }
    // The answer reports the target put in force: 0 for off, 1700 for on without a value, 1250 for
    // the given one.
    EXPECT_EQ(result_of(a).value("us").toDouble(), c.frame_us) << c.what;
    EXPECT_TRUE(pump_until([&] {
      return has_frame(h_->sim().frame_log(), target_frame(channel, c.frame_us));
    })) << c.what;
  }
}

// --- poses and sequences ---------------------------------------------------------------------

TEST_F(WebMotionTest, PosesRecordedPlayAsASequenceInOrderAndExportToAScriptThatCompiles) {
  ok("channel.move", {{"channel", 0}, {"us", 1200}});
  ok("channel.move", {{"channel", 1}, {"us", 1300}});
  // Without a channel list the pose takes the channels that have been given a target, here 0 and
  // 1.
  const QJsonObject a = ok("pose.save", {{"name", "crouch"}});
  EXPECT_EQ(result_of(a).value("targets").toObject(), (QJsonObject{{"0", 1200}, {"1", 1300}}));
  ok("channel.move", {{"channel", 0}, {"us", 1800}});
  ok("channel.move", {{"channel", 1}, {"us", 1700}});
  // Channel 2 now has a target too, so the list in the next save is what keeps it out of the pose.
  ok("channel.move", {{"channel", 2}, {"us", 1500}});
  const QJsonObject b = ok("pose.save", {{"name", "stand"}, {"channels", QJsonArray{0, 1}}});
  EXPECT_EQ(result_of(b).value("targets").toObject(), (QJsonObject{{"0", 1800}, {"1", 1700}}));
  EXPECT_EQ(c_->call("pose.list").value("result").toArray().size(), 2);

  const QJsonArray frames{QJsonObject{{"pose", "crouch"}, {"ms", 300}},
                          QJsonObject{{"pose", "stand"}, {"ms", 200}}};
  ok("sequence.save", {{"name", "rise"}, {"frames", frames}});
  EXPECT_EQ(c_->call("sequence.list").value("result").toArray(),
            (QJsonArray{QJsonObject{{"name", "rise"}, {"frames", frames}}}));
  // Kept in the working folder's file, which another front-end reads the same.
  EXPECT_TRUE(QFile::exists(QDir(h_->folder()).filePath(api::kMotionFileName)));

  // Each target's time as the control told it.
  QElapsedTimer clock;
  clock.start();
  std::vector<std::pair<std::string, qint64>> sent;
  // Connected after the moves above, so the list holds just the targets of the playback when it is
  // checked. Each is stored as the frame it should produce, with the time since the clock started.
  QObject::connect(&h_->core(), &ControlCore::happened, &h_->core(), [&](const ControlEvent& e) {
    if (e.kind == ControlEvent::Kind::TargetSet)
      sent.emplace_back(target_frame(e.channel, static_cast<int>(e.value)), clock.elapsed());
  });
  // Both the frame log and the client's notifications are emptied right before playing, since they
  // are compared as a whole below.
  h_->sim().clear_frame_log();
  c_->clear();
  ok("sequence.play", {{"name", "rise"}});
  ASSERT_TRUE(c_->wait_notification("sequence.ended"));
  const std::vector<std::string> expected = {target_frame(0, 1200), target_frame(1, 1300),
                                             target_frame(0, 1800), target_frame(1, 1700)};
  // Equality rather than a search: it also proves that channel 2, which is in neither pose, is
  // left alone.
  EXPECT_EQ(h_->sim().frame_log(), expected);
  ASSERT_EQ(sent.size(), 4u);
  // Entries 0 and 1 belong to the first pose and 2 and 3 to the second, so this is the time
  // between the starts of the two frames. If the first target went out at 5 ms, the third may not
  // come before 305 ms.
  EXPECT_GE(sent[2].second - sent[0].second, 300) << "the first frame lasts its 300 ms";
  std::vector<QString> told;
  // Target events share the stream, so only the sequence's own are kept, each flattened to a line.
  // A start names no pose and so ends in a blank; an end adds whether it was stopped or ran out.
  for (const QJsonObject& n : c_->notifications()) {
    const QString m = n.value("method").toString();
    if (!m.startsWith("sequence.")) continue;
    const QJsonObject p = n.value("params").toObject();
    told.push_back(
        m + " " + p.value("pose").toString() +
        (m == "sequence.ended" ? (p.value("stopped").toBool() ? "stopped" : "done") : QString()));
  }
  EXPECT_EQ(told, (std::vector<QString>{"sequence.started ", "sequence.frame crouch",
                                        "sequence.frame stand", "sequence.ended done"}));

  // The export compiles cleanly and runs the same moves from a script.
  const QJsonObject exported = ok("sequence.export", {{"name", "rise"}, {"script", "rise.ext"}});
  // Each frame becomes one M with all its targets and one D with its duration, so the first gives
  // M 0 1200 1 1300 and D 300. The last frame's wait is kept as well.
  EXPECT_EQ(result_of(exported).value("text").toString(),
            "K 12;\r\nM 0 1200 1 1300;\r\nD 300;\r\nM 0 1800 1 1700;\r\nD 200;\r\nE\r\n");
  EXPECT_EQ(result_of(exported).value("saved"), "rise.ext");
  const QJsonObject compiled = result_of(ok("script.compile", {{"name", "rise.ext"}}));
  EXPECT_EQ(compiled.value("compiled"), true);
  const QString listing = compiled.value("listing").toString();
  // The listing is searched too, so a message in it fails the test even when the compiled flag is
  // true.
  EXPECT_FALSE(listing.contains("Error")) << listing.toStdString();
  EXPECT_FALSE(listing.contains("Invalid")) << listing.toStdString();
  h_->sim().clear_frame_log();
  EXPECT_EQ(result_of(ok("script.run", {{"name", "rise.ext"}})).value("outcome"), "finished");
  EXPECT_EQ(h_->sim().frame_log(), expected);
  // A second export does not write over the script unless asked to.
  EXPECT_EQ(error_code(c_->call("sequence.export", {{"name", "rise"}, {"script", "rise.ext"}})),
            rpc::kControlRefused);
  ok("sequence.export", {{"name", "rise"}, {"script", "rise.ext"}, {"replace", true}});
}

TEST_F(WebMotionTest, ALoopPlaysUntilStoppedAndStopAllStopsItToo) {
  ok("channel.move", {{"channel", 0}, {"us", 1200}});
  ok("pose.save", {{"name", "a"}});
  ok("channel.move", {{"channel", 0}, {"us", 1400}});
  ok("pose.save", {{"name", "b"}});
  ok("sequence.save", {{"name", "swing"},
                       {"frames", QJsonArray{QJsonObject{{"pose", "a"}, {"ms", 30}},
                                             QJsonObject{{"pose", "b"}, {"ms", 30}}}}});
  // Both ways of stopping must end the loop with the same notification. Clearing at the top of
  // each pass keeps the first pass's end from being taken for the second's.
  for (const char* stop : {"sequence.stop", "robot.stopAll"}) {
    c_->clear();
    ok("sequence.play", {{"name", "swing"}, {"loop", true}});
    int firsts = 0;
    ASSERT_TRUE(pump_until([&] {
      // Counted afresh on each poll, because the loop goes through all notifications again. The
      // first frame with index 0 is the start; the second proves that the sequence wrapped round.
      firsts = 0;
      for (const QJsonObject& n : c_->notifications())
        if (n.value("method") == "sequence.frame" &&
            n.value("params").toObject().value("index").toInt() == 0)
          ++firsts;
      return firsts >= 2;
    })) << "played from its start again";
    ok(QString::fromLatin1(stop));
    const auto ended = c_->wait_notification("sequence.ended");
    ASSERT_TRUE(ended) << stop;
    EXPECT_EQ(ended->value("stopped"), true) << stop;
  }
  // With nothing playing, a stop is still answered without an error and says that it stopped
  // nothing.
  EXPECT_EQ(result_of(ok("sequence.stop")).value("stopped"), false);
}

TEST_F(WebMotionTest, BadPosesAndSequencesAreRefusedAndNothingIsLost) {
  // One valid pose and one sequence using it, so that the cases below have something to collide
  // with and the motion file has content to lose.
  ok("channel.move", {{"channel", 0}, {"us", 1200}});
  ok("pose.save", {{"name", "a"}});
  ok("sequence.save",
     {{"name", "s"}, {"frames", QJsonArray{QJsonObject{{"pose", "a"}, {"ms", 10}}}}});
  struct Case {
    const char* method;
    QJsonObject params;
    int code;
  };
  // Malformed values give kInvalidParams, and requests that clash with what the control holds give
  // kControlRefused. An unknown pose falls on both sides: inside a sequence's frames it is a bad
  // parameter, but applying or deleting it is refused. Channel 3 is refused because it has had no
  // target to record.
  const std::vector<Case> cases = {
      {"pose.save", {{"name", ""}}, rpc::kInvalidParams},
      {"pose.save", {{"name", "x\ny"}}, rpc::kInvalidParams},
      {"pose.save", {{"name", QString(65, 'n')}}, rpc::kInvalidParams},
      {"pose.save", {{"name", "b"}, {"channels", QJsonArray{3}}}, rpc::kControlRefused},
      {"pose.save",
       {{"name", "b"}, {"channels", QJsonArray{kSensorChannel}}},
       rpc::kControlRefused},
      {"pose.delete", {{"name", "a"}}, rpc::kControlRefused},  // a frame of "s"
      {"pose.delete", {{"name", "none"}}, rpc::kControlRefused},
      {"pose.apply", {{"name", "none"}}, rpc::kControlRefused},
      {"sequence.save", {{"name", "t"}, {"frames", QJsonArray{}}}, rpc::kInvalidParams},
      {"sequence.save",
       {{"name", "t"}, {"frames", QJsonArray{QJsonObject{{"pose", "none"}, {"ms", 10}}}}},
       rpc::kInvalidParams},
      {"sequence.save",
       {{"name", "t"}, {"frames", QJsonArray{QJsonObject{{"pose", "a"}, {"ms", -1}}}}},
       rpc::kInvalidParams},
      {"sequence.save",
       {{"name", "t"}, {"frames", QJsonArray{QJsonObject{{"pose", "a"}, {"ms", 40000}}}}},
       rpc::kInvalidParams},
      {"sequence.save", {{"name", "t"}, {"frames", QJsonArray{1}}}, rpc::kInvalidParams},
      {"sequence.play", {{"name", "none"}}, rpc::kControlRefused},
      {"sequence.export", {{"name", "s"}, {"script", "../x.ext"}}, rpc::kControlRefused},
      {"sequence.export", {{"name", "s"}, {"script", "x.txt"}}, rpc::kControlRefused},
  };
  const QString file = QDir(h_->folder()).filePath(api::kMotionFileName);
  // Reads the file anew on each call, giving an empty array when it cannot be opened.
  const auto bytes = [&file] {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray before = bytes();
  for (const Case& c : cases) {
    const QJsonObject a = c_->call(QString::fromLatin1(c.method), c.params);
    EXPECT_EQ(error_code(a), c.code)
        << c.method << " " << QJsonDocument(c.params).toJson().toStdString();
  }
  // Compared byte for byte after all the cases, so a refused call that rewrote the file with other
  // content would show.
  EXPECT_EQ(bytes(), before);
  // Had the path been cut from "../x.ext" instead of the name being refused, the script would have
  // landed here.
  EXPECT_FALSE(QFile::exists(QDir(h_->folder()).filePath("x.ext")));

  // A file of that name that is not the control's is never written over.
  h_->write_script(api::kMotionFileName, "not json at all");
  const QJsonObject a = c_->call("pose.save", {{"name", "c"}});
  EXPECT_EQ(error_code(a), rpc::kControlRefused);
  EXPECT_TRUE(error_message(a).contains(api::kMotionFileName)) << error_message(a).toStdString();
  // Listing is refused as well, so the poses saved earlier in this test are not served in place of
  // the unreadable file.
  EXPECT_EQ(error_code(c_->call("pose.list")), rpc::kControlRefused);
  EXPECT_EQ(bytes(), "not json at all");
}

TEST_F(WebMotionTest, APoseAppliedOverTimeArrivesInSteps) {
  ok("channel.move", {{"channel", 0}, {"us", 1000}});
  ok("pose.save", {{"name", "low"}});
  ok("channel.move", {{"channel", 0}, {"us", 2000}});
  ok("pose.save", {{"name", "high"}});
  ok("pose.apply", {{"name", "low"}});
  // The log still holds the 1000 of the first move, so a plain search would pass at once. Asking
  // for 1000 after 2000 waits for the frame of the pose itself.
  ASSERT_TRUE(frames_in_order({target_frame(0, 2000), target_frame(0, 1000)}));
  h_->sim().clear_frame_log();
  ok("pose.apply", {{"name", "high"}, {"ms", 100}});
  // The final target is the last step, so once it is in the log the steps before it are there to
  // be counted.
  ASSERT_TRUE(pump_until([&] { return has_frame(h_->sim().frame_log(), target_frame(0, 2000)); }));
  const std::vector<std::string> log = h_->sim().frame_log();
  // From 1000 to 2000 in 100 ms makes steps of 200: 1200, 1400, 1600, 1800, 2000. The starting
  // value is not sent again, so the first frame is already 1200.
  EXPECT_EQ(log.size(), 5u) << "five steps of 20 ms";
  EXPECT_EQ(log.front(), target_frame(0, 1200));
}

}  // namespace
}  // namespace tessivo::web::testing

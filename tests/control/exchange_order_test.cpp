// Work of two front-ends that meets on the line: a TCP client's request that arrives while a
// front-end's call has its Maestro exchange under way, and a front-end's call that comes
// during a TCP client's exchange, with and without a dialog's loop run inside that exchange.
// The one that came second waits until the first one's exchange is over, and each gets its
// own reply, on a line slow enough that the first reply is still on its way when the second
// would start. Only compatible timing serves events inside these exchanges: in fast timing a
// front-end's call or a client's request runs its exchange through without them.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ControlState.h"
#include "sim/MaestroSim.h"
#include "support/CoreOnEmulator.h"
#include "support/EventLoopWait.h"
#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

using namespace std::chrono_literals;
using Origin = ControlEvent::Origin;

// Channels 5 and 6 are servos whose Maestro channels read 6000 and 4000 quarter-microseconds.
constexpr int kFrontEndChannel = 5;
constexpr int kClientChannel = 6;
constexpr const char* kClientRequest = "rr1-6--0--2-ss1";
constexpr const char* kClientReply = "cr1-6--4000--0-ss1";
constexpr double kFrontEndReading = 1500.0;

struct OrderRow {
  const char* name;
  const char* timing;
  Origin first;  // whose exchange is under way when the other's work comes
  bool dialog;   // a dialog's loop runs inside the first exchange
};

void PrintTo(const OrderRow& row, std::ostream* os) { *os << row.name; }

class ExchangeOrder : public ::testing::TestWithParam<OrderRow> {
 protected:
  ExchangeOrder()
      : on_({.devices = {12},
             .readings = {{12, kFrontEndChannel, 6000}, {12, kClientChannel, 4000}},
             .timing = GetParam().timing,
             .before_open = [](ControlCore& core) {
               core.setPassword("Secret");
               core.setTCP_Port(0);
               core.setUser_Limit(2);
             }}) {}

  void TearDown() override {
    client_.reset();
    core().TCP_Close();
  }

  ControlCore& core() { return on_.core(); }

  void log_in() {
    core().TCP_Listen();
    client_ = std::make_unique<QTcpSocket>();
    client_->connectToHost(QHostAddress::LocalHost, core().listeningPort());
    ASSERT_TRUE(wait_for_text("sendchkpass"));
    client_->write("SECRET");
    ASSERT_TRUE(wait_for_text("readytogo"));
    received_.clear();
  }
  bool wait_for_text(const std::string& text) {
    return testing::run_until(
        [&] {
          received_ += client_->readAll().toStdString();
          return received_.find(text) != std::string::npos;
        },
        10000);
  }

  // The front-end's call, as its call queue runs it: at the next quiet point.
  void queue_front_end_call() {
    if (!core().quiet()) {
      QTimer::singleShot(2, &core(), [this] { queue_front_end_call(); });
      return;
    }
    const ControlCore::FrontEndCall call(core(), QStringLiteral("panel"));
    front_end_reading_ = core().channelPosition(kFrontEndChannel);
  }

  void send_client_request() {
    client_->write(kClientRequest);
    client_->flush();
  }

  testing::CoreOnEmulator on_;
  std::unique_ptr<QTcpSocket> client_;
  std::string received_;
  std::optional<double> front_end_reading_;
};

TEST_P(ExchangeOrder, TheSecondWaitsForTheFirstAndEachGetsItsOwnReply) {
  const OrderRow& row = GetParam();
  log_in();
  on_.sim().set_reply_delay(150ms);
  on_.sim().clear_frame_log();
  std::vector<std::pair<int, Origin>> reads;
  QObject::connect(&core(), &ControlCore::happened, &core(), [&](const ControlEvent& event) {
    if (event.kind == ControlEvent::Kind::PositionRead)
      reads.emplace_back(event.channel, event.origin);
  });

  // The second one's work comes as soon as the first one's exchange is under way, from an
  // event served inside it; with a dialog, that event then runs the dialog's loop.
  bool second_came = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &core(), [&] {
    if (second_came || !control_state().exchange_under_way) return;
    second_came = true;
    if (row.first == Origin::FrontEnd) {
      send_client_request();
    } else {
      QTimer::singleShot(0, &core(), [this] { queue_front_end_call(); });
    }
    if (row.dialog) {
      QEventLoop dialog;
      QTimer::singleShot(400, &dialog, &QEventLoop::quit);
      dialog.exec();
    }
  });
  watch.start(1);
  if (row.first == Origin::FrontEnd) {
    QTimer::singleShot(0, &core(), [this] { queue_front_end_call(); });
  } else {
    send_client_request();
  }

  ASSERT_TRUE(wait_for_text("-ss1")) << received_;
  ASSERT_TRUE(testing::run_until([&] { return front_end_reading_.has_value(); }, 10000));
  EXPECT_TRUE(second_came);
  EXPECT_EQ(received_, kClientReply);
  EXPECT_EQ(*front_end_reading_, kFrontEndReading);
  const std::pair<int, Origin> front_end_read{kFrontEndChannel, Origin::FrontEnd};
  const std::pair<int, Origin> client_read{kClientChannel, Origin::Client};
  const std::vector<std::pair<int, Origin>> in_order =
      row.first == Origin::FrontEnd ? std::vector{front_end_read, client_read}
                                    : std::vector{client_read, front_end_read};
  EXPECT_EQ(reads, in_order);
  const std::vector<std::string> front_end_frame{"AA 0C 10 05"};
  const std::vector<std::string> client_frame{"AA 0C 10 06"};
  std::vector<std::string> frames = row.first == Origin::FrontEnd ? front_end_frame : client_frame;
  frames.push_back(row.first == Origin::FrontEnd ? client_frame[0] : front_end_frame[0]);
  EXPECT_EQ(on_.sim().frame_log(), frames);
  on_.sim().set_reply_delay(0ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeOrder,
    ::testing::Values(
        OrderRow{"CompatibleTcpRequestDuringAFrontEndCall", "compatible", Origin::FrontEnd, false},
        OrderRow{"CompatibleTcpRequestDuringAFrontEndCallsDialog", "compatible", Origin::FrontEnd,
                 true},
        OrderRow{"CompatibleFrontEndCallDuringATcpRequest", "compatible", Origin::Client, false},
        OrderRow{"CompatibleFrontEndCallDuringATcpRequestsDialog", "compatible", Origin::Client,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessivo

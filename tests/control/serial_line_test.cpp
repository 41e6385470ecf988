// The control's serial device going away and coming back behind the same path: the loss is
// told once (the event, portOpenChanged, Com_Connected through its setter), the control opens
// the device again once it is back and sends the channels' motion limits, and the host's
// Close_Com_Port or a wait limit of 0 keeps it from trying.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/MaestroSim.h"
#include "support/EventLoopWait.h"
#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

using Kind = ControlEvent::Kind;

// The channel whose options carry a speed and an acceleration, sent at every open.
constexpr int kLimitedChannel = 2;

class SerialLine : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    link_ = dir_.filePath("maestro");
    ASSERT_TRUE(point_link_at(first_.start()));
    core_ = std::make_unique<ControlCore>();
    core_->setTiming(GetParam());
    core_->setSerialDeviceOverride(link_);
    core_->setSerialRetryMaxMs(200);
    ChannelOptions options;
    options.speed = 20;
    options.acceleration = 5;
    core_->setChannelOptions(kLimitedChannel, options);
    QObject::connect(core_.get(), &ControlCore::happened, core_.get(),
                     [this](const ControlEvent& event) {
                       if (event.kind == Kind::PortOpened || event.kind == Kind::PortClosed ||
                           event.kind == Kind::PortLost)
                         port_events_.push_back(event);
                     });
    QObject::connect(core_.get(), &ControlCore::portOpenChanged, core_.get(),
                     [this](bool open) { open_changes_.push_back(open); });
    QObject::connect(core_.get(), &ControlCore::propertyChanged, core_.get(),
                     [this](const QString& key) {
                       if (key == "Com_Connected") status_texts_.push_back(core_->Com_Connected());
                     });
    core_->Open_Com_Port();
    ASSERT_TRUE(core_->portOpen());
    port_events_.clear();
    open_changes_.clear();
    status_texts_.clear();
  }
  void TearDown() override {
    if (core_) {
      core_->Close_Com_Port();
      core_->setTiming("compatible");
    }
  }

  // Points the device path at [device] in one step, as udev swaps a by-id link.
  bool point_link_at(const std::string& device) {
    const QString next = dir_.filePath("maestro.next");
    QFile::remove(next);
    return QFile::link(QString::fromStdString(device), next) &&
           std::rename(next.toLocal8Bit().constData(), link_.toLocal8Bit().constData()) == 0;
  }

  std::vector<Kind> port_event_kinds() const {
    std::vector<Kind> kinds;
    for (const ControlEvent& event : port_events_) kinds.push_back(event.kind);
    return kinds;
  }

  // The device goes away while nothing is under way, and its link with it (as udev takes a
  // by-id link away: the freed terminal's number may soon be another emulator's); the control
  // finds it by itself.
  void lose_the_device() {
    first_.vanish();
    ASSERT_TRUE(QFile::remove(link_));
    ASSERT_TRUE(testing::run_until([&] { return !port_events_.empty(); }));
  }

  // The device comes back, and the control leaves it alone until the host opens it.
  void expect_no_tries() {
    ASSERT_TRUE(point_link_at(second_.start()));
    testing::run_for(1200);  // several of the tries the control would make
    EXPECT_FALSE(core_->portOpen());
    EXPECT_EQ(port_event_kinds(), std::vector<Kind>{Kind::PortLost});
    EXPECT_TRUE(second_.frame_log().empty());
    core_->Open_Com_Port();
    EXPECT_TRUE(core_->portOpen());
  }

  QTemporaryDir dir_;
  QString link_;
  sim::MaestroSim first_;
  sim::MaestroSim second_;
  std::unique_ptr<ControlCore> core_;
  std::vector<ControlEvent> port_events_;
  std::vector<bool> open_changes_;
  std::vector<QString> status_texts_;
};

TEST_P(SerialLine, ALostDeviceIsToldOnceAndOpenedAgainOnceItIsBack) {
  lose_the_device();
  EXPECT_EQ(port_event_kinds(), std::vector<Kind>{Kind::PortLost});
  EXPECT_EQ(port_events_[0].text, link_ + ": the device went away");
  EXPECT_EQ(open_changes_, std::vector<bool>{false});
  EXPECT_EQ(status_texts_, std::vector<QString>{"Not Connected"});
  EXPECT_FALSE(core_->portOpen());
  EXPECT_THROW(core_->channelPosition(0), PortNotOpenError);

  ASSERT_TRUE(point_link_at(second_.start()));
  ASSERT_TRUE(testing::run_until([&] { return core_->portOpen(); }));
  EXPECT_EQ(port_event_kinds(), (std::vector<Kind>{Kind::PortLost, Kind::PortOpened}));
  EXPECT_EQ(port_events_[1].text, link_);
  EXPECT_EQ(open_changes_, (std::vector<bool>{false, true}));
  EXPECT_EQ(status_texts_, (std::vector<QString>{"Not Connected", "Connected to Port#2"}));
  // The new controller has the channel's speed and acceleration, and answers.
  ASSERT_TRUE(second_.wait_for_frames(2, std::chrono::seconds(5)));
  EXPECT_EQ(second_.frame_log(),
            (std::vector<std::string>{"AA 0C 07 02 14 00", "AA 0C 09 02 05 00"}));
  core_->moveChannel(0, 1500);
  EXPECT_EQ(core_->channelPosition(0), 1500.0);
}

TEST_P(SerialLine, ClosingThePortStopsTheTries) {
  lose_the_device();
  core_->Close_Com_Port();
  expect_no_tries();
}

TEST_P(SerialLine, AWaitLimitOfZeroMakesNoTries) {
  core_->setSerialRetryMaxMs(0);
  lose_the_device();
  expect_no_tries();
}

INSTANTIATE_TEST_SUITE_P(Timings, SerialLine, ::testing::Values("compatible", "fast"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessivo

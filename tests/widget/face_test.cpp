// RobotControl as the face of a core the host owns: one set of properties, events relayed
// with their by-reference arguments, the compiler window reachable through the core only
// while a face is there, and the face's fixed size.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "base/ControlError.h"
#include "compiler_window/CompilerWindow.h"
#include "compiler_window/WindowRuntime.h"
#include "tessivo/RobotControl.h"

namespace tessivo {
namespace {

TEST(ControlFace, PropertiesAndMembersAreTheCoresOwn) {
  ControlCore core;
  RobotControl face(core);
  EXPECT_EQ(&face.core(), &core);
  QSignalSpy changed(&face, &RobotControl::propertyChanged);

  face.setUser_Limit(4);
  core.setChannel5_Type(2);
  EXPECT_EQ(core.User_Limit(), 4);
  EXPECT_EQ(face.Channel5_Type(), 2);
  EXPECT_EQ(face.property("Channel5_Type").toInt(), 2);
  EXPECT_EQ(face.invoke("User_Limit").toInt(), 4);
  EXPECT_EQ(core.invoke("Channel5_Type").toInt(), 2);
  ASSERT_EQ(changed.count(), 2);  // a change made on the core is seen on the face
  EXPECT_EQ(changed.at(1).at(0).toString(), "Channel5_Type");
  EXPECT_EQ(RobotControl::members().size(), ControlCore::members().size());
  EXPECT_EQ(face.size(), QSize(18, 18));
}

TEST(ControlFace, HandlersOnTheFaceChangeWhatTheCoreRaised) {
  ControlCore core;
  RobotControl face(core);
  QObject::connect(
      &face, &RobotControl::MsgArrived, &face, [](QString& alldata) { alldata += "+face"; },
      Qt::DirectConnection);
  QObject::connect(
      &face, &RobotControl::RecMsgProcessed, &face,
      [](bool& statuscmd, QString& msgdata1) {
        statuscmd = false;
        msgdata1 = "vetoed";
      },
      Qt::DirectConnection);

  QString text = "rr1-3--1500--0-ss1";
  emit core.MsgArrived(text);
  EXPECT_EQ(text, "rr1-3--1500--0-ss1+face");
  bool run = true;
  QString rest = "rest";
  emit core.RecMsgProcessed(run, rest);
  EXPECT_FALSE(run);
  EXPECT_EQ(rest, "vetoed");
}

TEST(ControlFace, CompilerWindowNeedsAFace) {
  ControlCore core;
  EXPECT_THROW(core.ShowCompiler(), ControlError);
  EXPECT_THROW(core.invoke("ShowCompilerModal"), ControlError);
  EXPECT_NO_THROW(core.CloseCompiler());  // nothing to close

  EXPECT_FALSE(compiler_maestro());
  {
    RobotControl face(core);
    EXPECT_TRUE(compiler_maestro());  // the window's debugger runs against this core
    core.ShowCompiler();
    EXPECT_NE(open_compiler_window(), nullptr);
    core.CloseCompiler();
    QTest::qWait(20);
    EXPECT_EQ(open_compiler_window(), nullptr);
  }

  // The core goes on without its face; only the window is out of reach again.
  EXPECT_FALSE(compiler_maestro());
  EXPECT_THROW(core.ShowCompiler(), ControlError);
  QString seen;
  QObject::connect(
      &core, &ControlCore::Disconnevent, &core, [&seen](QString& alldata) { seen = alldata; },
      Qt::DirectConnection);
  QString text = "gone";
  emit core.Disconnevent(text);
  EXPECT_EQ(seen, "gone");
  core.setTCP_Port(0);
  core.TCP_Listen();
  EXPECT_EQ(core.IsListening(), "Listening");
  core.TCP_Close();
}

TEST(ControlFace, ControlStaysEighteenPixelsSquare) {
  RobotControl control;
  EXPECT_EQ(control.size(), QSize(18, 18));
  control.resize(200, 40);
  EXPECT_EQ(control.size(), QSize(18, 18));
  EXPECT_EQ(control.sizeHint(), QSize(18, 18));
}

}  // namespace
}  // namespace tessivo

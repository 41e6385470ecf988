// The Qt Designer plugin of RobotControl: it loads as a Designer widget plugin and makes the
// widget; QUiLoader builds a .ui form that places the widget through it, with the properties
// the form sets; and the same form compiled by uic builds. TESSIVO_DESIGNER_PLUGIN_DIR names
// another folder to take the plugin from (a package's, unpacked).
#include <gtest/gtest.h>

#include <QDesignerCustomWidgetInterface>
#include <QFile>
#include <QLabel>
#include <QMetaProperty>
#include <QPluginLoader>
#include <QUiLoader>
#include <memory>

#include "tessivo/RobotControl.h"
#include "ui_robot_form.h"

namespace {

QString plugin_dir() {
  const QString other = qEnvironmentVariable("TESSIVO_DESIGNER_PLUGIN_DIR");
  return other.isEmpty() ? QStringLiteral(TESSIVO_DESIGNER_PLUGIN_BUILD_DIR) : other;
}

// Checks what the form sets on the control.
void expect_form_values(const tessivo::RobotControl& control) {
  EXPECT_EQ(control.TCP_Port(), 5123);
  EXPECT_EQ(control.User_Limit(), 3);
  EXPECT_EQ(control.Channel4_Type(), 1);
  EXPECT_TRUE(control.Enable_Events());
  EXPECT_EQ(control.Scriptname2(), QStringLiteral("walk.ext"));
  // What the form leaves out keeps its default.
  EXPECT_EQ(control.Com_Baud(), 57600);
}

TEST(DesignerPlugin, LoadsAsADesignerPluginAndMakesTheWidget) {
  QPluginLoader loader(plugin_dir() + "/libtessivo-designer.so");
  ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
  auto* plugin = qobject_cast<QDesignerCustomWidgetInterface*>(loader.instance());
  ASSERT_NE(plugin, nullptr) << "not a Designer widget plugin";
  EXPECT_EQ(plugin->name(), QStringLiteral("tessivo::RobotControl"));
  EXPECT_EQ(plugin->includeFile(), QStringLiteral("tessivo/RobotControl.h"));
  EXPECT_FALSE(plugin->isContainer());
  EXPECT_FALSE(plugin->group().isEmpty());
  EXPECT_TRUE(plugin->domXml().contains("class=\"tessivo::RobotControl\""));

  QWidget form;
  QWidget* made = plugin->createWidget(&form);
  auto* control = qobject_cast<tessivo::RobotControl*>(made);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->parentWidget(), &form);
  EXPECT_EQ(control->size(), QSize(18, 18));
}

TEST(DesignerPlugin, DesignerNeverOffersThePasswordForAForm) {
  const QMetaObject& meta = tessivo::RobotControl::staticMetaObject;
  const int password = meta.indexOfProperty("Password");
  ASSERT_GE(password, 0);
  EXPECT_FALSE(meta.property(password).isDesignable());
  EXPECT_TRUE(meta.property(meta.indexOfProperty("TCP_Port")).isDesignable());
}

TEST(DesignerPlugin, UiLoaderBuildsAFormThatPlacesTheWidget) {
  QUiLoader loader;
  loader.clearPluginPaths();
  loader.addPluginPath(plugin_dir());
  ASSERT_TRUE(loader.availableWidgets().contains(QStringLiteral("tessivo::RobotControl")))
      << loader.availableWidgets().join(", ").toStdString();
  QFile file(QStringLiteral(TESSIVO_TEST_FORM));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  std::unique_ptr<QWidget> form(loader.load(&file));
  ASSERT_NE(form, nullptr) << loader.errorString().toStdString();
  auto* control = form->findChild<tessivo::RobotControl*>(QStringLiteral("robotControl"));
  ASSERT_NE(control, nullptr) << "the form has no RobotControl";
  expect_form_values(*control);
  EXPECT_NE(form->findChild<QLabel*>(QStringLiteral("label")), nullptr);
}

TEST(DesignerPlugin, TheFormCompiledByUicBuilds) {
  QWidget form;
  Ui::RobotForm ui;
  ui.setupUi(&form);
  ASSERT_NE(ui.robotControl, nullptr);
  EXPECT_EQ(ui.robotControl->parentWidget(), &form);
  expect_form_values(*ui.robotControl);
}

}  // namespace

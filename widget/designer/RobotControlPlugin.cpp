/*
 * Describes RobotControl to Qt Designer and form loaders, and builds the widget when one is placed
 * or loaded. The texts depend on each other: name() must match the class in domXml(), and
 * includeFile() the header given there, or forms and generated code would not find the widget.
 */
#include "widget/designer/RobotControlPlugin.h"

#include <QIcon>

#include "tessivo/RobotControl.h"

namespace tessivo {

RobotControlPlugin::RobotControlPlugin(QObject* parent) : QObject(parent) {}

// The class name as uic writes it into the generated code and a form names it.
QString RobotControlPlugin::name() const { return QStringLiteral("tessivo::RobotControl"); }

QString RobotControlPlugin::group() const { return QStringLiteral("Tessivo"); }

QString RobotControlPlugin::toolTip() const {
  return QStringLiteral("Robot control for Pololu Maestro servo controllers");
}

QString RobotControlPlugin::whatsThis() const {
  return QStringLiteral(
      "The Tessivo robot control: the serial link to the Maestro controllers, the channel map, "
      "the TCP server for remote clients and the script engine. An 18 x 18 item on the form; "
      "its properties are the control's settings. The password is not among them: set it from "
      "the program, never in a form.");
}

QString RobotControlPlugin::includeFile() const {
  return QStringLiteral("tessivo/RobotControl.h");
}

QIcon RobotControlPlugin::icon() const { return {}; }

bool RobotControlPlugin::isContainer() const { return false; }

// Uses the constructor that makes its own core, so a control on a form is a working one with no
// host core to supply. A given parent owns the widget.
QWidget* RobotControlPlugin::createWidget(QWidget* parent) { return new RobotControl(parent); }

bool RobotControlPlugin::isInitialized() const { return initialized_; }

// Only sets the flag, so a repeated call changes nothing.
void RobotControlPlugin::initialize(QDesignerFormEditorInterface*) { initialized_ = true; }

// No geometry is given, since the widget fixes its own size when built.
QString RobotControlPlugin::domXml() const {
  return QStringLiteral(
      "<ui language=\"c++\">\n"
      " <widget class=\"tessivo::RobotControl\" name=\"robotControl\"/>\n"
      " <customwidgets>\n"
      "  <customwidget>\n"
      "   <class>tessivo::RobotControl</class>\n"
      "   <extends>QWidget</extends>\n"
      "   <header>tessivo/RobotControl.h</header>\n"
      "  </customwidget>\n"
      " </customwidgets>\n"
      "</ui>\n");
}

}  // namespace tessivo

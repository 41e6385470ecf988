// Shows the web panel in headless Chromium against a control core on the Maestro emulator, logged
// in, with a few named channels, a moved servo, sensor readings and a compiled script, and saves
// a picture at desktop size to the first argument and one at phone size to the second.
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "DevTools.h"
#include "WebHarness.h"

using namespace tessivo::web::testing;

namespace {

bool save(const QByteArray& png, const char* path) {
  QFile file(QString::fromLocal8Bit(path));
  return !png.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(png) == png.size();
}

bool show_panel(Chromium& browser, const QString& url, int width, int height, bool mobile) {
  if (!browser.open(url, width, height, mobile)) return false;
  browser.evaluate(
      "document.querySelector('#password').value = 'Secret';"
      "document.querySelector('#btn-login').click(); true");
  if (!browser.wait_for("document.body.dataset.state === 'ready' && "
                        "document.querySelectorAll('#channels .channel').length === 24 && "
                        "[...document.querySelectorAll('#script-files option')].length > 0",
                        kWaitMs)) {
    std::fprintf(stderr, "web_panel_screenshot: no login: %s\n",
                 qPrintable(browser.evaluate("document.body.dataset.state + ' ' + "
                                             "document.querySelector('#login-error').textContent")
                                .toString()));
    return false;
  }
  // Targets typed in for the first four servos (their positions read 0 until then: off).
  browser.evaluate(
      "(() => { [1500, 1750, 1320, 1600].forEach((us, channel) => {"
      "const f = document.querySelector(`#ch-${channel} input.us`); f.value = String(us);"
      "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); });"
      "document.querySelector('#ch-2 input.speed').value = '40';"
      "document.querySelector('#ch-2 input.speed').dispatchEvent("
      "new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
      "document.querySelector('#ch-5 input.toggle').click();"
      "document.querySelector('#script-files').value = 'wave.ext';"
      "document.querySelector('#btn-load').click(); return true; })()");
  if (!browser.wait_for("document.querySelector('#script-text').value !== ''", kWaitMs)) {
    std::fprintf(stderr, "web_panel_screenshot: the script did not load\n");
    return false;
  }
  // Two poses and a sequence of them, for the poses card.
  browser.evaluate(
      "(async () => { await call('pose.save', {name: 'reach'});"
      "await call('channel.move', {channel: 1, us: 1250});"
      "await call('pose.save', {name: 'rest'});"
      "await call('sequence.save', {name: 'wave', frames: [{pose: 'reach', ms: 400}, "
      "{pose: 'rest', ms: 600}]});"
      "await refreshPoses(); return true; })()");
  browser.evaluate("document.querySelector('#btn-compile').click(); true");
  if (!browser.wait_for("document.querySelector('#listing').textContent.includes('Compiled')",
                        kWaitMs))
    return false;
  // A few seconds of readings, so that the sensor plot shows its line.
  if (browser.wait_for(
          "document.querySelector('#ch-1 .pos').textContent.includes('1250') && "
          "document.querySelector('#value-4').textContent !== '–'",
          kWaitMs))
    return true;
  std::fprintf(stderr, "web_panel_screenshot: %s / %s\n",
               qPrintable(browser.evaluate("document.querySelector('#ch-1 .pos').textContent")
                              .toString()),
               qPrintable(browser.evaluate("document.querySelector('#value-4').textContent")
                              .toString()));
  return browser.wait_for(
      "document.querySelector('#ch-1 .pos').textContent.includes('1250') && "
      "document.querySelector('#value-4').textContent !== '–'",
      kWaitMs);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_panel_screenshot DESKTOP.png PHONE.png\n");
    return 2;
  }
  WebHarness h;
  if (!h.ok()) {
    std::fprintf(stderr, "web_panel_screenshot: %s\n", qPrintable(h.failure()));
    return 1;
  }
  h.write_script("wave.ext",
                 "; wave the arm three times\r\nG main;\r\n:wave;\r\nM 1 1800;\r\nD 300;\r\n"
                 "M 1 1200;\r\nD 300;\r\nR;\r\n:main;\r\nJ wave;\r\nJ wave;\r\nJ wave;\r\n"
                 "M 1 1500;\r\nE");
  h.write_script("greeting.ext", "M 0 1500;\r\nE");
  // The channel map as a host assigns its restored settings: every channel on device 12, port
  // N-1 (a bare core maps only the first twelve).
  for (int n = 13; n <= tessivo::kChannelCount; ++n) {
    h.core().setProperty(("Channel" + std::to_string(n) + "_Dev").c_str(), 12);
    h.core().setProperty(("Channel" + std::to_string(n) + "_Port").c_str(), n - 1);
  }
  const char* names[] = {"base", "shoulder", "elbow", "wrist", "light sensor", "lamp"};
  for (int n = 0; n < 6; ++n) {
    tessivo::ChannelOptions options = h.core().channelOptions(n);
    options.name = QString::fromLatin1(names[n]);
    if (n < 4) {
      options.min_us = 800;
      options.max_us = 2200;
    }
    h.core().setChannelOptions(n, options);
  }
  // A sensor that wanders, for the plot.
  QTimer wander;
  int step = 0;
  QObject::connect(&wander, &QTimer::timeout, &wander, [&] {
    ++step;
    h.sim().set_input(kSensorChannel, 512 + static_cast<int>(300 * std::sin(step / 4.0)));
  });
  wander.start(100);

  auto desktop = std::make_unique<Chromium>();
  Chromium& browser = *desktop;
  QString why;
  if (!browser.start(why)) {
    std::fprintf(stderr, "web_panel_screenshot: %s\n", qPrintable(why));
    return 1;
  }
  if (!show_panel(browser, h.panel_url(), 1400, 900, false)) {
    std::fprintf(stderr, "web_panel_screenshot: the desktop panel did not come up\n");
    return 1;
  }
  // Something for the event log: a TCP client's read, and a run of the script.
  QTcpSocket client;
  QByteArray received;
  QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
  client.connectToHost(QHostAddress(QHostAddress::LocalHost), h.core().listeningPort());
  pump_until([&] { return received.contains("sendchkpass"); });
  client.write("SECRET");
  pump_until([&] { return received.contains("readytogo"); });
  client.write("rr1-4--0--0-ss1");
  pump_until([&] { return received.contains("cr1-4--"); });
  client.disconnectFromHost();
  browser.evaluate("document.querySelector('#btn-run').click(); true");
  browser.wait_for("document.querySelector('#script-line').textContent === 'wave.ext: finished'",
                   kWaitMs);
  pump_for(3000);
  if (!save(browser.screenshot(true), argv[1])) return 1;
  // The server takes 8 HTTP connections from one address: the desktop browser's go first.
  desktop.reset();

  Chromium phone;
  if (!phone.start(why) || !show_panel(phone, h.panel_url(), 390, 844, true)) {
    std::fprintf(stderr, "web_panel_screenshot: the phone panel did not come up\n%s\n",
                 qPrintable(h.log().join('\n')));
    return 1;
  }
  // Channel 1 open, the others closed as a phone starts them.
  phone.evaluate("document.querySelector('#ch-1').open = true; true");
  pump_for(3000);
  return save(phone.screenshot(false), argv[2]) ? 0 : 1;
}

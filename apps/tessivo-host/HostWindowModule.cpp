// The window module of tessivo-host: the QApplication and the host window, loaded only by a
// host that shows a window.
#include <QApplication>
#include <QStringList>

#include "HostFrontEnd.h"
#include "HostWindow.h"

namespace tessivo::host {
namespace {

class WindowFrontEnd : public HostFrontEnd {
 public:
  std::unique_ptr<QCoreApplication> make_application(int& argc, char** argv) override {
    return std::make_unique<QApplication>(argc, argv);
  }

  void open_window(WindowServices services) override {
    window_ = std::make_unique<HostWindow>(std::move(services));
    for (const QString& line : early_) window_->append_line(line);
    early_.clear();
    window_->show();
  }

  void append_line(const QString& line) override {
    if (window_)
      window_->append_line(line);
    else
      early_ << line;
  }

  void close_window() override { window_.reset(); }

 private:
  std::unique_ptr<HostWindow> window_;
  QStringList early_;  // lines from the start, before the window exists
};

}  // namespace
}  // namespace tessivo::host

extern "C" __attribute__((visibility("default"))) tessivo::host::HostFrontEnd*
tessivo_host_window_front_end() {
  static tessivo::host::WindowFrontEnd front_end;
  return &front_end;
}

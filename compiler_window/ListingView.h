// The output box of the compiler window: the compile output with the listing, a margin that
// marks breakpoints and the statement a run is at, and clicks on listing lines that set and clear
// breakpoints.
#pragma once

#include <QPlainTextEdit>
#include <functional>
#include <set>

namespace tessivo {

class ListingView : public QPlainTextEdit {
 public:
  explicit ListingView(QWidget* parent = nullptr);

  // Called with the line (block number) a click without a drag landed on.
  std::function<void(int line)> on_line_clicked;

  // Lines marked as breakpoints, and the line a run is at (-1: none). [paused] shows that the
  // run waits there.
  void set_breakpoint_lines(std::set<int> lines);
  void set_current_line(int line, bool paused);
  int current_line() const { return current_line_; }
  const std::set<int>& breakpoint_lines() const { return breakpoint_lines_; }

  // The top left of [line] in the viewport's coordinates, where a click selects that line.
  QPoint point_of_line(int line) const;

  int margin_width() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  class Margin;
  void paint_margin(QPaintEvent* event);
  void margin_clicked(QMouseEvent* event);
  void refresh_marks();

  Margin* margin_ = nullptr;
  std::set<int> breakpoint_lines_;
  int current_line_ = -1;
  bool paused_ = false;
  QPoint press_at_;
};

}  // namespace tessivo

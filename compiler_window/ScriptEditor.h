// The compiler window's editor: the script's text with a margin of line numbers, and the marks
// of the last compile's diagnostics, a dot in the margin and a wavy underline on the columns
// concerned, red for an error and amber for a warning; their reasons show on hover.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <vector>

namespace tessivo {

// One diagnostic as the editor marks it: 1-based line and columns of the text shown.
struct EditorMark {
  int line = 0;
  int column = 0;
  int end_column = 0;
  bool error = true;
  QString reason;
};

class ScriptEditor : public QPlainTextEdit {
 public:
  explicit ScriptEditor(QWidget* parent = nullptr);

  void set_marks(std::vector<EditorMark> marks);
  const std::vector<EditorMark>& marks() const { return marks_; }
  // The reasons of the marks on [line] (1-based), one a line, errors first; empty for none.
  QString reasons_at(int line) const;
  // Puts the cursor on [line] at [column] (1-based) and shows it.
  void go_to(int line, int column);

  int margin_width() const;
  // The middle of [line]'s margin, in the editor's coordinates (where a hover shows its marks).
  QPoint margin_point(int line) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  class Margin;
  void paint_margin(QPaintEvent* event);
  void refresh_underlines();
  // The line under [y] of the viewport, 1-based; 0 below the text.
  int line_at(int y) const;

  Margin* margin_ = nullptr;
  std::vector<EditorMark> marks_;
};

}  // namespace tessivo

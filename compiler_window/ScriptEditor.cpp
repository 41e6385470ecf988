/*
 * Shows a list of diagnostics on the text of a plain text editor. set_marks stores the list; the
 * wavy underlines are built from it right away, while the margin and the hover texts read it again
 * at each paint or tooltip. Marks count lines and columns from 1 and Qt counts blocks and
 * positions from 0, so the conversion happens wherever a mark meets the document. The margin is a
 * child widget beside the viewport that hands its painting and its line lookup back to the editor.
 */
#include "compiler_window/ScriptEditor.h"

#include <QHelpEvent>
#include <QPainter>
#include <QTextBlock>
#include <QToolTip>
#include <algorithm>

namespace tessivo {
namespace {

const QColor kErrorColor(0xC6, 0x28, 0x28);
const QColor kWarningColor(0xC7, 0x7C, 0x02);
const QColor kMarginColor(0xEE, 0xEE, 0xF2);
const QColor kNumberColor(0x80, 0x80, 0x90);

}  // namespace

class ScriptEditor::Margin : public QWidget {
 public:
  explicit Margin(ScriptEditor& editor) : QWidget(&editor), editor_(editor) {
    setMouseTracking(true);
  }

 protected:
  void paintEvent(QPaintEvent* event) override { editor_.paint_margin(event); }
  // Both the margin and the viewport start at the top of the contents rectangle, so a y inside the
  // margin can go to line_at unchanged, although that expects a viewport y.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(event);
      const QString reasons = editor_.reasons_at(editor_.line_at(help->pos().y()));
      if (reasons.isEmpty()) {
        // Takes down a tooltip still showing from a marked line when the mouse has moved on to an
        // unmarked one.
        QToolTip::hideText();
        event->ignore();
      } else {
        QToolTip::showText(help->globalPos(), reasons, this);
      }
      return true;
    }
    return QWidget::event(event);
  }

 private:
  ScriptEditor& editor_;
};

ScriptEditor::ScriptEditor(QWidget* parent) : QPlainTextEdit(parent), margin_(new Margin(*this)) {
  setViewportMargins(margin_width(), 0, 0, 0);
  // Going from 99 to 100 lines needs a third digit, so the viewport moves right. Its resize
  // reaches resizeEvent, which then gives the margin widget the same new width.
  connect(this, &QPlainTextEdit::blockCountChanged, this,
          [this] { setViewportMargins(margin_width(), 0, 0, 0); });
  // A nonzero dy means the text scrolled, and the margin's pixels are shifted along with it.
  // Otherwise only the rows that changed in the text are repainted.
  connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
    if (dy != 0) {
      margin_->scroll(0, dy);
    } else {
      margin_->update(0, rect.y(), margin_->width(), rect.height());
    }
  });
}

// Leaves room for at least two digits, so the width is the same from 1 to 99 lines, plus a slot
// one font height wide for the dot and 6 pixels for the gaps that paint_margin keeps.
int ScriptEditor::margin_width() const {
  const int digits = static_cast<int>(QString::number(std::max(1, blockCount())).size());
  return fontMetrics().horizontalAdvance(QLatin1Char('9')) * std::max(digits, 2) +
         fontMetrics().height() + 6;
}

void ScriptEditor::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect area = contentsRect();
  margin_->setGeometry(area.left(), area.top(), margin_width(), area.height());
}

// Replaces all earlier marks; an empty list clears them. The text the marks belong to must already
// be in the editor, since lines the document does not have get no underline.
void ScriptEditor::set_marks(std::vector<EditorMark> marks) {
  marks_ = std::move(marks);
  refresh_underlines();
  margin_->update();
}

// The prefix makes the result non-empty even for a mark with an empty reason, so the callers can
// take an empty string to mean that the line has no mark.
QString ScriptEditor::reasons_at(int line) const {
  QStringList errors;
  QStringList warnings;
  for (const EditorMark& m : marks_) {
    if (m.line != line) continue;
    (m.error ? errors : warnings) << (m.error ? QStringLiteral("error: ") : QStringLiteral("warning: ")) + m.reason;
  }
  return (errors + warnings).join(QLatin1Char('\n'));
}

void ScriptEditor::go_to(int line, int column) {
  const QTextBlock block = document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  // A block's length counts its line break. For "abc" it is 4, so column 9 is clamped to offset 3,
  // just after the 'c'.
  cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor,
                      std::clamp(column - 1, 0, std::max(0, block.length() - 1)));
  setTextCursor(cursor);
  ensureCursorVisible();
  setFocus();
}

QPoint ScriptEditor::margin_point(int line) const {
  const QTextBlock block = document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return {};
  const QRectF box = blockBoundingGeometry(block).translated(contentOffset());
  return {margin_width() / 2, static_cast<int>(box.top() + box.height() / 2)};
}

// The top edge belongs to a line and the bottom edge to the next one, so no y matches two lines.
// The search starts at the first visible block and gives up once a block begins below y.
int ScriptEditor::line_at(int y) const {
  QTextBlock block = firstVisibleBlock();
  const QPointF offset = contentOffset();
  while (block.isValid()) {
    const QRectF box = blockBoundingGeometry(block).translated(offset);
    if (y >= box.top() && y < box.bottom()) return block.blockNumber() + 1;
    if (box.top() > y) break;
    block = block.next();
  }
  return 0;
}

bool ScriptEditor::viewportEvent(QEvent* event) {
  // Hovering over a marked line shows its reasons; elsewhere the editor's own tooltip.
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString reasons = reasons_at(line_at(help->pos().y()));
    if (!reasons.isEmpty()) {
      QToolTip::showText(help->globalPos(), reasons, viewport());
      return true;
    }
  }
  return QPlainTextEdit::viewportEvent(event);
}

void ScriptEditor::refresh_underlines() {
  QList<QTextEdit::ExtraSelection> underlines;
  for (const EditorMark& m : marks_) {
    const QTextBlock block = document()->findBlockByNumber(m.line - 1);
    if (!block.isValid()) continue;
    const int length = block.length() - 1;  // without the line break
    QTextCursor cursor(block);
    // end_column is exclusive. In "x = 1" columns 3 to 4 become offsets 2 to 3 and underline the
    // '='; columns 6 to 6 become 5 to 5, which is empty and is widened below to the '1'.
    int from = std::clamp(m.column - 1, 0, length);
    int to = std::clamp(m.end_column - 1, from, length);
    if (from == to) {
      // A mark past the end of its line (a missing ';') underlines the line's last character.
      from = std::max(0, length - 1);
      to = length;
    }
    cursor.setPosition(block.position() + from);
    cursor.setPosition(block.position() + to, QTextCursor::KeepAnchor);
    QTextEdit::ExtraSelection selection;
    selection.cursor = cursor;
    selection.format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    selection.format.setUnderlineColor(m.error ? kErrorColor : kWarningColor);
    selection.format.setToolTip(m.reason);
    underlines << selection;
  }
  // This call replaces the editor's whole list of extra selections, so any other highlight made
  // that way has to be added to this list.
  setExtraSelections(underlines);
}

void ScriptEditor::paint_margin(QPaintEvent* event) {
  QPainter painter(margin_);
  painter.fillRect(event->rect(), kMarginColor);
  painter.setRenderHint(QPainter::Antialiasing);
  QTextBlock block = firstVisibleBlock();
  const QPointF offset = contentOffset();
  const int dot = std::max(fontMetrics().height() - 6, 4);
  while (block.isValid()) {
    const QRectF box = blockBoundingGeometry(block).translated(offset);
    if (box.top() > event->rect().bottom()) break;
    const int line = block.blockNumber() + 1;
    // A line may carry several marks; one error among them is enough to draw the red dot instead
    // of the amber triangle.
    bool error = false;
    bool warning = false;
    for (const EditorMark& m : marks_) {
      if (m.line != line) continue;
      error = error || m.error;
      warning = warning || !m.error;
    }
    if (error || warning) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(error ? kErrorColor : kWarningColor);
      const QRectF spot(3, box.top() + (box.height() - dot) / 2, dot, dot);
      if (error) {
        painter.drawEllipse(spot);
      } else {
        QPolygonF triangle;
        triangle << QPointF(spot.center().x(), spot.top()) << spot.bottomRight()
                 << spot.bottomLeft();
        painter.drawPolygon(triangle);
      }
    }
    // Needed for each line, because drawing a dot or triangle switches the pen off and the number
    // would not show without one.
    painter.setPen(kNumberColor);
    painter.drawText(QRectF(0, box.top(), margin_->width() - 3, box.height()),
                     Qt::AlignRight | Qt::AlignVCenter, QString::number(line));
    block = block.next();
  }
}

}  // namespace tessivo

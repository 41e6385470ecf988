/*
 * Shows the listing as text with a strip at its left for breakpoint spots and the run's arrow. The
 * lines to mark are block numbers counted from 0; both setters store them and refresh the line
 * backgrounds and the strip together. A click on the strip or the text goes out through
 * on_line_clicked as a block number and changes no mark by itself. The strip and the text share
 * their vertical coordinates, on which painting and clicks rely.
 */
#include "compiler_window/ListingView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <algorithm>

namespace tessivo {
namespace {

const QColor kBreakpointColor(0xC6, 0x28, 0x28);
const QColor kBreakpointLine(0xFF, 0xE3, 0xE3);
const QColor kCurrentColor(0xE6, 0x9A, 0x00);
const QColor kCurrentLine(0xFF, 0xF2, 0x9E);
const QColor kMarginColor(0xEE, 0xEE, 0xF2);

// A press and release closer than this are a click, not a drag that selects text.
constexpr int kClickSlack = 4;

}  // namespace

// Holds no state of its own: painting and clicks go back to the view, which owns this widget as
// its child and places it on each resize.
class ListingView::Margin : public QWidget {
 public:
  explicit Margin(ListingView& view) : QWidget(&view), view_(view) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Click a statement of the listing to set or clear a breakpoint"));
  }

 protected:
  void paintEvent(QPaintEvent* event) override { view_.paint_margin(event); }
  void mouseReleaseEvent(QMouseEvent* event) override { view_.margin_clicked(event); }

 private:
  ListingView& view_;
};

ListingView::ListingView(QWidget* parent) : QPlainTextEdit(parent), margin_(new Margin(*this)) {
  setViewportMargins(margin_width(), 0, 0, 0);
  connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
    if (dy != 0) {
      // Scrolling moves the pixels already drawn along with the text, so only the uncovered part
      // needs painting.
      margin_->scroll(0, dy);
    } else {
      margin_->update(0, rect.y(), margin_->width(), rect.height());
    }
  });
  connect(this, &QPlainTextEdit::textChanged, this, [this] { refresh_marks(); });
}

int ListingView::margin_width() const { return 2 * fontMetrics().height(); }

void ListingView::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect area = contentsRect();
  margin_->setGeometry(area.left(), area.top(), margin_width(), area.height());
}

void ListingView::set_breakpoint_lines(std::set<int> lines) {
  breakpoint_lines_ = std::move(lines);
  refresh_marks();
}

void ListingView::set_current_line(int line, bool paused) {
  // Compared before the old value is overwritten. The view scrolls only for a new line, so a
  // repeated call for the same line does not undo the user's own scrolling.
  const bool moved = line != current_line_;
  current_line_ = line;
  paused_ = paused;
  refresh_marks();
  if (moved && line >= 0) {
    const QTextBlock block = document()->findBlockByNumber(line);
    if (block.isValid()) {
      QTextCursor cursor(block);
      setTextCursor(cursor);
      ensureCursorVisible();
    }
  }
}

QPoint ListingView::point_of_line(int line) const {
  const QTextBlock block = document()->findBlockByNumber(line);
  if (!block.isValid()) return {};
  const QRectF box = blockBoundingGeometry(block).translated(contentOffset());
  return {static_cast<int>(box.left()) + 8, static_cast<int>(box.top() + box.height() / 2)};
}

void ListingView::refresh_marks() {
  QList<QTextEdit::ExtraSelection> marks;
  auto mark = [&](int line, const QColor& color) {
    const QTextBlock block = document()->findBlockByNumber(line);
    if (!block.isValid()) return;
    QTextEdit::ExtraSelection selection;
    selection.cursor = QTextCursor(block);
    selection.format.setBackground(color);
    // With this property a cursor without a selection colours the whole row, even when the line is
    // short or empty.
    selection.format.setProperty(QTextFormat::FullWidthSelection, true);
    marks << selection;
  };
  for (const int line : breakpoint_lines_) mark(line, kBreakpointLine);
  if (current_line_ >= 0) mark(current_line_, kCurrentLine);
  setExtraSelections(marks);
  margin_->update();
}

void ListingView::paint_margin(QPaintEvent* event) {
  QPainter painter(margin_);
  painter.fillRect(event->rect(), kMarginColor);
  painter.setRenderHint(QPainter::Antialiasing);
  QTextBlock block = firstVisibleBlock();
  const QPointF offset = contentOffset();
  while (block.isValid()) {
    const QRectF box = blockBoundingGeometry(block).translated(offset);
    // Blocks run from top to bottom, so the first one below the area to repaint ends the walk.
    if (box.top() > event->rect().bottom()) break;
    const int line = block.blockNumber();
    // A breakpoint's spot on the left, the run's arrow beside it.
    const double size = std::max<double>(box.height() - 4, 4);
    const QRectF spot(2, box.top() + (box.height() - size) / 2, size, size);
    if (breakpoint_lines_.count(line) != 0) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(kBreakpointColor);
      painter.drawEllipse(spot);
    }
    if (line == current_line_) {
      const QRectF tip = spot.translated(size + 1, 0);
      QPainterPath arrow;
      arrow.moveTo(tip.left(), tip.top());
      arrow.lineTo(tip.right(), tip.center().y());
      arrow.lineTo(tip.left(), tip.bottom());
      arrow.closeSubpath();
      painter.setPen(QPen(paused_ ? Qt::black : kCurrentColor.darker(130), 1));
      painter.setBrush(kCurrentColor);
      painter.drawPath(arrow);
    }
    block = block.next();
  }
}

void ListingView::margin_clicked(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The strip lies outside the text area, so its x means nothing there; the height alone picks the
  // line.
  const QTextCursor cursor = cursorForPosition(QPoint(0, event->position().toPoint().y()));
  if (on_line_clicked) on_line_clicked(cursor.blockNumber());
}

void ListingView::mousePressEvent(QMouseEvent* event) {
  press_at_ = event->position().toPoint();
  QPlainTextEdit::mousePressEvent(event);
}

void ListingView::mouseReleaseEvent(QMouseEvent* event) {
  // The base class goes first, so that the selection is settled when it is tested below.
  QPlainTextEdit::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  // Adds both directions: 2 across and 2 down make 4, still a click, while 3 and 2 make 5, a drag.
  if ((event->position().toPoint() - press_at_).manhattanLength() > kClickSlack) return;
  if (textCursor().hasSelection()) return;
  const QTextCursor cursor = cursorForPosition(event->position().toPoint());
  if (on_line_clicked) on_line_clicked(cursor.blockNumber());
}

}  // namespace tessivo

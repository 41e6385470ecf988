/*
 * Keeps the event table in a standard item model and shows it through a filter proxy, so the
 * filter controls hide rows without removing them from the model. add() appends a row and returns
 * an id; the item holding the row's words is remembered under that id, so set_words() can change
 * them later. The model owns these items, so trim() and clear() have to drop the ids together with
 * the rows. The number of rows is capped, and the oldest leave first.
 */
#include "EventLogView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTime>
#include <QTableView>
#include <QVBoxLayout>

namespace tessivo::host {
namespace {

// trim() enforces this cap after every added row.
constexpr int kMaxRows = 5000;
constexpr int kTimeColumn = 0;
constexpr int kSourceColumn = 1;
constexpr int kWordsColumn = 2;
constexpr int kWireColumn = 3;
// The source's enum number is stored under this role next to the displayed name, so the source
// filter compares numbers and not text.
constexpr int kSourceRole = Qt::UserRole + 1;

// The combo box lists these in this order after "Everything", and its handler turns an entry's
// index back into a source by position. Both sides use this array, so a reordering keeps them in
// step.
const EventLogView::Source kSources[] = {
    EventLogView::Source::Client, EventLogView::Source::Reply, EventLogView::Source::Panel,
    EventLogView::Source::Connection, EventLogView::Source::Host};

// Rows whose source is the chosen one (or any) and whose words or wire text hold the filter text.
class EventFilter : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  void set_text(const QString& text) {
    text_ = text;
    // The proxy keeps its earlier verdicts on existing rows until told to judge them again.
    invalidateFilter();
  }
  void set_source(int source) {
    source_ = source;
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const QAbstractItemModel* model = sourceModel();
    // A negative source_ means any source.
    if (source_ >= 0 &&
        model->index(row, kSourceColumn, parent).data(kSourceRole).toInt() != source_) {
      return false;
    }
    if (text_.isEmpty()) return true;
    // The wire column is searched even while it is hidden, and the source name as well, so a row
    // can match through text that its words don't contain.
    for (const int column : {kWordsColumn, kWireColumn, kSourceColumn}) {
      if (model->index(row, column, parent).data().toString().contains(text_, Qt::CaseInsensitive))
        return true;
    }
    return false;
  }

 private:
  QString text_;
  int source_ = -1;
};

}  // namespace

QString EventLogView::source_name(Source source) { return EventStory::source_name(source); }

EventLogView::EventLogView(QWidget* parent) : QWidget(parent) {
  model_ = new QStandardItemModel(0, 4, this);
  model_->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("From"),
                                     QStringLiteral("Event"), QStringLiteral("Wire text")});
  auto* filter = new EventFilter(this);
  filter->setSourceModel(model_);
  // filter_ has the base type, which lacks set_text() and set_source(); the handlers below
  // therefore capture the typed pointer.
  filter_ = filter;

  filter_text_ = new QLineEdit(this);
  filter_text_->setObjectName(QStringLiteral("LogFilter"));
  filter_text_->setPlaceholderText(QStringLiteral("Filter: words or wire text"));
  filter_text_->setClearButtonEnabled(true);
  sources_ = new QComboBox(this);
  sources_->setObjectName(QStringLiteral("LogSources"));
  sources_->addItem(QStringLiteral("Everything"));
  for (const Source source : kSources) sources_->addItem(source_name(source));
  wire_ = new QCheckBox(QStringLiteral("Wire text"), this);
  wire_->setObjectName(QStringLiteral("LogWire"));
  wire_->setToolTip(QStringLiteral("Show each request's text as it came over the wire"));
  auto* clear_button = new QPushButton(QStringLiteral("Clear"), this);
  clear_button->setObjectName(QStringLiteral("LogClear"));

  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("EventLog"));
  table_->setModel(filter_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setAlternatingRowColors(true);
  table_->setWordWrap(false);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->setHighlightSections(false);
  table_->setColumnWidth(kTimeColumn, table_->fontMetrics().horizontalAdvance("00:00:00.000") + 14);
  table_->setColumnWidth(kSourceColumn, table_->fontMetrics().horizontalAdvance("connection") + 16);
  table_->setColumnWidth(kWordsColumn, 420);
  // Matches the unchecked box at the start; from here on only its toggled signal changes the
  // column.
  table_->setColumnHidden(kWireColumn, true);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  bar->addWidget(filter_text_, 1);
  bar->addWidget(new QLabel(QStringLiteral("From"), this));
  bar->addWidget(sources_);
  bar->addWidget(wire_);
  bar->addWidget(clear_button);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(bar);
  layout->addWidget(table_, 1);

  connect(filter_text_, &QLineEdit::textChanged, this,
          [filter](const QString& text) { filter->set_text(text); });
  connect(sources_, &QComboBox::currentIndexChanged, this, [filter](int index) {
    // Index 0 is "Everything" and -1 means no selection; both lift the filter. Index 3 gives
    // kSources[2], the panel.
    filter->set_source(index <= 0 ? -1 : static_cast<int>(kSources[index - 1]));
  });
  connect(wire_, &QCheckBox::toggled, this,
          [this](bool shown) { table_->setColumnHidden(kWireColumn, !shown); });
  connect(clear_button, &QPushButton::clicked, this, [this] { clear(); });
}

int64_t EventLogView::add(Source source, const QString& words, const QString& wire) {
  QScrollBar* scroll = table_->verticalScrollBar();
  // Has to be read before the append, which can raise the maximum. With a maximum of 100, a value
  // of 98 still follows the new row, while 97 leaves the view where the user scrolled it.
  const bool at_end = scroll->value() >= scroll->maximum() - 2;
  auto* time = new QStandardItem(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")));
  auto* from = new QStandardItem(source_name(source));
  from->setData(static_cast<int>(source), kSourceRole);
  auto* text = new QStandardItem(words);
  auto* wire_text = new QStandardItem(wire);
  wire_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  if (!wire.isEmpty()) text->setToolTip(wire);  // the wire text on demand, also when hidden
  // The model takes ownership of the four items, whose order must match the column constants. The
  // pointer kept below stays good only while the row is in the model.
  model_->appendRow({time, from, text, wire_text});
  const int64_t id = next_id_++;
  words_items_[id] = text;
  trim();
  if (at_end) table_->scrollToBottom();
  return id;
}

// Returns false for an id whose row was trimmed or cleared, and for 0, as ids start at 1.
bool EventLogView::set_words(int64_t id, const QString& words) {
  const auto found = words_items_.find(id);
  if (found == words_items_.end()) return false;
  found->second->setText(words);
  return true;
}

void EventLogView::trim() {
  // With 5001 rows one is surplus, and the row just added is the last to go.
  const int extra = model_->rowCount() - kMaxRows;
  if (extra <= 0) return;
  // Rows are in the order of their ids: the oldest rows hold the lowest ones.
  for (int row = 0; row < extra && !words_items_.empty(); ++row) {
    words_items_.erase(words_items_.begin());
  }
  // This deletes the items, so an id left in the map would point to a destroyed one.
  model_->removeRows(0, extra);
}

QStringList EventLogView::shown_rows() const {
  QStringList rows;
  // Goes through the proxy, so filtered rows are left out; the wire text is included even when its
  // column is hidden.
  for (int row = 0; row < filter_->rowCount(); ++row) {
    rows << filter_->index(row, kSourceColumn).data().toString() + QStringLiteral(" | ") +
                filter_->index(row, kWordsColumn).data().toString() + QStringLiteral(" | ") +
                filter_->index(row, kWireColumn).data().toString();
  }
  return rows;
}

// These setters work through the widgets, so the same signal handlers run as when the user changes
// them.
void EventLogView::set_filter_text(const QString& text) { filter_text_->setText(text); }
void EventLogView::set_source_filter(int index) { sources_->setCurrentIndex(index); }
void EventLogView::set_wire_shown(bool shown) { wire_->setChecked(shown); }
bool EventLogView::wire_shown() const { return wire_->isChecked(); }

// next_id_ is not reset, so an id handed out before clearing can never match a later row.
void EventLogView::clear() {
  model_->removeRows(0, model_->rowCount());
  words_items_.clear();
}

}  // namespace tessivo::host

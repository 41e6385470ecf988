// The host window's event log: one row per event in words, with its time, where it came from
// (a client, the panel, the host) and, on demand, the wire text; a filter over the words and
// the wire texts and a choice of sources.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <map>

#include "EventStory.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSortFilterProxyModel;
class QStandardItem;
class QStandardItemModel;
class QTableView;

namespace tessivo::host {

class EventLogView : public QWidget {
 public:
  using Source = EventStory::Source;

  explicit EventLogView(QWidget* parent = nullptr);

  // Adds an event and returns its id, by which its words can be completed later.
  int64_t add(Source source, const QString& words, const QString& wire = {});
  // Replaces the words of event [id]; false when it has left the log.
  bool set_words(int64_t id, const QString& words);

  // The rows the filter lets through, as "source | words | wire" for tests and copies.
  QStringList shown_rows() const;

  void set_filter_text(const QString& text);
  void set_source_filter(int index);  // 0 all, then the sources in order
  void set_wire_shown(bool shown);
  bool wire_shown() const;
  void clear();

  static QString source_name(Source source);

 private:
  void trim();

  QStandardItemModel* model_ = nullptr;
  QSortFilterProxyModel* filter_ = nullptr;
  QTableView* table_ = nullptr;
  QLineEdit* filter_text_ = nullptr;
  QComboBox* sources_ = nullptr;
  QCheckBox* wire_ = nullptr;
  int64_t next_id_ = 1;
  std::map<int64_t, QStandardItem*> words_items_;  // events still in the log
};

}  // namespace tessivo::host

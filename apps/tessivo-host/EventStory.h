// What the control tells, in the words of the host's event log: the window shows each entry as
// a row, the headless host prints it as a line with its time. One home for the words both
// show: a client's requests and the readings they get back, logins and disconnections, the
// serial port, scripts and the errors a Maestro reported.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>

#include "tessivo/ControlCore.h"

namespace tessivo::host {

class EventStory {
 public:
  enum class Source { Client, Reply, Panel, Connection, Host };
  struct Entry {
    Source source = Source::Host;
    QString words;
    QString wire;  // the request's wire text, for the client's entries
  };

  explicit EventStory(ControlCore& core);
  EventStory(const EventStory&) = delete;
  EventStory& operator=(const EventStory&) = delete;

  // Told each entry as it happens; returns the id by which on_words may complete it later.
  std::function<int64_t(const Entry& entry)> on_entry;
  // Told when a read's reply has come: entry [id]'s words with the value read.
  std::function<void(int64_t id, const QString& words)> on_words;

  // Says that the control does not report client requests, when Enable_Events is off.
  void tell_about_events();

  static QString source_name(Source source);

 private:
  int64_t add(Source source, const QString& words, const QString& wire = {});
  void requests_arrived(const QString& text);
  // Gives the reads waiting for their reply the value the control sent back.
  void look_for_replies();
  void happened(const ControlEvent& event);
  // Com_Connected changed: its words, the device, and the Maestros there are when the port is
  // not open.
  void serial_port_changed();

  ControlCore& core_;
  QObject context_;  // the connections' context: they end with the story
  QTimer reply_watch_;

  // Reads of clients whose data reply is still to come, oldest first.
  struct PendingRead {
    int64_t entry = 0;
    int channel = 0;
    bool position = false;
    QString words;
    qint64 since_ms = 0;
  };
  std::deque<PendingRead> pending_reads_;
  QString last_sent_;
  bool port_lost_ = false;
};

// A line of the headless host's log: "2026-05-04 12:00:00.123 client     move channel 3
// (Channel4) to 1500 us". [source] is a source's name, or "wire" for the control's own event
// texts.
QString log_line(const QDateTime& time, const QString& source, const QString& words);

}  // namespace tessivo::host

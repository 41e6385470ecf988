/*
 * Turns the control's events and signals into log entries in words, and completes a client's read
 * with the value that was replied. Replies are noticed by polling: requests_arrived() queues each
 * read, and look_for_replies() compares the last sent message with the one it saw before. A change
 * completes the oldest queued read of that channel. New requests, processed messages and a
 * single-shot timer all lead to that check. Entries leave through on_entry, and the id it returns
 * is what on_words later gets to replace the words.
 */
#include "EventStory.h"

#include <algorithm>
#include <optional>

#include "EventWords.h"
#include "HostText.h"

namespace tessivo::host {
namespace {

// The pause between two looks at the last sent message while reads are waiting.
constexpr int kReplyWatchMs = 100;
// A read whose reply text is the same as the one before cannot be told from it: once it must
// have been served, it takes that value.
constexpr qint64 kReplyWaitMs = 1500;
// Source names are padded to this width in log_line(); "connection", the longest, fills it
// exactly, while "host" gets six spaces.
constexpr qsizetype kSourceWidth = 10;

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

// Who caused [event]: " (by client 127.0.0.1)".
QString caused_by(const ControlEvent& event) {
  // The host's own events get no suffix, so their words end without a cause.
  switch (event.origin) {
    case ControlEvent::Origin::Client:
      return " (by client " + event.sender + ")";
    case ControlEvent::Origin::FrontEnd:
      return " (by " + event.sender + ")";
    case ControlEvent::Origin::Script:
      return " (by script " + event.sender + ")";
    case ControlEvent::Origin::Host:
      break;
  }
  return {};
}

}  // namespace

QString EventStory::source_name(Source source) {
  switch (source) {
    case Source::Client:
      return QStringLiteral("client");
    case Source::Reply:
      return QStringLiteral("reply");
    case Source::Panel:
      return QStringLiteral("panel");
    case Source::Connection:
      return QStringLiteral("connection");
    case Source::Host:
      return QStringLiteral("host");
  }
  return {};
}

QString log_line(const QDateTime& time, const QString& source, const QString& words) {
  return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) +
         source.leftJustified(kSourceWidth) + ' ' + words;
}

EventStory::EventStory(ControlCore& core) : core_(core) {
  // With context_ as the receiver, Qt drops these connections when it is destroyed, so no handler
  // runs on a story that is gone.
  QObject::connect(&core, &ControlCore::happened, &context_,
                   [this](const ControlEvent& event) { happened(event); });
  // Direct, as every handler of these events: the arguments are the control's own.
  QObject::connect(
      &core, &ControlCore::MsgArrived, &context_, [this](QString& text) { requests_arrived(text); },
      Qt::DirectConnection);
  QObject::connect(
      &core, &ControlCore::RecMsgProcessed, &context_,
      [this](bool&, QString&) { look_for_replies(); }, Qt::DirectConnection);
  QObject::connect(
      &core, &ControlCore::Disconnevent, &context_,
      [this](QString& text) { add(Source::Connection, printable_cut(text)); },
      Qt::DirectConnection);
  QObject::connect(
      &core, &ControlCore::propertyChanged, &context_,
      [this](const QString& key) {
        // The signal reports properties by name; the other keys are ignored here.
        if (key == QLatin1String("Com_Connected")) serial_port_changed();
        if (key == QLatin1String("Enable_Events")) tell_about_events();
      },
      Qt::DirectConnection);
  // The watch runs only while a reply may be on its way, so an idle host runs no timer.
  reply_watch_.setSingleShot(true);
  QObject::connect(&reply_watch_, &QTimer::timeout, &context_, [this] { look_for_replies(); });
  // Taken as already seen, so a message sent before this object existed is not mistaken for a new
  // reply.
  last_sent_ = core.TCP_Last_Msg_Sent();
}

void EventStory::serial_port_changed() {
  QString words =
      QStringLiteral("Serial port: %1 (%2)").arg(core_.Com_Connected(), core_.serialDevice());
  // A port that did not open: which Maestros there are to open instead.
  if (!core_.portOpen()) {
    // Searched for only when the port is not open; the list names just the ports marked as command
    // ports.
    const std::vector<MaestroPort> ports = findMaestroPorts();
    QStringList commands;
    for (const MaestroPort& port : ports)
      if (port.command) commands << maestroPortText(port);
    words += commands.isEmpty()
                 ? QStringLiteral("; no Maestro is plugged in")
                 : QStringLiteral("; Maestro command ports plugged in: ") + commands.join(", ");
  }
  add(Source::Host, words);
}

int64_t EventStory::add(Source source, const QString& words, const QString& wire) {
  // Without a handler the id is 0, which EventLogView never hands out.
  return on_entry ? on_entry(Entry{source, words, wire}) : 0;
}

// Speaks up only when the events are off; switching them on adds no entry.
void EventStory::tell_about_events() {
  if (!core_.Enable_Events())
    add(Source::Host,
        QStringLiteral("Enable_Events is off: the control does not report the requests clients "
                       "send"));
}

void EventStory::happened(const ControlEvent& event) {
  using Kind = ControlEvent::Kind;
  switch (event.kind) {
    case Kind::DeviceErrors: {
      // A Maestro sends every servo home on any error; as it leaves the factory, home is off.
      const QStringList names = ControlCore::maestroErrorNames(static_cast<int>(event.value));
      // A value that yields no error names adds no entry.
      if (names.isEmpty()) return;
      add(Source::Host,
          QStringLiteral("Maestro %1 reported %2: %3; on the board every servo has gone to its "
                         "home position (off by default: no pulses)")
              .arg(event.device)
              .arg(names.size() == 1 ? "an error" : "errors", names.join(", ")));
      return;
    }
    case Kind::ScriptStarted:
      add(Source::Host, "Script " + printable_cut(event.text) + " started" + caused_by(event));
      return;
    case Kind::ScriptEnded:
      add(Source::Host, event.value != 0 ? QStringLiteral("Script ended: stopped")
                                         : QStringLiteral("Script ended"));
      return;
    case Kind::PortLost:
      // Remembered so that the next opening is told as a recovery. An ordinary opening stays
      // silent, and closing the port clears the flag, so that opening it later is not called
      // "again".
      port_lost_ = true;
      add(Source::Host,
          "Serial port lost: " + event.text +
              (core_.serialRetryMaxMs() > 0 ? QStringLiteral("; opening it again once it is back")
                                            : QString()));
      return;
    case Kind::PortOpened:
      if (port_lost_) add(Source::Host, "Serial port open again: " + event.text);
      port_lost_ = false;
      return;
    case Kind::PortClosed:
      port_lost_ = false;
      return;
    case Kind::ClientLoggedIn:
      add(Source::Connection,
          QStringLiteral("Client logged in from %1 (%2 now)").arg(event.text).arg(event.value));
      return;
    case Kind::PositionRead:
    case Kind::SensorRead:
      // A client's read is told before its reply goes out: look once it has.
      if (event.origin == ControlEvent::Origin::Client) reply_watch_.start(0);
      return;
    case Kind::ClientLoggedOut:
      add(Source::Connection,
          QStringLiteral("Client logged out from %1 (%2 now)").arg(event.text).arg(event.value));
      return;
    default:
      return;
  }
}

void EventStory::requests_arrived(const QString& text) {
  look_for_replies();  // a reply sent before this text belongs to an earlier read
  ChannelFacts facts;
  facts.type = [this](int channel) { return core_.channelType(channel); };
  facts.script = [this](int slot) {
    // Slots count from 0 but the property names from 1: slot 0 reads "Scriptname1".
    const QByteArray name = "Scriptname" + QByteArray::number(slot + 1);
    return core_.property(name.constData()).toString();
  };
  for (const RequestInWords& request : requests_in_words(text, facts)) {
    const int64_t id = add(Source::Client, request.words, request.wire);
    // A negative read_channel marks a request that expects no value, so it is not queued. The
    // words are queued with the read because completing it replaces the whole text of the entry.
    if (request.read_channel >= 0) {
      pending_reads_.push_back(
          {id, request.read_channel, request.read_position, request.words, now_ms()});
    }
  }
  // A running watch is left alone; restarting it for every request would let a steady stream of
  // them put off the check again and again.
  if (!pending_reads_.empty() && !reply_watch_.isActive()) reply_watch_.start(kReplyWatchMs);
}

// Works in two steps: a changed message completes the read it answers, then reads that have waited
// too long are settled with the last message. Safe to call with nothing waiting.
void EventStory::look_for_replies() {
  const QString sent = core_.TCP_Last_Msg_Sent();
  const auto complete = [this](const PendingRead& read, int value) {
    if (on_words) on_words(read.entry, read.words + ": " + read_value_words(value, read.position));
  };
  if (sent != last_sent_) {
    // Stored even when the message is no data reply, so each text is judged once.
    last_sent_ = sent;
    if (const std::optional<DataReply> reply = data_reply(sent)) {
      // Reads are queued in order of arrival, so this finds the oldest one for the channel. With
      // channels 2, 3, 2 waiting, a reply for 2 completes the first and leaves the other two.
      const auto read =
          std::find_if(pending_reads_.begin(), pending_reads_.end(),
                       [&](const PendingRead& r) { return r.channel == reply->channel; });
      if (read != pending_reads_.end()) {
        complete(*read, reply->value);
        pending_reads_.erase(read);
      } else {
        // No read waits for this channel, so the reply gets an entry of its own.
        add(Source::Reply,
            QStringLiteral("%1 reads %2").arg(channel_words(reply->channel)).arg(reply->value),
            printable(sent));
      }
    }
  }
  // A read that sent the same text as the read before it.
  const qint64 now = now_ms();
  // The oldest read is at the front, so the loop can stop at the first one still within its time.
  // A read queued at 0 ms waits on at 1500 ms and is settled at the first look after that.
  while (!pending_reads_.empty() && now - pending_reads_.front().since_ms > kReplyWaitMs) {
    // Copied, as pop_front() destroys the element.
    const PendingRead read = pending_reads_.front();
    pending_reads_.pop_front();
    const std::optional<DataReply> reply = data_reply(last_sent_);
    // When the last message concerns another channel or is no data reply, the read leaves the
    // queue and its entry stays without a value.
    if (reply && reply->channel == read.channel) complete(read, reply->value);
  }
  // The timer is single-shot, so it has to be started anew until the queue is empty.
  if (!pending_reads_.empty() && !reply_watch_.isActive()) reply_watch_.start(kReplyWatchMs);
}

}  // namespace tessivo::host

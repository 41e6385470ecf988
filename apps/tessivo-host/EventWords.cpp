/*
 * Puts wire text into the words of the event log. Requests are cut off the front of the text one
 * at a time; each well-formed one has its fields converted, and those whose first field is a
 * channel number are worded by action and channel type. Replies take a separate path: their text
 * is cut into channel and value, and the value is worded on its own. No state is kept between
 * calls; what depends on the control comes in through ChannelFacts.
 */
#include "EventWords.h"

#include <string>

#include "HostText.h"
#include "protocol/WireFormat.h"

namespace tessivo::host {
namespace {

constexpr int kTypeSwitch = 1;
constexpr int kTypeSensor = 2;
constexpr int kScriptSlots = 6;

QString latin1(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// A channel request: what the request interpreter does for channel [x], value [d], action [t].
RequestInWords channel_request(int x, int d, int t, const ChannelFacts& facts) {
  RequestInWords out;
  // Without a type function every channel counts as 0, a servo.
  const int type = facts.type ? facts.type(x) : 0;
  const QString channel = channel_words(x);
  // The order of these tests matters: several have no lower bound and rely on the branches above
  // having taken the smaller codes, and the last branch takes whatever is left.
  if (t < protocol::kActionDirectMove) {
    // Below the direct move the channel type decides as much as the action. A servo moves unless
    // its position is asked for, a switch is turned even by kActionPosition, and what remains is a
    // read.
    if (t != protocol::kActionPosition && type == 0) {
      out.words = QStringLiteral("move %1 to %2 us").arg(channel).arg(d);
    } else if (type == kTypeSwitch) {
      // Only 0 is off; any other value, a negative one included, reads as on.
      out.words = QStringLiteral("turn switch %1 %2").arg(channel, d == 0 ? "off" : "on");
    } else {
      out.words = QStringLiteral("read %1").arg(channel);
      // Setting read_channel is what marks the request as a read; the other branches leave it at
      // -1.
      out.read_channel = x;
      out.read_position = type != kTypeSensor;
    }
  } else if (t == protocol::kActionDirectMove) {
    out.words = QStringLiteral("move %1 to %2 us (direct)").arg(channel).arg(d);
  } else if (t <= protocol::kActionLastInternalScript) {
    out.words = QStringLiteral("restart the Maestro script at subroutine %1 on the device of %2")
                    .arg(t - protocol::kActionFirstInternalScript)
                    .arg(channel);
  } else if (t == protocol::kActionStopInternalScripts) {
    out.words = QStringLiteral("stop the Maestro scripts on the device of %1").arg(channel);
  } else if (t == protocol::kActionNothing) {
    out.words = QStringLiteral("nothing to do for %1").arg(channel);
  } else if (t == protocol::kActionStopExternalScript) {
    out.words = QStringLiteral("stop the running script");
  } else {
    // Slots count from the first external script's code, so that code itself is slot 0. The slot
    // test comes before the lookup, so facts.script is not asked about slot 6 or above.
    const int slot = t - protocol::kActionFirstExternalScript;
    const QString file = slot < kScriptSlots && facts.script ? facts.script(slot) : QString();
    out.words = slot < kScriptSlots
                    ? QStringLiteral("run script slot %1 (%2) on the device of %3")
                          .arg(slot)
                          .arg(file.isEmpty() ? QStringLiteral("no file") : file)
                          .arg(channel)
                    : QStringLiteral("run script slot %1: there is no such slot").arg(slot);
  }
  return out;
}

// The first field picks the kind of request, so it is checked first. The value and action are
// needed for channel requests alone: a settings or image request is worded the same whatever its
// other fields hold.
RequestInWords request_in_words(const protocol::RequestCut& cut, const ChannelFacts& facts) {
  RequestInWords out;
  const std::optional<int16_t> x = protocol::convert_int16(cut.f1);
  const std::optional<int16_t> t = protocol::convert_int16(cut.f3);
  if (!x) {
    out.words = QStringLiteral("a request whose first field is not a number");
    return out;
  }
  if (*x >= 0 && *x < protocol::kChannelCount) {
    const std::optional<int32_t> d = protocol::convert_int32(cut.f2);
    if (!d || !t) {
      out.words = QStringLiteral("a request for %1 whose value or action is not a number")
                      .arg(channel_words(*x));
      return out;
    }
    return channel_request(*x, *d, *t, facts);
  }
  switch (*x) {
    case protocol::kSettingsRequest:
      out.words = QStringLiteral("ask for the channel settings");
      break;
    case protocol::kSettingsUpdate:
      out.words = QStringLiteral("change the channel settings");
      break;
    case protocol::kImageRequest:
      out.words = QStringLiteral("ask for an image (not served)");
      break;
    default:
      // The named codes were taken by the cases above, so the first wording covers just the codes
      // after kSettingsUpdate up to and including kLastRequestCode.
      out.words = *x > protocol::kSettingsUpdate && *x <= protocol::kLastRequestCode
                      ? QStringLiteral("request %1: nothing to do").arg(*x)
                      : QStringLiteral("request %1: not a request the control serves").arg(*x);
      break;
  }
  return out;
}

}  // namespace

QString channel_words(int channel) {
  return QStringLiteral("channel %1 (Channel%2)").arg(channel).arg(channel + 1);
}

std::vector<RequestInWords> requests_in_words(const QString& text, const ChannelFacts& facts) {
  std::vector<RequestInWords> requests;
  // One byte per character, so the lengths computed below count bytes of wire text. Empty text
  // skips the loop and gives an empty list.
  std::string rest = text.toLatin1().toStdString();
  while (!rest.empty()) {
    const protocol::RequestCut cut = protocol::cut_request(rest);
    // Without a complete request there is no point at which to go on cutting, so the whole rest
    // becomes the last entry. This also happens to a tail left after complete requests.
    if (!cut.framed) {
      RequestInWords part;
      part.words = QStringLiteral("text without a complete request");
      part.wire = printable(latin1(rest));
      requests.push_back(part);
      break;
    }
    // The request's own text is what the cut took off the front: with 50 bytes in rest and 20
    // remaining, it is the first 30. This holds as long as remaining is the unchanged tail of
    // rest.
    const std::string wire = rest.substr(0, rest.size() - cut.remaining.size());
    RequestInWords request;
    // A framed request with an empty field still gets its entry, and the loop goes on with the
    // requests behind it.
    if (cut.valid) {
      request = request_in_words(cut, facts);
    } else {
      request.words = QStringLiteral("a request with an empty field (not served)");
    }
    request.wire = printable(latin1(wire));
    requests.push_back(request);
    // The loop ends only because a framed cut leaves less text than it was given.
    rest = cut.remaining;
  }
  return requests;
}

std::optional<DataReply> data_reply(const QString& text) {
  const std::optional<protocol::DataReplyCut> cut =
      protocol::cut_data_reply(text.toLatin1().toStdString());
  if (!cut) return std::nullopt;
  const std::optional<int16_t> channel = protocol::convert_int16(cut->channel);
  const std::optional<int32_t> value = protocol::convert_int32(cut->value);
  // A reply counts only when both fields convert; a half-readable one gives nothing rather than a
  // default value.
  if (!channel || !value) return std::nullopt;
  return DataReply{*channel, *value};
}

QString read_value_words(int value, bool position) {
  if (value < 0) return QStringLiteral("no reply");
  if (!position) return QString::number(value);
  // Positions come in quarter-microseconds: 6000 gives "1500 us" and 6001 gives "1500.25 us".
  // Quarters never need more than two decimals, and whole values show none.
  return QStringLiteral("%1 us").arg(value / 4.0, 0, 'f', value % 4 == 0 ? 0 : 2);
}

}  // namespace tessivo::host

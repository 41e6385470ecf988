// The host window's event log in words: a client's request as the control serves it ("move
// channel 3 to 1500 us", "read channel 5"), cut from the wire text the control's MsgArrived
// carries with the server's own cutting and field rules, and the data replies it sends back.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace tessivo::host {

// One request of an arrived text.
struct RequestInWords {
  QString words;
  QString wire;                // the request's own wire text
  int read_channel = -1;       // a read: the channel whose data reply brings the value
  bool read_position = false;  // the read is of a servo's position (quarter-microseconds)
};

// What the words need to know of the control: the type of wire channel N (0 servo, 1 switch,
// 2 sensor) and the file a script slot runs (empty when none).
struct ChannelFacts {
  std::function<int(int channel)> type;
  std::function<QString(int slot)> script;
};

// The requests in [text], one entry each, in order; text that holds no complete request is one
// entry saying so. The server reads each request's fields as it does: a field that is not a
// number leaves the previous request's value in place, which the words then cannot tell.
std::vector<RequestInWords> requests_in_words(const QString& text, const ChannelFacts& facts);

// A data reply ("cr1-5--512--0-ss1"): its channel and value.
struct DataReply {
  int channel = 0;
  int value = 0;
};
std::optional<DataReply> data_reply(const QString& text);

// A wire channel by both of the control's numbers: "channel 3 (Channel4)", the number clients
// send and the N of the ChannelN_ keys and the [ChannelN] section that describe it.
QString channel_words(int channel);

// The value of a read in words: "512", a servo's position "1500 us", or "no reply" for -1.
QString read_value_words(int value, bool position);

}  // namespace tessivo::host

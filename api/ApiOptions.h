// What the control's API takes from the front-end that serves it.
#pragma once

namespace tessivo::api {

struct ApiOptions {
  // The longest message a front-end takes, in characters (a web call, an MQTT command's
  // payload); longer ones are answered with an error. host.info tells it.
  int max_message_chars = 1024 * 1024;
};

}  // namespace tessivo::api

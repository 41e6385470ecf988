// Echo off on a terminal while a password is typed. A stop signal meanwhile (Ctrl-C at the
// prompt) turns echo back on before the program ends, or the user's shell would stay blind.
// POSIX only, shared by the programs that prompt for a password.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <iterator>

namespace tessivo::apps {

namespace echo_detail {
inline int tty = -1;
inline termios saved{};

extern "C" inline void restore_echo_and_end(int signal_number) {
  ::tcsetattr(tty, TCSANOW, &saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}
}  // namespace echo_detail

class EchoOff {
 public:
  // [fd] is the terminal; nothing changes when it is not one.
  explicit EchoOff(int fd) {
    using namespace echo_detail;
    tty = fd;
    if (::tcgetattr(fd, &saved) != 0) return;
    active_ = true;
    struct sigaction action {};
    action.sa_handler = restore_echo_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &action, &previous_[i]);
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(echo_detail::tty, TCSAFLUSH, &echo_detail::saved);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous_[std::size(kSignals)]{};
  bool active_ = false;
};

}  // namespace tessivo::apps

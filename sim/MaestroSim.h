// The Maestro emulator on a pseudo-terminal: serves MaestroLine on its own thread, so a
// client opens the printed device path as it would open a real Maestro. Standard C++ and
// POSIX only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/MaestroModel.h"

namespace tessivo::sim {

class SimError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SimOptions {
  std::vector<int> devices{12};
  // (channel, reading) pairs: input channels of every controller.
  std::vector<std::pair<int, int>> inputs;
  // Every received frame in hex, one per line; empty for none.
  std::string log_path;
  // (channel, home) pairs: home positions of every controller, in quarter-microseconds,
  // kHomeOff or kHomeIgnore; a channel left out has the factory's home, kHomeOff: its pulses
  // stop on Go Home and on every error.
  // Fields from here on carry an initializer, so that callers brace-initializing only the
  // first ones stay free of missing-initializer warnings.
  std::vector<std::pair<int, int>> homes{};
};

class MaestroSim {
 public:
  explicit MaestroSim(SimOptions options = {});
  ~MaestroSim();
  MaestroSim(const MaestroSim&) = delete;
  MaestroSim& operator=(const MaestroSim&) = delete;

  // Opens a raw pseudo-terminal and serves it on a new thread; returns the device path a
  // client opens. The terminal stays usable when the client closes and reopens it. Throws
  // SimError when the terminal or the log cannot be opened or it is already running.
  std::string start();
  // Stops serving and closes the terminal; safe to call twice.
  void stop();
  // The device goes away under the client (the emulator closes its end), as a Maestro that
  // is unplugged: the client's reads and writes fail from now on.
  void vanish() { stop(); }

  bool running() const;
  std::string device_path() const;

  std::vector<std::string> frame_log() const;
  void clear_frame_log();
  // Waits until at least [count] frames were received; false on timeout.
  bool wait_for_frames(size_t count, std::chrono::milliseconds timeout) const;

  // Replies leave [delay] after their frame came in, as a slow line or a busy device would
  // answer; zero (the default) answers at once.
  void set_reply_delay(std::chrono::milliseconds delay);

  void set_input(int channel, int reading);
  void set_input(int device, int channel, int reading);
  std::optional<SimChannel> channel(int device, int channel) const;
  std::optional<bool> script_running(int device) const;
  // The parameter of the latest Restart Script at Subroutine with Parameter (0 after a plain
  // Restart Script).
  std::optional<int> script_parameter(int device) const;
  // The error register, without clearing it as Get Errors does.
  std::optional<uint16_t> errors(int device) const;
  void set_home(int device, int channel, int home);

 private:
  void serve();
  void close_fds();

  mutable std::mutex mutex_;
  mutable std::condition_variable frames_changed_;
  mutable MaestroLine line_;  // mutable: reading a position moves the servos on
  SimOptions options_;
  std::ofstream log_;
  std::string device_path_;
  std::thread thread_;
  int master_fd_ = -1;
  int slave_keeper_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  bool running_ = false;
  std::chrono::milliseconds reply_delay_{0};
};

}  // namespace tessivo::sim

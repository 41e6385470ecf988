/*
 * Runs the controller model behind a pseudo-terminal. start() opens the terminal pair and launches
 * a thread that polls the master end, feeds what it reads to line_ and writes the replies back.
 * One mutex guards line_, the log and the reply delay, so the accessors can be called while frames
 * arrive. stop() wakes the thread through a pipe, joins it and only then closes the descriptors.
 */
#include "sim/MaestroSim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace tessivo::sim {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr int kHangupBackoffMs = 20;

// Reads errno at once, so the text must be built before another call such as close() can change
// it.
std::string errno_text(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Resetting to -1 makes a repeated close harmless and lets close_fds() run after a start() that
// opened only some descriptors.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes everything, retrying short writes; false when the terminal is gone.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The master is non-blocking, so a full terminal buffer shows up as EAGAIN: wait up to 100 ms
    // for room, then resume at the first unsent byte.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Members are initialized in declaration order, so line_ reads options.devices before options is
// moved into options_. Declaring options_ ahead of line_ would break this.
MaestroSim::MaestroSim(SimOptions options) : line_(options.devices), options_(std::move(options)) {
  for (const auto& [channel, reading] : options_.inputs) line_.set_input(channel, reading);
  for (const auto& [channel, home] : options_.homes) line_.set_home(channel, home);
}

MaestroSim::~MaestroSim() { stop(); }

std::string MaestroSim::start() {
  std::lock_guard lock(mutex_);
  if (running_) throw SimError("emulator already running");
  try {
    if (!options_.log_path.empty()) {
      // Each start empties the file, while the frame log inside line_ survives a stop and restart.
      log_.open(options_.log_path, std::ios::out | std::ios::trunc);
      if (!log_) throw SimError("cannot open log file " + options_.log_path);
    }
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd_ < 0) throw SimError(errno_text("posix_openpt"));
    // The slave cannot be opened until it has been granted and unlocked.
    if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) {
      throw SimError(errno_text("grantpt/unlockpt"));
    }
    std::array<char, 256> name{};
    if (::ptsname_r(master_fd_, name.data(), name.size()) != 0) {
      throw SimError(errno_text("ptsname_r"));
    }
    device_path_ = name.data();
    // Holding the slave open ourselves keeps the master from hanging up when the client
    // closes, so the client can reopen the same path.
    slave_keeper_fd_ = ::open(device_path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_keeper_fd_ < 0) throw SimError(errno_text("open slave"));
    // Raw mode applies to the terminal itself, so the client gets it too. Without it the bytes of
    // a frame such as AA 0C 04 03 70 2E could be taken as control characters (04 end of file, 03
    // interrupt) and replies could be altered.
    termios tio{};
    if (::tcgetattr(slave_keeper_fd_, &tio) != 0) throw SimError(errno_text("tcgetattr"));
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave_keeper_fd_, TCSANOW, &tio) != 0) throw SimError(errno_text("tcsetattr"));
    const int flags = ::fcntl(master_fd_, F_GETFL);
    ::fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK);
    if (::pipe(wake_pipe_) != 0) throw SimError(errno_text("pipe"));
  } catch (...) {
    // stop() returns early while running_ is false, so a failed start has to release its
    // descriptors here.
    close_fds();
    if (log_.is_open()) log_.close();
    throw;
  }
  // Runs inside line_.receive(), which serve() calls with mutex_ held, so it may use log_ but must
  // not lock mutex_ again.
  line_.on_frame = [this](const std::string& hex) {
    if (log_.is_open()) log_ << hex << '\n' << std::flush;
  };
  running_ = true;
  thread_ = std::thread([this] { serve(); });
  return device_path_;
}

void MaestroSim::stop() {
  {
    // The lock ends before the join, because serve() needs mutex_ to finish a chunk and would
    // otherwise deadlock with it.
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    const char wake = 'x';
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &wake, 1);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  close_fds();
  if (log_.is_open()) log_.close();
  frames_changed_.notify_all();
}

void MaestroSim::close_fds() {
  close_fd(master_fd_);
  close_fd(slave_keeper_fd_);
  close_fd(wake_pipe_[0]);
  close_fd(wake_pipe_[1]);
}

// Uses the descriptors without the lock: they are set before the thread starts and closed after it
// is joined.
void MaestroSim::serve() {
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master_fd_, buffer.data(), buffer.size());
      if (n > 0) {
        std::string reply;
        std::chrono::milliseconds delay{0};
        {
          // Reply and delay are copied out so that the sleep and the write happen unlocked. The
          // delay counts once per chunk read, so two requests read together share one wait.
          std::lock_guard lock(mutex_);
          reply = line_.receive(std::string(buffer.data(), static_cast<size_t>(n)), Clock::now());
          delay = reply_delay_;
        }
        frames_changed_.notify_all();
        if (!reply.empty() && delay.count() > 0) std::this_thread::sleep_for(delay);
        if (!reply.empty()) write_all(master_fd_, reply);
        continue;
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Only while no slave is open; wait instead of spinning.
      pollfd wake{wake_pipe_[0], POLLIN, 0};
      // Waiting on the wake pipe lets stop() end the thread without sitting out the back-off.
      if (::poll(&wake, 1, kHangupBackoffMs) > 0) return;
    }
  }
}

void MaestroSim::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  reply_delay_ = delay;
}

bool MaestroSim::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::string MaestroSim::device_path() const {
  std::lock_guard lock(mutex_);
  return device_path_;
}

std::vector<std::string> MaestroSim::frame_log() const {
  std::lock_guard lock(mutex_);
  return line_.frame_log();
}

void MaestroSim::clear_frame_log() {
  std::lock_guard lock(mutex_);
  line_.clear_frame_log();
}

// Counts the frames logged since the last clear, so with three already there a count of 2 returns
// at once. The wait releases mutex_, which lets serve() add more.
bool MaestroSim::wait_for_frames(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return frames_changed_.wait_for(lock, timeout, [&] { return line_.frame_log().size() >= count; });
}

void MaestroSim::set_input(int channel, int reading) {
  std::lock_guard lock(mutex_);
  line_.set_input(channel, reading);
}

void MaestroSim::set_input(int device, int channel, int reading) {
  std::lock_guard lock(mutex_);
  if (MaestroDevice* dev = line_.device(device)) dev->set_input(channel, reading);
}

std::optional<SimChannel> MaestroSim::channel(int device, int channel) const {
  std::lock_guard lock(mutex_);
  MaestroDevice* dev = line_.device(device);
  if (dev == nullptr || channel < 0 || channel >= kSimChannels) return std::nullopt;
  // The position is only as recent as the last advance, so the servos are moved on to the present
  // before the copy is taken.
  dev->advance(Clock::now());
  return dev->channel(channel);
}

std::optional<bool> MaestroSim::script_running(int device) const {
  std::lock_guard lock(mutex_);
  const MaestroDevice* dev = line_.device(device);
  if (dev == nullptr) return std::nullopt;
  return dev->script_running();
}

// An empty result means no such controller, as distinct from a parameter of 0.
std::optional<int> MaestroSim::script_parameter(int device) const {
  std::lock_guard lock(mutex_);
  const MaestroDevice* dev = line_.device(device);
  if (dev == nullptr) return std::nullopt;
  return dev->last_parameter();
}

std::optional<uint16_t> MaestroSim::errors(int device) const {
  std::lock_guard lock(mutex_);
  const MaestroDevice* dev = line_.device(device);
  if (dev == nullptr) return std::nullopt;
  return dev->errors();
}

void MaestroSim::set_home(int device, int channel, int home) {
  std::lock_guard lock(mutex_);
  if (MaestroDevice* dev = line_.device(device)) dev->set_home(channel, home);
}

}  // namespace tessivo::sim

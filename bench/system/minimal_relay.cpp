/*
 * Passes fixed-size requests from one TCP client to an emulated serial device and returns the
 * replies, using blocking calls on a single thread. run_minimal_relay sets up the emulator, the
 * terminal and the listener in turn, then hands both descriptors to relay. Every transfer of a
 * whole frame or reply goes through move_all, which hides short reads and writes.
 */
#include "minimal_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "sim/MaestroSim.h"

namespace tessivo::bench {
namespace {

constexpr std::size_t kFrame = 4;  // a Get Position in the Pololu protocol
constexpr std::size_t kReply = 2;

// All [size] bytes through [io] (::read or ::write), which may move fewer at a time.
template <typename Byte, typename Io>
bool move_all(int fd, Byte* data, std::size_t size, Io io) {
  while (size > 0) {
    const ssize_t n = io(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero from read means the other end closed, so a partly filled buffer counts as failure.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A listening loopback socket on a port of the system's choice; -1 when there is none.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in addr is still zero, which lets bind choose a free one; getsockname then reads back
  // which it was.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Relays [client]'s frames to [line] one exchange at a time until the client closes.
void relay(int client, int line) {
  unsigned char in[256];
  std::size_t have = 0;
  for (;;) {
    // At most 3 bytes are left over from the last pass, so the requested size is never zero and a
    // result of 0 means the client closed.
    const ssize_t n = ::read(client, in + have, sizeof in - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; have - at >= kFrame; at += kFrame) {
      unsigned char reply[kReply];
      if (!write_all(line, in + at, kFrame) || !read_all(line, reply, kReply) ||
          !write_all(client, reply, kReply))
        return;
    }
    // Keeps a split frame for the next read: of 10 bytes, two frames are relayed, at is 8, and the
    // last 2 move to the front.
    std::memmove(in, in + at, have - at);
    have -= at;
  }
}

}  // namespace

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  return move_all(fd, data, size, ::write);
}

bool read_all(int fd, unsigned char* data, std::size_t size) {
  return move_all(fd, data, size, ::read);
}

int run_minimal_relay() {
  try {
    sim::MaestroSim sim;
    const std::string path = sim.start();
    const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line < 0) return 1;
    // Raw mode stops the terminal layer from echoing, translating or line-buffering the binary
    // bytes.
    termios tio{};
    ::tcgetattr(line, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(line, TCSANOW, &tio);
    int port = 0;
    const int listener = listen_on_loopback(port);
    if (listener < 0) return 1;
    // The socket already listens, so a reader of this line can connect at once. The flush matters
    // because a piped stdout is buffered and accept4 blocks next.
    std::printf("%d\n", port);
    std::fflush(stdout);
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return 1;
    // Sends each 2-byte reply immediately instead of letting TCP hold it back to merge small
    // segments.
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    relay(client, line);
    ::close(client);
    ::close(listener);
    ::close(line);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "minimal relay: %s\n", e.what());
    return 1;
  }
}

}  // namespace tessivo::bench

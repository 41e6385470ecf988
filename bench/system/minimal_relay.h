// The least a server between a TCP client and a Maestro can do for a read, as a process of its
// own: what is left of the host's part when every piece of its own work is taken away.
#pragma once

#include <cstddef>

namespace tessivo::bench {

// The option that makes the benchmark program run as the relay instead (its own executable,
// started again with it).
inline constexpr const char* kRelayOption = "--minimal-relay";

// All [size] bytes written to, or read from, [fd]; false when it fails or ends first. The relay
// and its client both use them.
bool write_all(int fd, const unsigned char* data, std::size_t size);
bool read_all(int fd, unsigned char* data, std::size_t size);

// Starts the emulator on a pseudo-terminal in this process, as `tessivo-host --simulate` does,
// listens on a loopback port of the system's choice and prints it as one line on standard
// output, takes one connection and relays until the client closes it: each 4-byte frame that
// comes is written to the terminal, its 2 reply bytes are read and sent back, one exchange
// after the other. No text, no login, no event loop, blocking reads and writes only. Returns
// the process's exit code.
int run_minimal_relay();

}  // namespace tessivo::bench

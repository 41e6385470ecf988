// An outside program that uses the installed library.
#include <dranvek/Msgs.h>

#include <cstdio>

int main() {
  const dranvek::Msgs m;
  const bool ok = m.ServoMvostr(3, 1500) == "rr1-3--1500--0-ss1" &&
                  m.ServoPosistr("cr1-3--1500--0-ss1") == "3:1500" &&
                  m.decodeMsgDev(m.encodeMsgDev("hi", 0, "k"), 0, "k") == "hi";
  std::puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}

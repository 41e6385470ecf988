// Runs a program on a fresh pseudo-terminal, as from a shell, and presses Ctrl-C at its
// password prompt: tells whether the terminal is left echoing what the user types.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pty_prompt {

struct Interrupted {
  std::string shown;   // what the program wrote on the terminal before Ctrl-C
  bool ended = false;  // the program ended within the bounded wait
  int status = 0;      // its wait status
  bool echo_on = false;
};

constexpr std::chrono::seconds kBound{10};

// [args][0] is the program; [directory] its working folder; [env] "NAME=value" extras.
inline Interrupted interrupt_at_prompt(const std::vector<std::string>& args,
                                       const std::string& directory,
                                       const std::vector<std::string>& env = {},
                                       const std::string& prompt = "Password: ") {
  Interrupted result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return result;

  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (result.shown.find(prompt) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    result.shown.append(chunk, static_cast<size_t>(n));
  }
  const char ctrl_c = 0x03;  // the terminal turns it into SIGINT for the foreground job
  [[maybe_unused]] ssize_t w = ::write(master, &ctrl_c, 1);

  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &result.status, WNOHANG) == pid) {
      result.ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!result.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &result.status, 0);
  }
  termios now{};
  if (::tcgetattr(slave, &now) == 0) result.echo_on = (now.c_lflag & ECHO) != 0;
  ::close(slave);
  ::close(master);
  return result;
}

}  // namespace pty_prompt

// tessivo-host measured from outside as a separate process: move latency from a client's send
// to the frame on the line, reads per second for one client and for ten, idle CPU with ten
// logged-in clients, resident memory at rest and under load against its goals, and the time
// from start to listening; tessivo-script's check of a 2000-line script, its time and peak
// memory. Each figure comes with the floor the poll and the Maestro exchange impose, or with
// the same program's start and exit when it does nothing (the loader and its libraries).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>
#include <thread>
#include <type_traits>

#include "minimal_relay.h"
#include "sim/MaestroSim.h"
#include "system/system_support.h"
#include "system/web_client.h"

namespace {

using namespace tessivo::system_test;

constexpr double kTickMs = 50;       // Timer1 interval
constexpr double kVisitMs = 10;      // sleep after each visited active slot
constexpr double kExchangeMs = 200;  // reply collection of every Maestro exchange
constexpr int kTen = 10;
constexpr double kStartWaitMs = 500;  // the server's wait after it starts listening
constexpr int kLoginPauseMs = 300;    // the server's pause after a good login
constexpr double kBaud = 57600;
// A Get Position and its reply on the line: 4 + 2 bytes of 10 bits.
constexpr double kReadBytesMs = 6 * 10 * 1000 / kBaud;
// Figures start once the logins' pauses are over.
void after_login_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kLoginPauseMs + 100)); }

// range(1) of a benchmark: 0 compatible timing, 1 fast.
bool fast_timing(const benchmark::State& state) { return state.range(1) != 0; }

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Goals for the headless host's resident size.
constexpr double kRestGoalKb = 15 * 1024;
constexpr double kLoadGoalKb = 16 * 1024;
constexpr double kStartGoalMs = 15;  // start to listening, less the start wait

// One host per figure, so no figure inherits another's state. With [web] it serves the web
// API as well, on a port of the system's choice.
struct Host {
  explicit Host(int user_limit, const QStringList& serial = {"--simulate"}, bool fast = false,
                bool web = false) {
    run.configure("[RobotControl]\nTCP_Port=0\nUser_Limit=" + QByteArray::number(user_limit) +
                  "\n[Host]\nTiming=" + (fast ? "fast" : "compatible") + "\n");
    port = run.start(web ? serial + QStringList{"--web", "127.0.0.1:0"} : serial);
    const QByteArray marker = "Web panel on http://127.0.0.1:";
    if (web && port > 0 && run.wait_for_output(marker)) {
      const QByteArray out = run.output();
      web_port = out.mid(out.indexOf(marker) + marker.size()).split('/').first().toInt();
    }
  }
  HostRun run;
  int port = -1;
  int web_port = -1;
};

// The request and answer of one read, over TCP or the web API: the reads rows run the same
// clients' loop over either.
class ReadClient {
 public:
  virtual ~ReadClient() = default;
  virtual bool send_read(int channel) = 0;
  // False when no answer came, or one that is not a reading.
  virtual bool read_answer() = 0;
};

class TcpReadClient : public ReadClient {
 public:
  bool login(const Host& host) { return client_.login(host.port); }
  bool send_read(int channel) override { return client_.send(read_request(channel)); }
  bool read_answer() override { return client_.read_reply(10000).startsWith("cr1-"); }

 private:
  Client client_;
};

// channel.position calls, answered in their order (one connection's calls run one at a time).
class WebReadClient : public ReadClient {
 public:
  bool login(const Host& host) { return client_.login(host.web_port, kPassword); }
  bool send_read(int channel) override {
    sent_.push_back(client_.next_id());
    return client_.send_call(sent_.back(), "channel.position",
                             R"({"channel":)" + QByteArray::number(channel) + "}");
  }
  bool read_answer() override {
    if (sent_.empty()) return false;
    const int id = sent_.front();
    sent_.erase(sent_.begin());
    return client_.answer(id).contains(R"("result":{"channel")");
  }

 private:
  WebClient client_;
  std::vector<int> sent_;
};

void BM_MoveLatencyToLine(benchmark::State& state) {
  tessivo::sim::MaestroSim sim;
  const std::string path = sim.start();
  const bool fast = fast_timing(state);
  Host host(1, {"--serial-device", QString::fromStdString(path)}, fast);
  Client c;
  if (host.port <= 0 || !c.login(host.port)) {
    state.SkipWithError("host did not start");
    return;
  }
  after_login_pause();
  double total_ms = 0;
  int moves = 0;
  std::vector<double> each_ms;
  for (auto _ : state) {
    const size_t before = sim.frame_log().size();
    const auto sent = Clock::now();
    c.send(move_request(2, 1000 + moves));
    sim.wait_for_frames(before + 1, std::chrono::seconds(5));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    state.SetIterationTime(ms / 1000);
    total_ms += ms;
    each_ms.push_back(ms);
    ++moves;
    // Let the exchange end, and land the next send at another phase of the poll.
    std::this_thread::sleep_for(std::chrono::milliseconds((fast ? 20 : 260) + 7 * (moves % 9)));
  }
  std::sort(each_ms.begin(), each_ms.end());
  const double median_ms = each_ms.empty() ? 0 : each_ms[each_ms.size() / 2];
  // Compatible: a request arriving at a random moment waits on average half a poll period
  // (timer plus the visit's sleep) with one client; the frame goes out as the interpreter
  // starts. Fast: the frame's own bytes on the line are all that must pass.
  const double floor_ms = fast ? 4 * 10 * 1000 / kBaud : (kTickMs + kVisitMs) / 2;
  state.counters["mean_ms"] = total_ms / moves;
  state.counters["median_ms"] = median_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = (fast ? median_ms : total_ms / moves) / floor_ms;
}
BENCHMARK(BM_MoveLatencyToLine)
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Reads per second with [clients] clients each keeping [in_flight] reads under way for a few
// seconds; also the host's memory at rest and under this load. [Reader] is TcpReadClient or
// WebReadClient: the wire protocol's reads or the web API's channel.position calls.
template <typename Reader>
void reads_figures(benchmark::State& state, int in_flight) {
  constexpr bool web = std::is_same_v<Reader, WebReadClient>;
  const int clients = static_cast<int>(state.range(0));
  const bool fast = fast_timing(state);
  Host host(clients, {"--simulate"}, fast, web);
  if (host.port <= 0 || (web && host.web_port <= 0)) {
    state.SkipWithError("host did not start");
    return;
  }
  const Memory at_rest = process_memory(host.run.pid());
  std::atomic<int> reads{0};
  std::atomic<bool> failed{false};
  std::vector<int> per_client(static_cast<size_t>(clients), 0);
  Memory loaded;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Reader>> cs;
    for (int i = 0; i < clients; ++i) {
      cs.push_back(std::make_unique<Reader>());
      if (!cs.back()->login(host)) {
        state.SkipWithError("login failed");
        return;
      }
    }
    after_login_pause();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        ReadClient& c = *cs[static_cast<size_t>(i)];
        int waiting = 0;
        while (Clock::now() < deadline || waiting > 0) {
          while (waiting < in_flight && Clock::now() < deadline) {
            c.send_read(i);
            ++waiting;
          }
          if (!c.read_answer()) {
            failed = true;
            break;
          }
          --waiting;
          ++reads;
          ++per_client[static_cast<size_t>(i)];
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    loaded = process_memory(host.run.pid());
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  if (web && failed) {
    state.SkipWithError("a channel.position call was not answered with a reading");
    return;
  }
  // Compatible: the server takes one request per tick; a read holds the tick for its
  // exchange. Fast: the reads' bytes on the line (the direct loop on the terminal, measured
  // beside this, is the practical floor).
  const double floor_per_s =
      fast ? 1000 / kReadBytesMs : 1000 / (kTickMs + kVisitMs + kExchangeMs);
  const double rate = reads.load() / seconds;
  state.counters["reads_per_s"] = rate;
  state.counters["floor_reads_per_s"] = floor_per_s;
  state.counters["ratio"] = floor_per_s / rate;
  // How evenly the clients were served: the largest share off the mean, in percent.
  const double mean = static_cast<double>(reads.load()) / clients;
  double spread = 0;
  for (int n : per_client) spread = std::max(spread, std::abs(n - mean) / std::max(mean, 1.0));
  state.counters["spread_percent"] = 100 * spread;
  state.counters["rss_rest_kb"] = static_cast<double>(at_rest.current_kb);
  state.counters["rss_load_kb"] = static_cast<double>(loaded.current_kb);
  state.counters["hwm_load_kb"] = static_cast<double>(loaded.peak_kb);
  state.counters["goal_rest_kb"] = kRestGoalKb;
  state.counters["goal_load_kb"] = kLoadGoalKb;
  state.counters["rest_ratio"] = static_cast<double>(at_rest.current_kb) / kRestGoalKb;
  state.counters["load_ratio"] = static_cast<double>(loaded.current_kb) / kLoadGoalKb;
}
void BM_Reads(benchmark::State& state) { reads_figures<TcpReadClient>(state, 1); }
// The same with four reads under way per client, as dranvek-client --window 4 keeps them.
void BM_ReadsWindow4(benchmark::State& state) { reads_figures<TcpReadClient>(state, 4); }

BENCHMARK(BM_ReadsWindow4)
    ->Args({1, 1})
    ->Args({kTen, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Reads)
    ->Args({1, 0})
    ->Args({kTen, 0})
    ->Args({1, 1})
    ->Args({kTen, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The web API's channel.move, from the call's send to its frame on the line, in fast timing
// on the emulator's terminal; beside it, in the same run and on the same connection, the
// round trip of host.info: a call that takes the same way through the WebSocket, the JSON-RPC
// reading and the control thread's call queue, and back, but touches no device.
void BM_WebMoveLatencyToLine(benchmark::State& state) {
  tessivo::sim::MaestroSim sim;
  const std::string path = sim.start();
  Host host(1, {"--serial-device", QString::fromStdString(path)}, true, true);
  WebClient c;
  if (host.port <= 0 || host.web_port <= 0 || !c.login(host.web_port, kPassword)) {
    state.SkipWithError("host did not start");
    return;
  }
  after_login_pause();
  std::vector<double> moves;
  std::vector<double> infos;
  for (auto _ : state) {
    int id = c.next_id();
    auto sent = Clock::now();
    c.send_call(id, "host.info");
    const bool informed = c.answer(id).contains(R"("result":)");
    infos.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());

    const size_t before = sim.frame_log().size();
    id = c.next_id();
    sent = Clock::now();
    c.send_call(id, "channel.move",
                R"({"channel":2,"us":)" + QByteArray::number(1000 + static_cast<int>(moves.size())) + "}");
    const bool framed = sim.wait_for_frames(before + 1, std::chrono::seconds(5));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (!informed || !framed || !c.answer(id).contains(R"("result":)")) {
      state.SkipWithError("a call was not answered, or its frame did not come");
      return;
    }
    moves.push_back(ms);
    state.SetIterationTime(ms / 1000);
    // Let the exchange end, and land the next call at another moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * (moves.size() % 9)));
  }
  // The move is one way (the call in, its frame out); a round trip goes both ways, so the
  // floor is half of host.info's.
  state.counters["median_ms"] = median(moves);
  state.counters["info_round_trip_ms"] = median(infos);
  state.counters["floor_ms"] = median(infos) / 2;
  state.counters["ratio"] = median(moves) / (median(infos) / 2);
}
BENCHMARK(BM_WebMoveLatencyToLine)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

// channel.position calls per second, each client its own logged-in WebSocket with one call
// under way, in fast timing. The host takes at most 8 web connections at once, so the most
// clients are eight.
constexpr int kWebClients = 8;
void BM_WebReads(benchmark::State& state) { reads_figures<WebReadClient>(state, 1); }
BENCHMARK(BM_WebReads)
    ->Args({1, 1})
    ->Args({kWebClients, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The floor of fast reads: Get Position round trips straight on the emulator's terminal,
// with nothing of the host in between.
void BM_DirectPtyReads(benchmark::State& state) {
  tessivo::sim::MaestroSim sim;
  const std::string path = sim.start();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    state.SkipWithError("cannot open the emulator's terminal");
    return;
  }
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  const unsigned char frame[] = {0xAA, 0x0C, 0x10, 0x03};
  long trips = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(2)) {
      if (::write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) break;
      unsigned char reply[2];
      size_t got = 0;
      while (got < 2) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::read(fd, reply + got, 2 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < 2) break;
      ++trips;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  ::close(fd);
  state.counters["reads_per_s"] = trips / seconds;
  state.counters["bytes_time_reads_per_s"] = 1000 / kReadBytesMs;
}
BENCHMARK(BM_DirectPtyReads)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleCpuTenClients(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  Host host(kTen, {"--simulate"}, fast);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < kTen && host.port > 0; ++i) {
    cs.push_back(std::make_unique<Client>());
    if (!cs.back()->login(host.port)) {
      state.SkipWithError("login failed");
      return;
    }
  }
  if (host.port <= 0) {
    state.SkipWithError("host did not start");
    return;
  }
  double percent = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // logins settled
    const double cpu0 = process_cpu_seconds(host.run.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    percent = 100 * (process_cpu_seconds(host.run.pid()) - cpu0) / wall;
    state.SetIterationTime(wall);
  }
  // Fast timing runs no timer while nothing is pending.
  const double goal = fast ? 0.05 : 1;
  state.counters["cpu_percent"] = percent;
  state.counters["goal_percent"] = goal;
  state.counters["ratio"] = percent / goal;
}
BENCHMARK(BM_IdleCpuTenClients)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Programs started with posix_spawn and reaped with wait4: a time runs from the spawn to the
// program's line or its exit with no event loop or polling of ours in between, and the kernel
// reports the child's peak resident size.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output; -1 when that is /dev/null
  Clock::time_point started;
};

struct Exit {
  double ms = -1;       // spawn to exit
  int code = -1;        // exit code; -1 when the program did not exit by itself
  long maxrss_kb = -1;  // ru_maxrss
};

// Starts [argv] in [folder] with [extra_env] added to this process's environment. Standard
// input and error are /dev/null; standard output a pipe when [pipe_out], else /dev/null.
Child spawn(const std::vector<std::string>& argv, bool pipe_out, const std::string& folder,
            const std::vector<std::string>& extra_env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& x) {
      return entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    });
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (pipe_out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  Child child;
  child.started = Clock::now();
  const int rc = ::posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_out) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_out) ::close(pipe_fds[0]);
    return {};
  }
  child.out = pipe_out ? pipe_fds[0] : -1;
  return child;
}

// Waits for [child] to end; its time counts from the spawn.
Exit reap(const Child& child) {
  Exit result;
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = ::wait4(child.pid, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  if (got != child.pid) return result;
  result.ms = std::chrono::duration<double, std::milli>(Clock::now() - child.started).count();
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.maxrss_kb = usage.ru_maxrss;
  return result;
}

Exit run_to_exit(const std::vector<std::string>& argv, const std::string& folder = {},
                 const std::vector<std::string>& extra_env = {}) {
  const Child child = spawn(argv, false, folder, extra_env);
  if (child.pid <= 0) return {};
  return reap(child);
}

// Milliseconds from the spawn of [argv] until a whole line starting with [marker] has come on
// its standard output, or -1 when none came within 20 s. The program is then sent SIGTERM and
// read to its end, so that it stops as it would under a service manager.
double ms_to_line(const std::vector<std::string>& argv, const std::string& marker,
                  const std::string& folder, const std::vector<std::string>& extra_env) {
  const Child child = spawn(argv, true, folder, extra_env);
  if (child.pid <= 0) return -1;
  double ms = -1;
  std::string said;
  char chunk[4096];
  auto deadline = child.started + std::chrono::seconds(20);
  bool terminated = false;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{child.out, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      if (terminated) break;
      ::kill(child.pid, SIGTERM);
      terminated = true;
      deadline = Clock::now() + std::chrono::seconds(15);
      continue;
    }
    const ssize_t n = ::read(child.out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(chunk, static_cast<size_t>(n));
    if (ms < 0) {
      const size_t at = said.find(marker);
      if (at != std::string::npos && said.find('\n', at) != std::string::npos) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - child.started).count();
        ::kill(child.pid, SIGTERM);
        terminated = true;
        deadline = Clock::now() + std::chrono::seconds(15);
      }
    }
  }
  ::close(child.out);
  ::kill(child.pid, SIGKILL);  // no effect when it has ended
  reap(child);
  return ms;
}

double sum(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0);
}

constexpr int kStartRuns = 10;
constexpr int kToolRuns = 20;

// From the spawn of `tessivo-host --headless --simulate` to its "Listening on port N" line,
// less the server's fixed wait after it starts listening. The floor is the same program spawned
// with --help to its exit: the loader, the libraries' own start and QCoreApplication, nothing
// of the control. Medians of alternating runs; the first run of each fills the page cache and
// is not counted.
void BM_HostStartToListening(benchmark::State& state) {
  HostRun run;
  if (!run.valid() || !run.configure("[RobotControl]\nTCP_Port=0\nUser_Limit=1\n")) {
    state.SkipWithError("cannot configure the host");
    return;
  }
  const std::string folder = run.folder().toStdString();
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + run.path("config").toStdString()};
  const std::vector<std::string> serve = {TESSIVO_HOST, "--headless", "--config", "robot.ini",
                                          "--simulate"};
  const std::vector<std::string> help = {TESSIVO_HOST, "--help"};
  const std::string marker = "Listening on port ";
  std::vector<double> starts;
  std::vector<double> helps;
  long help_rss_kb = 0;
  for (auto _ : state) {
    run_to_exit(help, folder, env);
    ms_to_line(serve, marker, folder, env);
    for (int i = 0; i < kStartRuns; ++i) {
      const Exit h = run_to_exit(help, folder, env);
      const double s = ms_to_line(serve, marker, folder, env);
      if (h.code != 0 || s < 0) {
        state.SkipWithError("the host did not start");
        return;
      }
      helps.push_back(h.ms);
      starts.push_back(s);
      help_rss_kb = std::max(help_rss_kb, h.maxrss_kb);
    }
    state.SetIterationTime(sum(starts) / 1000);
  }
  const double start_ms = median(starts) - kStartWaitMs;
  const double floor_ms = median(helps);
  state.counters["listening_ms"] = median(starts);
  state.counters["start_wait_ms"] = kStartWaitMs;
  state.counters["start_ms"] = start_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = start_ms / floor_ms;
  state.counters["goal_ms"] = kStartGoalMs;
  state.counters["goal_ratio"] = start_ms / kStartGoalMs;
  state.counters["floor_maxrss_kb"] = static_cast<double>(help_rss_kb);
}
BENCHMARK(BM_HostStartToListening)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A 2000-line script of mixed statements ending in E, the text bench/script compiles.
QByteArray mixed_script() {
  const std::vector<QByteArray> pattern = {
      ":loop{};",
      "M1 1500 2 1600 3 1700;",
      "V1 40 2 40;",
      "A0 6 1000 1100 1200 1300 1400 1500;",
      "D100;  wait a little",
      "S3 GE 500 M4 1200;",
      "I S2 LT 300 G loop{};",
      "B1 D200;",
      "O m 02:14 J sub{};",
      "; a comment line",
      "K12;",
      "N5;",
      "G loop{};",
      "P1;",
      "H;",
      ":sub{};",
      "R;",
      "F;",
      "M5 2000;",
      "",
  };
  QByteArray text;
  int lines = 0;
  for (int block = 0; lines < 1999; ++block) {
    for (const QByteArray& line : pattern) {
      if (lines == 1999) break;
      text += QByteArray(line).replace("{}", QByteArray::number(block)) + "\n";
      ++lines;
    }
  }
  return text + "E\n";
}

// `tessivo-script check` of a 2000-line script, spawn to exit, and its peak resident size. The
// floor is the same program spawned with --help, which loads the same libraries and ends before
// any script engine exists. Medians of alternating runs after one uncounted run of each.
void BM_ScriptCheck2000Lines(benchmark::State& state) {
  QTemporaryDir dir;
  const QString file = dir.filePath("long.ext");
  if (!dir.isValid() || !write_file(file, mixed_script())) {
    state.SkipWithError("cannot write the script");
    return;
  }
  const std::vector<std::string> check = {TESSIVO_SCRIPT_TOOL, "check", file.toStdString()};
  const std::vector<std::string> help = {TESSIVO_SCRIPT_TOOL, "--help"};
  std::vector<double> checks;
  std::vector<double> helps;
  long check_rss_kb = 0;
  long help_rss_kb = 0;
  for (auto _ : state) {
    run_to_exit(help);
    run_to_exit(check);
    for (int i = 0; i < kToolRuns; ++i) {
      const Exit h = run_to_exit(help);
      const Exit c = run_to_exit(check);
      if (h.code != 0 || c.code != 0) {
        state.SkipWithError("tessivo-script failed, or the script did not compile");
        return;
      }
      helps.push_back(h.ms);
      checks.push_back(c.ms);
      help_rss_kb = std::max(help_rss_kb, h.maxrss_kb);
      check_rss_kb = std::max(check_rss_kb, c.maxrss_kb);
    }
    state.SetIterationTime(sum(checks) / 1000);
  }
  state.counters["check_ms"] = median(checks);
  state.counters["floor_ms"] = median(helps);
  state.counters["ratio"] = median(checks) / median(helps);
  state.counters["maxrss_kb"] = static_cast<double>(check_rss_kb);
  state.counters["floor_maxrss_kb"] = static_cast<double>(help_rss_kb);
  state.counters["rss_ratio"] = static_cast<double>(check_rss_kb) / help_rss_kb;
}
BENCHMARK(BM_ScriptCheck2000Lines)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// System calls the host's control thread makes per fast read: one client reads a fixed number
// of times, one request in flight, while strace records that thread alone (the host in fast
// timing makes none while idle, so the moments around the reads add nothing). The emulator
// runs in this process on a real pseudo-terminal, so every call counted is the host's own.
// Beside it the direct loop's calls per read (write, poll, read).
void BM_SyscallsPerFastRead(benchmark::State& state) {
  constexpr int kReads = 2000;
  tessivo::sim::MaestroSim sim;
  const std::string path = sim.start();
  Host host(1, {"--serial-device", QString::fromStdString(path)}, true);
  Client c;
  if (host.port <= 0 || !c.login(host.port)) {
    state.SkipWithError("host did not start");
    return;
  }
  after_login_pause();
  for (int i = 0; i < 50; ++i) {  // the first reads grow the buffers once
    c.send(read_request(2));
    c.read_reply(5000);
  }
  const std::string trace = host.run.path("syscalls.trace").toStdString();
  double calls = -1;
  for (auto _ : state) {
    const Child tracer =
        spawn({"/usr/bin/strace", "-qq", "-o", trace, "-p", std::to_string(host.run.pid())}, false,
              {}, {});
    if (tracer.pid <= 0) {
      state.SkipWithError("strace did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // strace attaches
    int answered = 0;
    for (int i = 0; i < kReads; ++i) {
      c.send(read_request(2));
      if (!c.read_reply(5000).isEmpty()) ++answered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(tracer.pid, SIGINT);
    reap(tracer);
    state.SetIterationTime(1);
    const QByteArray text = read_file(QString::fromStdString(trace));
    long lines = 0;
    for (const QByteArray& line : text.split('\n'))
      if (!line.isEmpty() && !line.startsWith("---") && !line.startsWith("+++")) ++lines;
    if (answered != kReads || lines == 0) {
      state.SkipWithError("the reads or the trace failed (is strace installed?)");
      return;
    }
    calls = static_cast<double>(lines) / kReads;
  }
  state.counters["syscalls_per_read"] = calls;
  state.counters["direct_syscalls_per_read"] = 3;
  state.counters["goal"] = 8;
  state.counters["ratio"] = calls / 8;
}
BENCHMARK(BM_SyscallsPerFastRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The floor of a server that relays one exchange at a time: a client keeping [range(0)] Get
// Position frames in flight over TCP to the minimal relay (its own process, with the emulator
// on a terminal in it as the host's --simulate has), which writes each to the terminal, reads
// its reply and sends it back before it takes the next. Its rate against the direct loop is
// what the TCP hop alone costs: the wake-ups of one more process and the loopback both ways.
void BM_RelayReads(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const Child child = spawn({"/proc/self/exe", tessivo::bench::kRelayOption}, true, {}, {});
  if (child.pid <= 0) {
    state.SkipWithError("the relay did not start");
    return;
  }
  char said[16] = {};
  size_t got = 0;
  while (got < sizeof said - 1 && std::memchr(said, '\n', got) == nullptr) {
    const ssize_t n = ::read(child.out, said + got, sizeof said - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(child.out);
  const int port = std::atoi(said);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int on = 1;
  if (port <= 0 || fd < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    if (fd >= 0) ::close(fd);
    ::kill(child.pid, SIGTERM);
    reap(child);
    state.SkipWithError("cannot reach the relay");
    return;
  }
  const unsigned char frame[] = {0xAA, 0x0C, 0x10, 0x03};
  long trips = 0;
  double seconds = 0;
  bool lost = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(4);
    int waiting = 0;
    while (!lost && (Clock::now() < deadline || waiting > 0)) {
      for (; !lost && waiting < window && Clock::now() < deadline; ++waiting)
        lost = !tessivo::bench::write_all(fd, frame, sizeof frame);
      unsigned char reply[2];
      lost = lost || !tessivo::bench::read_all(fd, reply, sizeof reply);
      --waiting;
      ++trips;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  ::close(fd);  // the relay ends when its client goes
  const Exit exit = reap(child);
  if (lost || exit.code != 0) {
    state.SkipWithError("the relay lost a read");
    return;
  }
  state.counters["reads_per_s"] = trips / seconds;
}
BENCHMARK(BM_RelayReads)->Arg(1)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], tessivo::bench::kRelayOption) == 0)
    return tessivo::bench::run_minimal_relay();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

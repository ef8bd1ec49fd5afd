// CPU and resident memory of the running program, by hand, not in CI.
//
// For each process (serial bridge, WebSocket sender, receiver, dashboard) two
// phases are measured on the real binaries with the virtual controller and
// pseudo-terminals: idle (sticks still after one report, so only keepalives
// flow) and 50 changed reports a second. CPU is the process's user+system
// time over the phase divided by the wall time, in % of one core; memory is
// VmRSS at the end of the phase.
//   resource_usage [seconds_per_phase=5]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dashboard_tmux.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vqtest::VirtualController;

double cpu_seconds(pid_t pid) {
  const std::string text = vqtest::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Feeds the controller: one report (idle) or a changed report every 20 ms.
class Feeder {
 public:
  Feeder(VirtualController& controller, bool moving)
      : thread_([this, &controller, moving] {
          controller.send_report(VirtualController::report(0x60));
          auto next = Clock::now();
          for (int i = 0; moving && !done_; ++i) {
            next += 20ms;
            std::this_thread::sleep_until(next);
            controller.send_report(
                VirtualController::report(static_cast<std::uint8_t>(0x40 + i % 128)));
          }
        }) {}
  ~Feeder() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Row {
  std::string name;
  double cpu[2] = {0, 0};
  double rss[2] = {0, 0};
};

// Measures the given pids over both phases while feed(moving) runs.
void measure(std::vector<Row*> rows, std::vector<pid_t> pids, VirtualController& controller,
             std::chrono::seconds phase) {
  for (int moving = 0; moving < 2; ++moving) {
    Feeder feeder(controller, moving == 1);
    std::this_thread::sleep_for(500ms);  // settle
    std::vector<double> before;
    for (pid_t pid : pids) before.push_back(cpu_seconds(pid));
    auto start = Clock::now();
    std::this_thread::sleep_for(phase);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t i = 0; i < pids.size(); ++i) {
      rows[i]->cpu[moving] = 100.0 * (cpu_seconds(pids[i]) - before[i]) / wall;
      rows[i]->rss[moving] = rss_mib(pids[i]);
    }
  }
}

std::unique_ptr<vqtest::Process> start(std::vector<std::string> argv, std::vector<std::string> env,
                                       const std::string& cwd) {
  vqtest::ProcessOptions options;
  options.argv = std::move(argv);
  options.env_extra = std::move(env);
  options.cwd = cwd;
  return vqtest::Process::start(options);
}

}  // namespace

int main(int argc, char** argv) {
  const auto phase = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
  const std::string probe = vqtest::probe_binary();
  // The dashboard in the size most terminals open at, the size of the
  // earlier figures, and a large one with the gauges panel.
  struct PaneSize {
    int width, height;
  };
  const std::vector<PaneSize> dashboard_sizes = {{80, 24}, {120, 45}, {160, 50}};
  std::vector<Row> rows(3 + dashboard_sizes.size());
  rows[0].name = "serial bridge";
  rows[1].name = "WAN sender";
  rows[2].name = "receiver";
  for (std::size_t i = 0; i < dashboard_sizes.size(); ++i) {
    rows[3 + i].name = "dashboard (--bridge --tui) " + std::to_string(dashboard_sizes[i].width) +
                       "x" + std::to_string(dashboard_sizes[i].height);
  }

  {
    vqtest::TempDir dir;
    VirtualController controller;
    vqtest::SerialCapture serial;
    auto bridge = start({probe, "--bridge", "--serial-port", serial.port(), "--max-reports", "0"},
                        controller.env(), dir.path());
    if (!controller.wait_opened(10s)) return 1;
    measure({&rows[0]}, {bridge->pid()}, controller, phase);
  }
  {
    vqtest::TempDir dir;
    VirtualController controller;
    vqtest::SerialCapture serial;
    const std::string port = std::to_string(vqtest::free_tcp_port());
    auto receiver = start(
        {probe, "--wan-recv", "127.0.0.1:" + port, "--serial-port", serial.port()}, {}, dir.path());
    if (!receiver->wait_for_stdout("Listener bound", 10s)) return 1;
    auto sender = start({probe, "--wan-send", "ws://127.0.0.1:" + port + "/", "--max-reports", "0"},
                        controller.env(), dir.path());
    if (!controller.wait_opened(10s)) return 1;
    measure({&rows[1], &rows[2]}, {sender->pid(), receiver->pid()}, controller, phase);
  }
  for (std::size_t i = 0; i < dashboard_sizes.size(); ++i) {
    vqtest::TempDir dir;
    VirtualController controller;
    vqtest::SerialCapture serial;
    vqtest::TmuxPane pane(
        {probe, "--bridge", "--tui", "--serial-port", serial.port(), "--max-reports", "0"},
        controller.env(), dir.path(), dashboard_sizes[i].width, dashboard_sizes[i].height);
    if (!pane.ok() || !controller.wait_opened(10s)) return 1;
    auto pid = pane.program_pid();
    if (!pid) return 1;
    measure({&rows[3 + i]}, {*pid}, controller, phase);
    pane.type("q");
  }

  std::printf("| process | CPU idle | RSS idle | CPU at 50 reports/s | RSS at 50 reports/s |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::printf("| %s | %.2f %% | %.1f MiB | %.2f %% | %.1f MiB |\n", row.name.c_str(), row.cpu[0],
                row.rss[0], row.cpu[1], row.rss[1]);
  }
  return 0;
}

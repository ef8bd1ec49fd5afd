// Plays a scripted controller session for the no-hardware demo.
//
// Starts the program given after "--" on the caller's terminal with the
// virtual controller in front of hidapi, then feeds it 50 reports a second:
// both sticks sweeping, the arm switch going on and off every few seconds.
// Ends when the program ends and returns its exit status.
//
//   vq_demo_player [--unplug-every SECONDS] -- PROGRAM [ARGS...]
//
// --unplug-every pulls the virtual cable for the last kUnpluggedSeconds of
// every period and plugs it in again, so a person can watch what the program
// does when the controller goes away (the tests do the same through
// VirtualController directly).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/virtual_controller.h"

extern char** environ;

namespace {

std::atomic<bool> g_child_done{false};

constexpr double kUnpluggedSeconds = 3.0;

std::uint8_t axis(double phase) {
  return static_cast<std::uint8_t>(std::lround(128.0 + 127.0 * std::sin(phase)));
}

}  // namespace

int main(int argc, char** argv) {
  double unplug_every = 0.0;
  int split = 1;
  if (split + 1 < argc && std::strcmp(argv[split], "--unplug-every") == 0) {
    char* end = nullptr;
    unplug_every = std::strtod(argv[split + 1], &end);
    if (end == argv[split + 1] || *end != '\0' || !(unplug_every > kUnpluggedSeconds)) {
      std::fprintf(stderr, "--unplug-every wants a number of seconds above %.0f\n",
                   kUnpluggedSeconds);
      return 2;
    }
    split += 2;
  }
  if (split >= argc || std::strcmp(argv[split], "--") != 0 || split + 1 >= argc) {
    std::fprintf(stderr, "usage: %s [--unplug-every SECONDS] -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }

  vqtest::VirtualController controller;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& extra : controller.env()) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t child = -1;
  int rc = posix_spawnp(&child, argv[split + 1], nullptr, nullptr, argv + split + 1, envp.data());
  if (rc != 0) {
    std::fprintf(stderr, "could not start %s: %s\n", argv[split + 1], std::strerror(rc));
    return 2;
  }
  // The terminal's SIGINT reaches the whole foreground group; the program
  // restores the terminal itself, the player just outlives it.
  signal(SIGINT, SIG_IGN);

  int status = 0;
  std::thread waiter([&] {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_child_done = true;
  });

  if (controller.wait_opened(std::chrono::seconds(30))) {
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    bool plugged = true;
    while (!g_child_done) {
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (unplug_every > 0.0) {
        bool want_plugged = std::fmod(t, unplug_every) < unplug_every - kUnpluggedSeconds;
        if (want_plugged != plugged) {
          if (want_plugged) {
            controller.plug_in();
          } else {
            controller.unplug();
          }
          plugged = want_plugged;
        }
      }
      next += std::chrono::milliseconds(20);
      if (!plugged) {
        // Nothing is queued while the cable is out: the program must come back
        // to the controller's newest position, not a backlog.
        std::this_thread::sleep_until(next);
        continue;
      }
      // Arm switch (bit 0 of the switches byte) clear for 4 s, set for 2 s:
      // with the default inverted arm polarity a clear bit means armed.
      bool arm_bit = std::fmod(t, 6.0) >= 4.0;
      std::uint8_t switches = static_cast<std::uint8_t>(arm_bit ? 0x01 : 0x00);
      controller.send_report(vqtest::VirtualController::report(
          axis(t * 1.3), 0x80, axis(t * 0.7 + 1.0), axis(t * 0.2), 0x80, 0x80, switches));
      std::this_thread::sleep_until(next);
    }
  }
  waiter.join();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

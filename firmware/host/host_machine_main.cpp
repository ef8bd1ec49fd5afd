// velquarin_machine: the machine's firmware core on this computer's serial
// port or a pseudo-terminal. Runs until SIGINT or SIGTERM, then prints its
// summary line. SIGUSR1 makes it deaf (received bytes dropped, as if the wire
// to the board were cut) and, sent again, hearing again.
#include <csignal>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "host/host_machine.h"
#include "host/machine_options.h"
#include "host/machine_port.h"

namespace {

// Set in the signal handler and polled by the main loop. A handler may do very little, so it only
// stores to this volatile sig_atomic_t and main does the rest.
volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
  g_stop = 1;
}

// The handler only advances this and the loop only compares it with its own copy, so the loop
// never writes a variable that the handler changes.
volatile std::sig_atomic_t g_deaf_toggles = 0;

void on_deaf_signal(int) {
  g_deaf_toggles = g_deaf_toggles + 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto settings = vq::parse_machine_options(args);
  if (!settings) {
    vq::err_line("velquarin_machine: {}", settings.error().text());
    vq::console().write_err(vq::machine_usage());
    // Exit status 2 means bad options or settings; 1 means the port could not be opened or failed
    // later.
    return 2;
  }
  if (settings->help) {
    vq::console().write_out(vq::machine_usage());
    return 0;
  }
  auto port = vq::open_machine_port(*settings);
  if (!port) {
    vq::err_line("velquarin_machine: {}", port.error().text());
    return 1;
  }
  // The empty braces leave sa_flags at zero, without SA_RESTART, so a signal can cut a blocking
  // wait short.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction deaf_action {};
  deaf_action.sa_handler = on_deaf_signal;
  sigaction(SIGUSR1, &deaf_action, nullptr);
  // By default, writing to a pipe or socket whose reader has gone would end the process; ignored,
  // the write returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  vq::HostMachine host(*settings, **port, vq::steady_clock());
  // This comes before the first step, since a machine with invalid settings never goes live.
  if (const vqfw::SettingsError error = host.machine().settings_error();
      error != vqfw::SettingsError::None) {
    vq::err_line("velquarin_machine: invalid machine settings: {}",
                 vqfw::settings_error_text(error));
    return 2;
  }
  vq::out_line("machine: reading frames on {}; outputs safe until the first valid frame",
               (*port)->describe());
  int status = 0;
  std::sig_atomic_t deaf_toggles = 0;
  while (g_stop == 0) {
    if (g_deaf_toggles != deaf_toggles) {
      deaf_toggles = g_deaf_toggles;
      host.set_deaf(!host.deaf());
      vq::out_line("{}", host.deaf() ? "machine: deaf (SIGUSR1): received bytes are dropped, as if "
                                       "the wire were cut"
                                     : "machine: hearing again (SIGUSR1): received bytes are read");
    }
    // The 100 ms limit also bounds the wait in the port, so the loop gets back to the signal
    // variables regularly even when no bytes arrive.
    if (const vq::Status step = host.step(100); !step) {
      vq::err_line("velquarin_machine: {}", step.error().text());
      // Leaving by break still prints the summary below.
      status = 1;
      break;
    }
  }
  vq::out_line("{}", host.summary());
  return status;
}

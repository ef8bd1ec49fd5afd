// The dashboard on the Windows console, in its serial preview form, fed by a
// controller that sends no reports. The end-to-end tests run it under wine;
// it is wired like the program's own dashboard (worker, snapshot mailbox,
// command channel, held console, the console terminal) with the controller
// as the one stand-in, so the test does not depend on a HID device.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/bridge_config.h"
#include "app/modes/dashboard.h"
#include "base/channel.h"
#include "base/console.h"
#include "base/mailbox.h"
#include "tui/dashboard_ui.h"
#include "tui/held_console.h"
#include "tui/terminal.h"

namespace {

class SilentController : public vq::ReportSource {
 public:
  vq::Result<std::size_t> read(std::uint8_t* /*buffer*/, int timeout_ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return std::size_t{0};
  }
};

vq::Status run() {
  vq::BridgeConfig config;
  config.bridge = true;
  config.tui = true;

  auto snapshot_mailbox = vq::make_mailbox<vq::BridgeState>();
  auto command_channel = vq::make_channel<vq::DashboardCommand>();
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<vq::HeldConsole>(vq::console());
  vq::prepare_terminal_locale();

  vq::Result<vq::WorkerHandle> worker = vq::fail("worker not started");
  {
    vq::ScopedSignalShield shield;
    worker = vq::WorkerHandle::spawn(
        [config, snapshots = std::move(snapshot_mailbox.first),
         commands = std::move(command_channel.second),
         stop = std::shared_ptr<const std::atomic<bool>>(stop_requested), held]() mutable {
          vq::ScopedThreadConsole quiet(held.get());
          vq::DashboardWorkerIo io = vq::system_dashboard_worker_io();
          io.open_controller = []() -> vq::Result<std::unique_ptr<vq::ReportSource>> {
            return std::unique_ptr<vq::ReportSource>(std::make_unique<SilentController>());
          };
          return vq::run_dashboard_worker(vq::sender_settings(config), false, nullptr,
                                          std::move(snapshots), std::move(commands),
                                          std::move(stop), io);
        });
  }
  if (!worker) return vq::fail(worker.error());
  vq::Status result =
      vq::run_dashboard_ui(std::move(snapshot_mailbox.second), std::move(command_channel.first),
                           stop_requested, std::move(*worker));
  held->release();
  return result;
}

}  // namespace

int main() {
  vq::Status result = run();
  if (!result) {
    vq::err_line("dashboard failed: {}", result.error().text());
    return 1;
  }
  vq::out_line("dashboard closed");
  return 0;
}

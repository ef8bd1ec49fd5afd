// The dashboard on the Windows console, in its serial preview form, fed by a
// controller that sends no reports. The end-to-end tests run it under wine,
// whose cfgmgr32 lacks a function hidapi's Windows backend needs at start, so
// the program itself cannot open a controller there. Everything else is the
// program's own: worker, bridge loop, key handling and the console terminal.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/console.h"
#include "app/bridge_config.h"
#include "tui/channel.h"
#include "tui/dashboard_runtime.h"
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
  vq::DashboardWorkerIo io = vq::system_dashboard_worker_io();
  io.open_controller = []() -> vq::Result<std::unique_ptr<vq::ReportSource>> {
    return std::unique_ptr<vq::ReportSource>(std::make_unique<SilentController>());
  };

  auto snapshot_channel = vq::make_channel<vq::BridgeState>();
  auto command_channel = vq::make_channel<vq::DashboardCommand>();
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  vq::prepare_terminal_locale();
  auto worker = vq::WorkerHandle::spawn(
      [config, io, snapshots = std::move(snapshot_channel.first),
       commands = std::move(command_channel.second),
       stop = std::shared_ptr<const std::atomic<bool>>(stop_requested)]() mutable {
        return vq::run_dashboard_worker(config, false, nullptr, std::move(snapshots),
                                        std::move(commands), std::move(stop), io);
      });
  if (!worker) return vq::fail(worker.error());
  return vq::run_dashboard_ui(std::move(snapshot_channel.second), std::move(command_channel.first),
                              stop_requested, std::move(*worker));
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

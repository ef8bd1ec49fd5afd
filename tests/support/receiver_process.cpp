#include "support/receiver_process.h"

#include <fmt/format.h>

#include <utility>

namespace vqtest {

ReceiverProcess::ReceiverProcess(const ReceiverLaunch& launch)
    : port_(launch.port != 0 ? launch.port : free_tcp_port()) {
  ProcessOptions options;
  options.argv = launch.command.empty() ? std::vector<std::string>{probe_binary()} : launch.command;
  for (std::string arg : {std::string("--wan-recv"), fmt::format("127.0.0.1:{}", port_),
                          std::string("--serial-port"), launch.serial_port}) {
    options.argv.push_back(std::move(arg));
  }
  options.argv.insert(options.argv.end(), launch.extra.begin(), launch.extra.end());
  options.env_extra = launch.env_extra;
  options.cwd = launch.cwd;
  process_ = Process::start(options);
}

ReceiverProcess::ReceiverProcess(const std::string& serial_port, std::vector<std::string> extra)
    : ReceiverProcess(ReceiverLaunch{.serial_port = serial_port, .extra = std::move(extra)}) {}

bool ReceiverProcess::ready(milliseconds timeout) {
  return process_->wait_for_stdout("Waiting for TCP connections...", timeout);
}

std::string ReceiverProcess::url() const {
  return fmt::format("ws://127.0.0.1:{}/", port_);
}

}  // namespace vqtest

// The program's receiver (--wan-recv) on a loopback port, as the end-to-end
// tests start it. Owned by the test's thread; the Process inside stops (and
// is reaped) when the ReceiverProcess goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace vqtest {

struct ReceiverLaunch {
  std::string serial_port = {};
  std::vector<std::string> extra = {};  // further options, after the serial port
  // What runs the receiver; empty: the program built here. The Windows test
  // puts wine and the .exe here.
  std::vector<std::string> command = {};
  std::vector<std::string> env_extra = {};
  std::string cwd = {};
  int port = 0;  // 0: a free one
};

class ReceiverProcess {
 public:
  explicit ReceiverProcess(const ReceiverLaunch& launch);
  explicit ReceiverProcess(const std::string& serial_port, std::vector<std::string> extra = {});

  // Waits for the line the receiver prints once it accepts connections.
  bool ready(milliseconds timeout);

  int port() const { return port_; }
  std::string url() const;
  Process& process() { return *process_; }
  Process* operator->() { return process_.get(); }
  std::string out() const { return process_->stdout_text(); }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace vqtest

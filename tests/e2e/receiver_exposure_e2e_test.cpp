// The receiver as a stranger on the network meets it, from the attacker's
// side: an open receiver that listens beyond loopback says that anyone who
// reaches it can drive the machine, at start and as each session starts; a
// keyed one refuses the stranger. Half-open keyed handshakes from many
// addresses neither use up the receiver's descriptors nor print a line per
// connection, and a key holder still gets in.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/serial_capture.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

std::string hex(const vq::EncodedFrame& frame) {
  std::string text;
  for (unsigned char byte : frame) text += fmt::format("{:02x}", byte);
  return text;
}

std::unique_ptr<Process> start_python(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {system_python()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stdin = true;
  options.merge_stderr = true;
  return Process::start(options);
}

std::string peer(const std::string& name) {
  return source_dir() + "/tests/peers/" + name;
}

std::string make_key(const TempDir& dir) {
  const std::string path = dir.file("link.key");
  ProcessOptions options;
  options.argv = {probe_binary(), "--gen-link-key", path};
  const RunResult result = run_to_end(options, kWait);
  EXPECT_EQ(result.status, 0) << result.err;
  return path;
}

// "Max open files  4096  4096  files" of /proc/PID/limits: the soft figure.
std::string soft_descriptor_limit(int pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "?";
}

std::size_t open_descriptors(int pid) {
  std::size_t count = 0;
  DIR* dir = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// A receiver inside a network namespace of its own, bound to 0.0.0.0 there as
// the service binds it; the stranger reaches it over the namespace's veth
// pair. Null (and the reason in *why_not) where namespaces cannot be made.
struct NamespacedReceiver {
  std::unique_ptr<VethNamespace> ns;
  std::unique_ptr<Process> process;
  int port = 0;

  std::string url() const { return fmt::format("ws://{}:{}/", ns->peer_address(), port); }
};

bool start_in_namespace(NamespacedReceiver& receiver, const std::string& serial_port,
                        const std::vector<std::string>& extra, std::string* why_not) {
  receiver.ns = VethNamespace::create(why_not);
  if (!receiver.ns) return false;
  receiver.port = free_tcp_port();
  ProcessOptions options;
  options.argv = receiver.ns->exec_prefix();
  for (std::string arg :
       {probe_binary(), std::string("--wan-recv"), fmt::format("0.0.0.0:{}", receiver.port),
        std::string("--serial-port"), serial_port}) {
    options.argv.push_back(std::move(arg));
  }
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  receiver.process = Process::start(options);
  if (!receiver.process->wait_for_stdout("Waiting for TCP connections...", 20s)) {
    *why_not =
        "cannot run a program inside the network namespace: " + receiver.process->stdout_text() +
        receiver.process->stderr_text();
    return false;
  }
  return true;
}

// The stranger test: from outside, with no key, an armed frame with servo and
// motor at 1000. The open receiver forwards it, as the open link is
// specified, but says on its console, at start and as the session starts,
// that anyone who reaches it can drive the machine. A keyed receiver refuses
// the same stranger, and an open one bound to loopback says nothing.
TEST(ReceiverExposureE2e, AnOpenReceiverBeyondLoopbackWarnsAndAKeyedOneRefusesTheStranger) {
  const vq::EncodedFrame armed =
      vq::encode_frame(vq::make_command_frame(7, true, false, false, 1000, 1000));
  std::string why_not;

  SerialCapture open_port;
  NamespacedReceiver open;
  if (!start_in_namespace(open, open_port.port(), {}, &why_not)) GTEST_SKIP() << why_not;
  const std::string warning = fmt::format(
      "warning: no link key: anyone who can reach 0.0.0.0:{} can drive the machine (see "
      "--link-key)\n",
      open.port);
  EXPECT_NE(open.process->stdout_text().find(
                fmt::format("Listener bound on 0.0.0.0:{}\n{}", open.port, warning)),
            std::string::npos)
      << open.process->stdout_text();
  auto stranger = start_python({peer("ws_client.py"), open.url()});
  ASSERT_TRUE(stranger->wait_for_stdout("open", kWait)) << stranger->stdout_text();
  stranger->write_stdin("binary " + hex(armed) + "\n");
  const bool forwarded = open.process->wait_for_stdout(
      "forwarded frame seq=7 armed=true bucket_power=false actuator_extend=false servo=1000 "
      "motor=1000\n",
      kWait);
  EXPECT_TRUE(forwarded) << open.process->stdout_text();
  EXPECT_TRUE(open_port.wait_size(vq::kFrameSize, kWait));
  const std::string out = open.process->stdout_text();
  // The session's lines start with the warning.
  EXPECT_NE(out.find(warning +
                     "WebSocket server handshake completed.\n"
                     "WebSocket session established from " +
                     open.ns->host_address() + ":"),
            std::string::npos)
      << out;
  const std::size_t warnings = count_of(out, warning);
  EXPECT_EQ(warnings, 2u) << out;

  // The same stranger against a keyed receiver on the same kind of bind.
  TempDir dir;
  const std::string key = make_key(dir);
  SerialCapture keyed_port;
  NamespacedReceiver keyed;
  if (!start_in_namespace(keyed, keyed_port.port(), {"--link-key", key}, &why_not)) {
    GTEST_SKIP() << why_not;
  }
  auto refused = start_python({peer("ws_client.py"), keyed.url()});
  const bool told_401 = refused->wait_for_stdout("rejected 401", kWait);
  EXPECT_TRUE(told_401) << refused->stdout_text() << keyed.process->stdout_text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keyed_port.bytes().size(), 0u);
  EXPECT_EQ(keyed.process->stdout_text().find("warning: no link key"), std::string::npos);

  // Open, but on loopback only: nobody else can reach it, nothing to say.
  SerialCapture local_port;
  ReceiverProcess local(local_port.port());
  ASSERT_TRUE(local.ready(kWait)) << local.out();
  EXPECT_EQ(local.out().find("warning: no link key"), std::string::npos) << local.out();

  std::printf(
      "[figures] stranger: open_0.0.0.0 warning_lines=%zu (start 1, session 1) "
      "stranger_frame_forwarded=%s keyed_receiver_refused_stranger=%s "
      "keyed_bytes_on_serial=%zu\n",
      warnings, forwarded ? "yes" : "no", told_401 ? "yes (401)" : "no", keyed_port.bytes().size());
}

// Half-open keyed handshakes from 200 addresses x 8 (127.0.1.x), each opened
// again as soon as the receiver closes it, against a receiver started with a
// soft descriptor limit of 1024 under a higher hard one: the receiver raises
// its limit, keeps its waiting room below it, prints no line per failed
// accept, and a key holder gets in throughout.
TEST(ReceiverExposureE2e, HalfOpenKeyedHandshakesFromManyAddressesLeaveRoomForTheKeyHolder) {
  TempDir dir;
  const std::string key = make_key(dir);
  PtyPort pty;
  ReceiverLaunch launch;
  launch.serial_port = pty.slave_path();
  launch.command = {"prlimit", "--nofile=1024:4096", "--", probe_binary()};
  launch.extra = {"--link-key", key, "--quiet"};
  ReceiverProcess receiver(launch);
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  const int pid = receiver->pid();
  // Raised from 1024 to the hard limit at start.
  EXPECT_EQ(soft_descriptor_limit(pid), "4096");

  auto flood = start_python(
      {peer("link_attacker.py"), "halfopen", std::to_string(receiver.port()), "200", "8", "12"});
  ASSERT_TRUE(flood->wait_for_stdout("holding ", 30s)) << flood->stdout_text();
  std::size_t peak = 0;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, open_descriptors(pid));
    std::this_thread::sleep_for(100ms);
  }
  auto holder = start_python(
      {peer("link_attacker.py"), "holder", std::to_string(receiver.port()), key, "0", "5"});
  while (!holder->wait_for_stdout("got ", 100ms)) {
    peak = std::max(peak, open_descriptors(pid));
    if (!holder->running()) break;
  }
  const std::string said = holder->stdout_text();
  ASSERT_NE(said.find("got "), std::string::npos) << said;
  const int good = std::stoi(said.substr(said.find("got ") + 4));
  ASSERT_TRUE(flood->wait_for_stdout("opened ", 30s)) << flood->stdout_text();
  std::string flood_said = flood->stdout_text();
  flood_said = flood_said.substr(flood_said.find("opened "));
  flood_said = flood_said.substr(0, flood_said.find('\n'));
  const std::string out = receiver.out();
  const std::size_t per_accept_lines = count_of(out, "accept failed:");
  const std::size_t count_lines = count_of(out, " accepts failed (");
  std::printf(
      "[figures] half-open flood: 200 addresses x 8, soft limit 1024 (hard 4096, raised to %s): "
      "%s; "
      "receiver descriptors peak=%zu per_accept_lines=%zu count_lines_with_failed_accepts=%zu "
      "output_lines=%zu key_holder=%d of 5 receiver_up=%s\n",
      soft_descriptor_limit(pid).c_str(), flood_said.c_str(), peak, per_accept_lines, count_lines,
      count_of(out, "\n"), good, receiver->running() ? "yes" : "no");
  EXPECT_EQ(per_accept_lines, 0u) << out;
  EXPECT_EQ(count_lines, 0u) << out;
  // The waiting room (256) and the receiver's own few stay below 1024.
  EXPECT_LT(peak, 1024u);
  EXPECT_GE(good, 4) << said << out;
  EXPECT_TRUE(receiver->running());
}

}  // namespace
}  // namespace vqtest

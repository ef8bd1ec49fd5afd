// The machine's telemetry at the operator's end: the console sender against
// the real receiver with --telemetry and the host board (velquarin_machine)
// on a pseudo-terminal. The sender prints the machine's line with its round
// trip; against a receiver without --telemetry, or an older one (a
// python3-websockets peer that never answers the request), it says once that
// none comes while frames flow; telemetry forged or replayed by a relay on
// the path of a keyed link is never shown; and over the emulated Internet path
// the round trip it prints matches the path's, and a trip at the machine shows
// within 400 ms of the receiver's console.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/moving_stick.h"
#include "support/param_names.h"
#include "support/path_emulator.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 15s;
constexpr std::uint8_t kDisarmed = 0x01;  // the arm switch, inverted by default
constexpr char kNoTelemetry[] = "machine: no telemetry (start the receiver with --telemetry)";
constexpr char kTripLine[] = "machine: failsafe TRIPPED (";
// The machine's line once a second while telemetry comes, with the round trip.
const std::regex kMachineLine(
    "machine: armed=[01] failsafe=[01] latch=[01] refused=[01] trips=([0-9]+) supply=7\\.40V "
    "rejected=[0-9]+ telemetry [0-9]+ ms old, round trip ([0-9]+) ms");

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Genuine telemetry as the sender shows it (the round trip is there only
// while a sample of the last 10 s has one: the stick must have moved).
std::size_t genuine_lines(const std::string& out) {
  static const std::regex genuine(
      "machine: armed=0 failsafe=0 latch=[01] refused=0 trips=0 "
      "supply=7\\.40V rejected=0 telemetry [0-9]+ ms old");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(out.begin(), out.end(), genuine), std::sregex_iterator()));
}

std::vector<int> round_trips_said(const std::string& out) {
  std::vector<int> said;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kMachineLine);
       it != std::sregex_iterator(); ++it) {
    said.push_back(std::stoi((*it)[2].str()));
  }
  return said;
}

std::string make_key(const TempDir& dir) {
  const std::string path = dir.file("link.key");
  ProcessOptions options;
  options.argv = {probe_binary(), "--gen-link-key", path};
  EXPECT_EQ(run_to_end(options, kWait).status, 0);
  return path;
}

std::unique_ptr<Process> start_machine(const TempDir& dir, const std::string& link,
                                       std::vector<std::string> prefix = {}) {
  ProcessOptions options;
  options.argv = std::move(prefix);
  for (const std::string& arg : {machine_binary(), std::string("--pty-link"), link,
                                 std::string("--supply-mv"), std::string("7400")}) {
    options.argv.push_back(arg);
  }
  options.cwd = dir.path();
  auto machine = Process::start(options);
  EXPECT_TRUE(machine->wait_for_stdout("outputs safe until the first valid frame", kWait))
      << machine->stdout_text() << machine->stderr_text();
  return machine;
}

std::unique_ptr<Process> start_sender(const VirtualController& controller, const TempDir& dir,
                                      const std::string& url,
                                      const std::optional<std::string>& key) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-send", url, "--max-reports", "0"};
  if (key) {
    options.argv.push_back("--link-key");
    options.argv.push_back(*key);
  }
  options.env_extra = controller.env();
  options.cwd = dir.path();
  options.merge_stderr = true;
  return Process::start(options);
}

std::string peer(const std::string& name) {
  return source_dir() + "/tests/peers/" + name;
}

std::unique_ptr<Process> start_python(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {system_python()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.merge_stderr = true;
  return Process::start(options);
}

// --- (a) The console sender shows the machine -----------------------------

struct LinkCase {
  const char* name;
  bool keyed;
};

class SenderMachineLineE2e : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SenderMachineLineE2e, ShowsArmedTripsVoltageAndTheRoundTrip) {
  const LinkCase& c = GetParam();
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  std::optional<std::string> key;
  std::vector<std::string> extra = {"--telemetry", "--quiet"};
  if (c.keyed) {
    key = make_key(dir);
    extra.push_back("--link-key");
    extra.push_back(*key);
  }
  ReceiverProcess receiver(ReceiverLaunch{.serial_port = link, .extra = extra});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();

  VirtualController controller;
  auto sender = start_sender(controller, dir, receiver.url(), key);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(eventually([&] { return !round_trips_said(sender->stdout_text()).empty(); }, kWait))
      << sender->stdout_text() << receiver.out();
  const std::string out = sender->stdout_text();
  EXPECT_NE(out.find("machine: telemetry received: "), std::string::npos) << out;
  EXPECT_NE(out.find(", command at most "), std::string::npos) << out;
  EXPECT_EQ(out.find(kNoTelemetry), std::string::npos) << out;
  // On loopback the round trip is the machine's telemetry period at most,
  // with room for a loaded machine.
  for (int ms : round_trips_said(out)) EXPECT_LT(ms, 1000) << out;
}

INSTANTIATE_TEST_SUITE_P(Links, SenderMachineLineE2e,
                         ::testing::Values(LinkCase{"open", false}, LinkCase{"keyed", true}),
                         param_names<LinkCase>(&LinkCase::name));

// --- (b), (c) No telemetry from the far end: said once, frames flow -------

TEST(SenderNoTelemetryE2e, AReceiverWithoutTelemetrySaysSoOnceAndFramesFlow) {
  TempDir dir;
  PtyPort port;
  ReceiverProcess receiver(port.slave_path());
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  VirtualController controller;
  auto sender = start_sender(controller, dir, receiver.url(), std::nullopt);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  // A frame, then keepalives for more than the machine line's period.
  ASSERT_EQ(port.read_bytes(16, kWait).size(), 16u) << sender->stdout_text();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(port.read_available(200ms).size(), 16u * 10) << sender->stdout_text();
  const std::string out = sender->stdout_text();
  EXPECT_EQ(count_of(out, kNoTelemetry), 1u) << out;
  EXPECT_EQ(out.find("machine: armed="), std::string::npos) << out;
}

// An older receiver: it neither answers the request nor sends telemetry.
TEST(SenderNoTelemetryE2e, AnOlderReceiverGetsFramesAndTheSenderSaysNoTelemetryOnce) {
  TempDir dir;
  auto server = start_python({peer("ws_server.py")});
  ASSERT_TRUE(server->wait_for_stdout("listening ", kWait)) << server->stdout_text();
  const std::string text = server->stdout_text();
  const std::string port = text.substr(text.find("listening ") + 10);
  VirtualController controller;
  auto sender = start_sender(
      controller, dir, "ws://127.0.0.1:" + port.substr(0, port.find('\n')) + "/", std::nullopt);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(server->wait_for_stdout_count("binary 16 ", 20, kWait))
      << server->stdout_text() << sender->stdout_text();
  std::this_thread::sleep_for(1200ms);
  const std::string out = sender->stdout_text();
  EXPECT_EQ(count_of(out, kNoTelemetry), 1u) << out;
  EXPECT_EQ(out.find("machine: armed="), std::string::npos) << out;
  EXPECT_TRUE(sender->running()) << out;
}

// --- (d) A relay without the key cannot make the machine look calm --------

TEST(SenderTelemetrySecurityE2e, ForgedAndReplayedTelemetryIsNeverShown) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  const std::string key = make_key(dir);
  ReceiverProcess receiver(
      ReceiverLaunch{.serial_port = link, .extra = {"--telemetry", "--quiet", "--link-key", key}});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  const int relay_port = free_tcp_port();
  auto relay = start_python({peer("datagram_relay.py"), std::to_string(relay_port),
                             std::to_string(receiver.port()), "telemetry"});
  ASSERT_TRUE(relay->wait_for_stdout("listening", kWait)) << relay->stdout_text();

  VirtualController controller;
  auto sender = start_sender(controller, dir, fmt::format("ws://127.0.0.1:{}/", relay_port), key);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  // Forgeries from the first telemetry datagrams on, replays after 2 s.
  ASSERT_TRUE(relay->wait_for_stdout("replayed telemetry 3", kWait))
      << relay->stdout_text() << sender->stdout_text();
  const std::size_t lines_then = genuine_lines(sender->stdout_text());
  // Genuine telemetry is still shown, a line a second.
  ASSERT_TRUE(
      eventually([&] { return genuine_lines(sender->stdout_text()) >= lines_then + 2; }, kWait))
      << sender->stdout_text();
  const std::string out = sender->stdout_text();
  EXPECT_EQ(out.find("4.32V"), std::string::npos) << out;
  // A replay taken would have turned the machine's uptime back.
  EXPECT_EQ(out.find("machine: restarted"), std::string::npos) << out;
  EXPECT_EQ(out.find("telemetry LOST"), std::string::npos) << out;
}

// --- (e) Over the emulated Internet path ----------------------------------

class SenderTelemetryPathE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    path_ = PathEmulator::create(&why_not, 30);
    if (!path_) GTEST_SKIP() << "no emulated Internet path here: " << why_not;
  }
  void TearDown() override {
    stick_.reset();
    if (sender_) sender_->kill_now();
    if (receiver_) receiver_->kill_now();
    if (machine_) machine_->kill_now();
  }
  std::string said() const {
    return "receiver:\n" + (receiver_ ? receiver_->stdout_text() : "") + "\nsender:\n" +
           (sender_ ? sender_->stdout_text() : "") + "\nmachine:\n" +
           (machine_ ? machine_->stdout_text() : "");
  }

  std::unique_ptr<PathEmulator> path_;
  TempDir dir_;
  VirtualController controller_;
  Positions positions_;
  std::unique_ptr<Process> machine_;
  std::unique_ptr<Process> receiver_;
  std::unique_ptr<Process> sender_;
  std::unique_ptr<Stick> stick_;
};

// 100 ms round trip, 1 % loss each way, keyed (frames on datagrams): the
// round trip the sender prints is the path's plus at most the machine's
// telemetry period; a trip at the machine (the board made deaf) shows on
// the sender within 400 ms of the receiver's console.
TEST_F(SenderTelemetryPathE2e, RoundTripMatchesThePathAndATripShowsWithin400Ms) {
  constexpr int kPathRoundTripMs = 100;
  constexpr int kTelemetryPeriodMs = 100;
  DirectionSettings settings;
  settings.delay = std::chrono::milliseconds(kPathRoundTripMs / 2);
  settings.loss = 0.01;
  path_->set_both(settings);
  const std::string key = make_key(dir_);
  const std::string link = dir_.file("esp32");
  machine_ = start_machine(dir_, link);
  const std::string address = path_->far_address() + ":47322";
  ProcessOptions receiver;
  receiver.argv = path_->exec_prefix(PathSide::kFar);
  for (const std::string& arg :
       {probe_binary(), std::string("--wan-recv"), address, std::string("--serial-port"), link,
        std::string("--link-key"), key, std::string("--telemetry"), std::string("--quiet")}) {
    receiver.argv.push_back(arg);
  }
  receiver.cwd = dir_.path();
  receiver.merge_stderr = true;
  receiver_ = Process::start(receiver);
  ASSERT_TRUE(receiver_->wait_for_stdout("Listener bound on", kWait)) << said();

  controller_.send_report(positions_.report(0));
  ProcessOptions sender;
  sender.argv = path_->exec_prefix(PathSide::kNear);
  for (const std::string& arg :
       {probe_binary(), std::string("--wan-send"), "ws://" + address + "/",
        std::string("--max-reports"), std::string("0"), std::string("--link-key"), key}) {
    sender.argv.push_back(arg);
  }
  sender.env_extra = controller_.env();
  sender.cwd = dir_.path();
  sender.merge_stderr = true;
  sender_ = Process::start(sender);
  ASSERT_TRUE(controller_.wait_opened(kWait)) << said();
  // The stick moves every 40 ms: every telemetry names a newer seq.
  stick_ = std::make_unique<Stick>(positions_,
                                   [this](std::size_t, const std::vector<std::uint8_t>& report) {
                                     controller_.send_report(report);
                                   });
  stick_->start(Clock::now(), 40ms);
  ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
  const std::size_t before = round_trips_said(sender_->stdout_text()).size();
  ASSERT_TRUE(eventually(
      [&] { return round_trips_said(sender_->stdout_text()).size() >= before + 7; }, 30s))
      << said();
  std::vector<int> trips = round_trips_said(sender_->stdout_text());
  trips.erase(trips.begin(), trips.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(trips.begin(), trips.end());
  const int median = trips[trips.size() / 2];
  std::printf(
      "[figures] command -> machine -> operator round trip on a %d ms path: median %d ms, "
      "least %d, most %d\n",
      kPathRoundTripMs, median, trips.front(), trips.back());
  EXPECT_GE(median, kPathRoundTripMs - 10) << said();
  EXPECT_LE(median, kPathRoundTripMs + kTelemetryPeriodMs + 10) << said();

  // The board turns deaf (as if the wire from the receiver were cut): its
  // failsafe trips while everything upstream runs on.
  const std::size_t receiver_trips = count_of(receiver_->stdout_text(), kTripLine);
  const std::size_t sender_trips = count_of(sender_->stdout_text(), kTripLine);
  machine_->send_signal(SIGUSR1);
  std::optional<Clock::time_point> at_receiver;
  std::optional<Clock::time_point> at_sender;
  eventually(
      [&] {
        const auto now = Clock::now();
        if (!at_receiver && count_of(receiver_->stdout_text(), kTripLine) > receiver_trips) {
          at_receiver = now;
        }
        if (!at_sender && count_of(sender_->stdout_text(), kTripLine) > sender_trips) {
          at_sender = now;
        }
        return at_receiver && at_sender;
      },
      kWait, 2ms);
  ASSERT_TRUE(at_receiver && at_sender) << said();
  const auto later =
      std::chrono::duration_cast<std::chrono::milliseconds>(*at_sender - *at_receiver);
  std::printf("[figures] trip on the sender's console %lld ms after the receiver's\n",
              static_cast<long long>(later.count()));
  EXPECT_LE(later, 400ms) << said();
}

}  // namespace
}  // namespace vqtest

// The authenticated link end to end: two copies of the program holding key
// files made by --gen-link-key, and an independent keyed sender
// (tests/peers/keyed_client.py, python3-websockets with the standard
// library's hmac) that sends what a forger, a replayer or a stalled link
// would. Pseudo-terminals stand in for the ESP32's port.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protocol/freshness_tokens.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

std::string hex(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// Runs --gen-link-key; returns the key id it printed.
std::string generate_key(const std::string& path) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--gen-link-key", path};
  const RunResult result = run_to_end(options, kWait);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string prefix = "link key written to " + path + " (key ";
  EXPECT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
  return result.out.substr(prefix.size(), 8);
}

std::unique_ptr<Process> start_sender(const VirtualController& controller, const TempDir& dir,
                                      const std::string& url, std::vector<std::string> extra) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-send", url, "--max-reports", "0"};
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  options.env_extra = controller.env();
  options.cwd = dir.path();
  return Process::start(options);
}

std::unique_ptr<Process> start_keyed_peer(const std::string& url, const std::string& key,
                                          const std::string& scenario) {
  ProcessOptions options;
  options.argv = {system_python(), source_dir() + "/tests/peers/keyed_client.py", url, key,
                  scenario};
  options.pipe_stdin = true;
  options.merge_stderr = true;
  return Process::start(options);
}

class LinkAuthE2e : public testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.file("link.key");
    other_key_ = dir_.file("other.key");
    key_id_ = generate_key(key_);
    generate_key(other_key_);
  }

  TempDir dir_;
  std::string key_;
  std::string other_key_;
  std::string key_id_;
};

TEST_F(LinkAuthE2e, GeneratedKeyFileIsPrivateAndNeverReplaced) {
  struct stat info {};
  ASSERT_EQ(stat(key_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ProcessOptions again;
  again.argv = {probe_binary(), "--gen-link-key", key_};
  const RunResult result = run_to_end(again, kWait);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("bridge failed: "), std::string::npos) << result.err;
  ASSERT_EQ(chmod(key_.c_str(), 0644), 0);
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key_});
  ASSERT_TRUE(receiver.process().wait_exit(kWait).has_value());
  EXPECT_EQ(receiver.out().find("Listening"), std::string::npos) << receiver.out();
}

TEST_F(LinkAuthE2e, KeyedSenderToKeyedReceiverForwardsByteExactWithKeepalives) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key_});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  TempDir run_dir;
  VirtualController controller;
  auto sender = start_sender(controller, run_dir, receiver.url(), {"--link-key", key_});
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  const std::string line = fmt::format("link: authenticated (key {})", key_id_);
  ASSERT_TRUE(receiver.process().wait_for_stdout(line, kWait)) << receiver.out();
  ASSERT_TRUE(sender->wait_for_stdout(line, kWait)) << sender->stdout_text();

  controller.send_report(VirtualController::report(0x85, 0x80, 0x00));
  ASSERT_TRUE(receiver.process().wait_for_stdout_count("forwarded frame seq=0 ", 3, kWait))
      << receiver.out();
  controller.send_report(VirtualController::report(0x40, 0x80, 0x10, 0x80, 0x80, 0x80, 0x01));
  ASSERT_TRUE(receiver.process().wait_for_stdout_count("forwarded frame seq=1 ", 3, kWait))
      << receiver.out();
  const std::size_t forwarded = count_of(receiver.out(), "forwarded frame");
  const std::string serial = pty.read_bytes(forwarded * 16, 5s);
  ASSERT_EQ(serial.size(), forwarded * 16);
  // The port gets the plain frames the sender printed, nothing of the signature.
  const std::string out = sender->stdout_text();
  for (std::size_t at = 0; at < serial.size(); at += 16) {
    const std::string frame = hex(serial.substr(at, 16));
    std::string spaced;
    for (std::size_t i = 0; i < frame.size(); i += 2) {
      spaced += (i ? " " : "") + frame.substr(i, 2);
    }
    EXPECT_NE(out.find("  frame: " + spaced), std::string::npos) << frame;
  }
  EXPECT_EQ(count_of(receiver.out(), "dropping"), 0u) << receiver.out();
  // The key itself appears nowhere.
  const std::string secret = [&] {
    ProcessOptions cat;
    cat.argv = {"/bin/cat", key_};
    return run_to_end(cat, kWait).out.substr(0, 64);
  }();
  EXPECT_EQ(receiver.out().find(secret), std::string::npos);
  EXPECT_EQ(out.find(secret), std::string::npos);
}

struct MismatchCase {
  const char* name;
  bool receiver_keyed;
  bool sender_keyed;
  bool sender_other_key;
  const char* sender_says;
  const char* receiver_says;  // "" when the receiver says nothing in particular
};

class LinkMismatchE2e : public LinkAuthE2e, public testing::WithParamInterface<MismatchCase> {};

TEST_P(LinkMismatchE2e, NoFrameReachesThePortAndBothSidesSayWhy) {
  const MismatchCase& test = GetParam();
  PtyPort pty;
  std::vector<std::string> receiver_args;
  if (test.receiver_keyed) receiver_args = {"--link-key", key_};
  ReceiverProcess receiver(pty.slave_path(), receiver_args);
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  TempDir run_dir;
  VirtualController controller;
  std::vector<std::string> sender_args;
  if (test.sender_keyed) sender_args = {"--link-key", test.sender_other_key ? other_key_ : key_};
  auto sender = start_sender(controller, run_dir, receiver.url(), sender_args);
  ASSERT_TRUE(sender->wait_for_stdout(test.sender_says, kWait)) << sender->stdout_text();
  // Refused connections are retried like any other connect error.
  ASSERT_TRUE(sender->wait_for_stdout("retrying in 1000 ms (attempt #2)", kWait))
      << sender->stdout_text();
  if (*test.receiver_says) {
    EXPECT_NE(receiver.out().find(test.receiver_says), std::string::npos) << receiver.out();
  }
  controller.send_report(VirtualController::report(0x85, 0x80, 0x00));
  EXPECT_EQ(pty.read_available(500ms), "");
  EXPECT_EQ(count_of(receiver.out(), "forwarded frame"), 0u) << receiver.out();
}

INSTANTIATE_TEST_SUITE_P(
    , LinkMismatchE2e,
    testing::Values(
        MismatchCase{"WrongKeyAtTheSender", true, true, true, "receiver refused the link key proof",
                     "the sender did not prove the link key (BadTag)"},
        MismatchCase{"UnkeyedSenderToKeyedReceiver", true, false, false,
                     "receiver refused the connection: receiver requires a link key",
                     "the sender holds no link key (401 Unauthorized)"},
        MismatchCase{"KeyedSenderToOpenReceiver", false, true, false,
                     "receiver has no link key: it did not accept the authenticated link", ""}),
    [](const testing::TestParamInfo<MismatchCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A keyed peer's scenario against a keyed receiver; the receiver's output
// when the peer is done.
class KeyedPeerE2e : public LinkAuthE2e {
 protected:
  std::string run_scenario(const std::string& scenario, PtyPort& pty,
                           std::vector<std::string> extra = {},
                           std::chrono::milliseconds bound = 30s) {
    // The peer signs each frame with the newest token it holds; on a loaded
    // test machine it can be held back past the default age bound, which
    // would drop frames a scenario expects forwarded. Tests of the bound set
    // their own.
    if (std::find(extra.begin(), extra.end(), "--max-round-trip") == extra.end()) {
      extra.push_back("--max-round-trip");
      extra.push_back(std::to_string(vq::kLargestMaxRoundTrip.count()));
    }
    extra.insert(extra.begin(), {"--link-key", key_});
    ReceiverProcess receiver(pty.slave_path(), extra);
    EXPECT_TRUE(receiver.ready(kWait)) << receiver.out();
    auto peer = start_keyed_peer(receiver.url(), key_, scenario);
    EXPECT_TRUE(peer->wait_for_stdout("done", bound)) << peer->stdout_text();
    peer_out_ = peer->stdout_text();
    EXPECT_EQ(peer_out_.find("error"), std::string::npos) << peer_out_;
    receiver.process().wait_for_stdout("Waiting for TCP connections...\n", 2s);
    return receiver.out();
  }

  std::string peer_out_;
};

// Only someone without the session key sends a bad tag, so the flipped
// message is dropped and ends its session (close 1008); only the valid first
// message of each session reaches the port.
TEST_F(KeyedPeerE2e, EveryFlippedBitOfASignedMessageIsDroppedAndEndsTheSession) {
  PtyPort pty;
  const std::string out = run_scenario("bitflips", pty, {}, 160s);
  EXPECT_EQ(count_of(out, "dropping signed message: bad tag"), 448u) << out;
  EXPECT_EQ(count_of(out, "signed message with a bad tag; ending session"), 448u) << out;
  EXPECT_EQ(count_of(out, "forwarded frame seq=1 "), 448u) << out;
  EXPECT_EQ(count_of(out, "forwarded frame seq=2 "), 0u) << out;
  EXPECT_NE(peer_out_.find("closed 1008 x448"), std::string::npos) << peer_out_;
  EXPECT_EQ(pty.read_bytes(448 * 16, 5s).size(), 448u * 16);
}

TEST_F(KeyedPeerE2e, ReplayedMessagesInTheSameAndALaterSessionAreDropped) {
  PtyPort pty;
  const std::string out = run_scenario("replay", pty);
  EXPECT_EQ(count_of(out, "dropping signed message: counter not rising"), 1u) << out;
  EXPECT_EQ(count_of(out, "dropping signed message: bad tag"), 1u) << out;
  // Under another session key the old message's tag is wrong: the session ends.
  EXPECT_EQ(count_of(out, "signed message with a bad tag; ending session"), 1u) << out;
  EXPECT_NE(out.find("forwarded frame seq=1 "), std::string::npos) << out;
  EXPECT_NE(out.find("forwarded frame seq=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("forwarded frame seq=3 "), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "forwarded frame"), 3u) << out;
}

TEST_F(KeyedPeerE2e, CounterOutOfOrderIsDropped) {
  PtyPort pty;
  const std::string out = run_scenario("order", pty);
  EXPECT_EQ(count_of(out, "dropping signed message: counter not rising"), 1u) << out;
  EXPECT_EQ(out.find("forwarded frame seq=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("forwarded frame seq=3 "), std::string::npos) << out;
}

TEST_F(KeyedPeerE2e, UnsignedFrameIsDroppedForItsSize) {
  PtyPort pty;
  const std::string out = run_scenario("unsigned", pty);
  EXPECT_EQ(count_of(out, "dropping signed message: wrong size"), 1u) << out;
  EXPECT_EQ(out.find("forwarded frame seq=1 "), std::string::npos) << out;
  EXPECT_NE(out.find("forwarded frame seq=2 "), std::string::npos) << out;
}

TEST_F(KeyedPeerE2e, BurstAfterAStallDropsTheStaleFramesAndForwardsTheNewest) {
  PtyPort pty;
  // The absolute bound at its largest, so that the relative guard alone
  // judges the burst.
  const std::string out = run_scenario("stall", pty, {"--max-round-trip", "5000"});
  EXPECT_GE(count_of(out, "dropping stale frame"), 3u) << out;
  EXPECT_NE(out.find("forwarded frame seq=62 "), std::string::npos) << out;
  EXPECT_EQ(out.find("forwarded frame seq=51 "), std::string::npos) << out;
}

// The absolute age bound: a frame is forwarded only with a token the
// receiver issued in this session within --max-round-trip.
TEST_F(KeyedPeerE2e, FramesWithoutAFreshTokenAreDroppedWithTheReason) {
  PtyPort pty;
  const std::string out = run_scenario("notoken", pty);
  EXPECT_EQ(count_of(out, "dropping frame without a freshness token"), 1u) << out;
  EXPECT_EQ(count_of(out, "dropping old frame: token unknown to this session"), 1u) << out;
  EXPECT_EQ(out.find("forwarded frame seq=1 "), std::string::npos) << out;
  EXPECT_EQ(out.find("forwarded frame seq=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("forwarded frame seq=3 "), std::string::npos) << out;
  EXPECT_NE(out.find("no token 1, beyond the bound 1)"), std::string::npos) << out;
  EXPECT_EQ(pty.read_bytes(16, 2s).size(), 16u);
}

// Frames signed 50 ms apart over 1.5 s, each with the token of its moment,
// held back and released at once: the relative guard has no earlier delay to
// compare with (the first frame of the session is among them), but every
// frame whose token is older than the bound is dropped, and the receiver
// names the round trip that failed it.
TEST_F(KeyedPeerE2e, FramesHeldBackBeyondTheBoundAreNeverForwarded) {
  PtyPort pty;
  const std::string out = run_scenario("held", pty, {"--max-round-trip", "200"});
  for (int seq = 1; seq <= 25; ++seq) {
    EXPECT_EQ(out.find(fmt::format("forwarded frame seq={} ", seq)), std::string::npos)
        << seq << "\n"
        << out;
  }
  EXPECT_GE(count_of(out, "ms ago, beyond the 200 ms bound"), 25u) << out;
  EXPECT_NE(out.find("exceeds the 200 ms bound"), std::string::npos) << out;
}

// A second keyed sender proves the key and only then finds the slot taken:
// it is told so with close code 1013 (no HTTP answer is involved), retries,
// and the first sender's frames keep flowing.
TEST_F(LinkAuthE2e, KeyedSenderFindingTheSlotTakenIsToldTheReceiverIsBusy) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key_});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  TempDir first_dir;
  VirtualController first_controller;
  auto first = start_sender(first_controller, first_dir, receiver.url(), {"--link-key", key_});
  ASSERT_TRUE(receiver.process().wait_for_stdout("link: authenticated", kWait)) << receiver.out();
  first_controller.send_report(VirtualController::report(0x85, 0x80, 0x00));
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=0 ", kWait))
      << receiver.out();

  TempDir second_dir;
  VirtualController second_controller;
  auto second = start_sender(second_controller, second_dir, receiver.url(), {"--link-key", key_});
  ASSERT_TRUE(second->wait_for_stdout(
      "WAN connect failed: receiver busy: another sender is connected; retrying in 1000 ms "
      "(attempt #2)",
      kWait))
      << second->stdout_text();
  EXPECT_EQ(count_of(second->stdout_text(), "link: authenticated"), 0u) << second->stdout_text();
  const std::string out = receiver.out();
  EXPECT_NE(out.find(" refused after the link key proof: busy: another sender is connected "
                     "(close code 1013)\n"),
            std::string::npos)
      << out;
  // Not refused at the upgrade: the key proof comes first. (A bare "503"
  // could be part of a port number.)
  EXPECT_EQ(out.find("503 Service Unavailable"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "link: authenticated"), 1u) << out;
  const std::size_t before = count_of(out, "forwarded frame seq=0 ");
  EXPECT_TRUE(receiver.process().wait_for_stdout_count("forwarded frame seq=0 ", before + 2, kWait))
      << "the first sender's keepalives still arrive\n"
      << receiver.out();
}

TEST_F(LinkAuthE2e, ConnectionsWithoutTheKeyNeverKeepTheKeyedSenderOut) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key_, "--quiet"});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  auto peer = start_keyed_peer(receiver.url(), key_, "crowd");
  ASSERT_TRUE(peer->wait_for_stdout("held 200", 30s)) << peer->stdout_text();
  peer->write_stdin("go\n");
  ASSERT_TRUE(peer->wait_for_stdout("sent", kWait)) << peer->stdout_text();
  EXPECT_EQ(pty.read_bytes(16, 1s).size(), 16u) << receiver.out();
  EXPECT_TRUE(peer->wait_for_stdout("done", kWait)) << peer->stdout_text();
}

}  // namespace
}  // namespace vqtest

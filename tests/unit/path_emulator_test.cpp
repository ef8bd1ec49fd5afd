// The test support's emulated Internet path (support/path_emulator.h), checked
// with plain sockets on both sides of it: the delay it adds, the share and
// shape of its losses, outages, holds, the UDP block and packet order. Needs
// root; skipped elsewhere.
#include "support/path_emulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One probe datagram: its number and when it was sent (this process's clock,
// which both namespaces share).
struct Probe {
  std::uint32_t seq;
  // Travels in host byte order and needs no conversion, since one process writes and reads it.
  std::int64_t sent_ns;
};

// A probe as the receiving side saw it. The sending time comes from the datagram itself, so no
// table of sent probes is needed to work out the delay.
struct Arrival {
  std::uint32_t seq;
  Clock::time_point sent;
  Clock::time_point arrived;
  // Includes the time a probe waited in the socket buffer before collect() read it, so tests that
  // measure delay collect on a thread while they send.
  double delay_ms() const {
    return std::chrono::duration<double, std::milli>(arrived - sent).count();
  }
};

// Nanoseconds since the steady clock's epoch; collect() turns them back into a time point.
std::int64_t ns_of(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Port 0 leaves the choice of port to the kernel at bind; callers read it back with getsockname.
sockaddr_in address_of(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// A UDP socket on each side; probes go from near to far (or back).
class UdpProbes {
 public:
  explicit UdpProbes(const PathEmulator& path)
      : near_(path.socket_in(PathSide::kNear, AF_INET, SOCK_DGRAM)),
        far_(path.socket_in(PathSide::kFar, AF_INET, SOCK_DGRAM)) {
    // 8 MiB, so that a crowd of probes arriving together is not dropped at the socket and mistaken
    // for loss on the path. The FORCE option may exceed the system's limit but needs privilege.
    const int big = 8 << 20;
    for (int fd : {near_, far_}) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    // Both sockets are bound before either connects, because each connect needs the port that the
    // other was given.
    auto near_address = address_of(path.near_address(), 0);
    auto far_address = address_of(path.far_address(), 0);
    EXPECT_EQ(bind(near_, reinterpret_cast<sockaddr*>(&near_address), sizeof near_address), 0);
    EXPECT_EQ(bind(far_, reinterpret_cast<sockaddr*>(&far_address), sizeof far_address), 0);
    socklen_t size = sizeof near_address;
    getsockname(near_, reinterpret_cast<sockaddr*>(&near_address), &size);
    size = sizeof far_address;
    getsockname(far_, reinterpret_cast<sockaddr*>(&far_address), &size);
    // Connecting a UDP socket fixes its peer: send() needs no address, and datagrams from
    // elsewhere are not delivered.
    connect(near_, reinterpret_cast<sockaddr*>(&far_address), sizeof far_address);
    connect(far_, reinterpret_cast<sockaddr*>(&near_address), sizeof near_address);
  }
  ~UdpProbes() {
    close(near_);
    close(far_);
  }
  // A copy would close the same two descriptors a second time.
  UdpProbes(const UdpProbes&) = delete;
  UdpProbes& operator=(const UdpProbes&) = delete;

  void send(std::uint32_t seq, PathDirection direction = PathDirection::kNearToFar) {
    const Probe probe{seq, ns_of(Clock::now())};
    const int fd = direction == PathDirection::kNearToFar ? near_ : far_;
    // A failed ASSERT returns from send() only; the calling test is marked as failed but goes on.
    ASSERT_EQ(::send(fd, &probe, sizeof probe, 0), static_cast<ssize_t>(sizeof probe));
  }
  // What arrives until nothing has for `quiet`.
  std::vector<Arrival> collect(std::chrono::milliseconds quiet,
                               PathDirection direction = PathDirection::kNearToFar) {
    // The direction names the way of travel, so this picks the socket opposite to the one send()
    // uses.
    const int fd = direction == PathDirection::kNearToFar ? far_ : near_;
    std::vector<Arrival> got;
    pollfd ready{fd, POLLIN, 0};
    // The wait starts anew after each datagram, so quiet must exceed the longest gap expected,
    // including the one before the first arrival.
    while (poll(&ready, 1, static_cast<int>(quiet.count())) > 0) {
      Probe probe{};
      if (recv(fd, &probe, sizeof probe, 0) != static_cast<ssize_t>(sizeof probe)) continue;
      got.push_back(
          {probe.seq, Clock::time_point(std::chrono::nanoseconds(probe.sent_ns)), Clock::now()});
    }
    return got;
  }

 private:
  int near_;
  int far_;
};

// The median of how much later than want(arrival) the arrivals came.
template <typename Want>
double median_excess(const std::vector<Arrival>& arrivals, Want want) {
  std::vector<double> excess;
  for (const auto& arrival : arrivals) excess.push_back(arrival.delay_ms() - want(arrival));
  // Without arrivals there is no median; the huge value makes an upper-limit check fail instead of
  // reading an empty vector.
  if (excess.empty()) return 1e9;
  std::sort(excess.begin(), excess.end());
  return excess[excess.size() / 2];
}

// Gives each test a new path, so counters start afresh and settings don't carry over.
class PathEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    path_ = PathEmulator::create(&why_not, 20261215);
    // Skipping in SetUp keeps the test body from running, so the bodies can use path_ without a
    // null check.
    if (!path_) GTEST_SKIP() << "no emulated path here: " << why_not;
  }
  std::unique_ptr<PathEmulator> path_;
};

TEST_F(PathEmulatorTest, DelaysEachDirectionByItsOwnSetting) {
  DirectionSettings there;
  there.delay = 40ms;
  DirectionSettings back;
  back.delay = 15ms;
  path_->set(PathDirection::kNearToFar, there);
  path_->set(PathDirection::kFarToNear, back);
  UdpProbes probes(*path_);
  std::vector<Arrival> forth;
  std::vector<Arrival> returned;
  // Each thread fills its own vector, and the test reads them only after the joins, so no lock is
  // needed.
  std::thread receiver([&] { forth = probes.collect(300ms); });
  std::thread returner([&] { returned = probes.collect(300ms, PathDirection::kFarToNear); });
  for (std::uint32_t i = 0; i < 20; ++i) {
    probes.send(i);
    probes.send(i, PathDirection::kFarToNear);
    std::this_thread::sleep_for(5ms);
  }
  receiver.join();
  returner.join();
  ASSERT_EQ(forth.size(), 20U);
  ASSERT_EQ(returned.size(), 20U);
  // Never early; late only by the scheduling of a loaded machine, which the
  // median leaves out.
  for (const auto& arrival : forth) EXPECT_GE(arrival.delay_ms(), 40.0);
  for (const auto& arrival : returned) EXPECT_GE(arrival.delay_ms(), 15.0);
  EXPECT_LT(median_excess(forth, [](const Arrival&) { return 40.0; }), 10.0);
  EXPECT_LT(median_excess(returned, [](const Arrival&) { return 15.0; }), 10.0);
  EXPECT_EQ(path_->counts(PathDirection::kNearToFar).forwarded, 20U);
}

// Loss shares over 3000 probes, and for burst loss the mean length of the
// runs of lost probes.
struct LossCase {
  const char* name;
  // Shares run from 0 to 1. loss hits probes independently, burst_loss is the share lost in runs,
  // and burst_mean is the mean length of those runs in probes.
  double loss;
  double burst_loss;
  double burst_mean;
};

// Inherits the path and the skip from the plain fixture and adds the case as a parameter.
class PathEmulatorLossTest : public PathEmulatorTest,
                             public ::testing::WithParamInterface<LossCase> {};

TEST_P(PathEmulatorLossTest, LosesTheSetShareInRunsOfTheSetMeanLength) {
  const LossCase& test = GetParam();
  DirectionSettings settings;
  settings.loss = test.loss;
  settings.burst_loss = test.burst_loss;
  settings.burst_mean = test.burst_mean;
  path_->set(PathDirection::kNearToFar, settings);
  UdpProbes probes(*path_);
  constexpr std::uint32_t kCount = 3000;
  std::vector<Arrival> got;
  std::thread receiver([&] { got = probes.collect(500ms); });
  for (std::uint32_t i = 0; i < kCount; ++i) {
    probes.send(i);
    std::this_thread::sleep_for(50us);
  }
  receiver.join();
  const auto counts = path_->counts(PathDirection::kNearToFar);
  // The counts below mean something only if the emulator saw each probe; otherwise a drop on the
  // way in would pass for emulated loss.
  ASSERT_EQ(counts.received, kCount) << "the kernel dropped probes before the path";
  EXPECT_EQ(counts.forwarded, got.size());
  // Each probe has exactly one fate: lost at random, lost in a burst, or arrived.
  EXPECT_EQ(counts.lost_random + counts.lost_burst + got.size(), kCount);

  const double want = test.loss + test.burst_loss;
  const double lost = 1.0 - static_cast<double>(got.size()) / kCount;
  // Binomial spread at 3000 probes is below 0.6 points; bursts widen it.
  EXPECT_NEAR(lost, want, test.burst_loss > 0 ? 0.025 : 0.02);

  // Rebuilds the loss runs from gaps in the numbers: after 0 and 1, an arriving 4 where 2 was
  // expected is a run of two. This relies on arrival in sending order, and losses after the last
  // arrival are not counted.
  std::vector<std::size_t> runs;
  std::uint32_t expected = 0;
  for (const auto& arrival : got) {
    if (arrival.seq > expected) runs.push_back(arrival.seq - expected);
    expected = arrival.seq + 1;
  }
  ASSERT_FALSE(runs.empty());
  double total = 0;
  for (auto run : runs) total += static_cast<double>(run);
  const double mean_run = total / static_cast<double>(runs.size());
  // A 5% share of 3000 probes is about 150 losses, or some 50 runs of three, and 2% gives only
  // about 20. So few runs scatter widely, hence the 40% tolerance: 1.8 to 4.2 for a mean of 3.
  // Independent loss at 10% gives a mean run of 1 / 0.9, about 1.11.
  if (test.burst_loss > 0) {
    EXPECT_NEAR(mean_run, test.burst_mean, test.burst_mean * 0.4) << runs.size() << " runs";
  } else {
    // Independent losses: runs of one, now and then two.
    EXPECT_LT(mean_run, 1.3);
  }
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PathEmulatorLossTest,
                         ::testing::Values(LossCase{"random10", 0.10, 0, 1},
                                           LossCase{"burst5mean3", 0, 0.05, 3},
                                           LossCase{"burst2mean3", 0, 0.02, 3}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(PathEmulatorTest, CommandedAndScheduledOutagesLoseWhatEntersDuringThem) {
  UdpProbes probes(*path_);
  path_->set_outage(true);
  for (std::uint32_t i = 0; i < 10; ++i) probes.send(i);
  // Waiting here also lets the first ten be dealt with before the outage is lifted.
  EXPECT_TRUE(probes.collect(100ms).empty());
  path_->set_outage(false);
  for (std::uint32_t i = 10; i < 20; ++i) probes.send(i);
  // Exactly ten: probes that entered during the outage are gone, not queued for its end.
  EXPECT_EQ(probes.collect(100ms).size(), 10U);
  EXPECT_EQ(path_->counts(PathDirection::kNearToFar).lost_outage, 10U);

  // Dark from 100 to 200 ms, 400 to 500 ms, ...: a probe every 5 ms for 1.2 s.
  path_->schedule_outages({100ms, 300ms, 100ms});
  // Taken right after the schedule is set, so the times below are measured from nearly the same
  // moment as the outages.
  const auto start = Clock::now();
  std::vector<Clock::time_point> sent;
  std::vector<Arrival> got;
  std::thread receiver([&] { got = probes.collect(400ms); });
  for (std::uint32_t i = 0; i < 240; ++i) {
    // Lost probes never bring their stamp back, so the sending times are kept here by index.
    sent.push_back(Clock::now());
    probes.send(1000 + i);
    std::this_thread::sleep_for(5ms);
  }
  receiver.join();
  std::vector<bool> arrived(240, false);
  // Numbers start at 1000 to tell these probes from the earlier ones; at() throws if a stray
  // number falls outside the 240.
  for (const auto& arrival : got) arrived.at(arrival.seq - 1000) = true;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const double at = std::chrono::duration<double, std::milli>(sent[i] - start).count();
    if (at < 100) {
      EXPECT_TRUE(arrived[i]) << "sent at " << at << " ms, before the first outage";
      continue;
    }
    // The time since the latest outage began: a probe at 450 ms has phase 50 and must be lost, one
    // at 300 ms has phase 200 and must arrive.
    const double phase = std::fmod(at - 100, 300);
    // Keep clear of the edges: sending and entering the path are a little apart.
    if (phase > 15 && phase < 85) {
      EXPECT_FALSE(arrived[i]) << "sent at " << at << " ms, inside an outage";
      ++checked;
    } else if (phase > 115 && phase < 285) {
      EXPECT_TRUE(arrived[i]) << "sent at " << at << " ms, between outages";
      ++checked;
    }
  }
  // The margins leave out about a fifth of the probes. This makes sure that at least half were
  // really judged, so the test can't pass by skipping them.
  EXPECT_GT(checked, 120U);
}

TEST_F(PathEmulatorTest, AHoldFromItsTriggerReleasesEverythingInOrderAtItsEnd) {
  DirectionSettings settings;
  settings.delay = 20ms;
  path_->set_both(settings);
  UdpProbes probes(*path_);
  // Sent before the hold is armed, to show that the return direction works and is not held
  // already.
  probes.send(0, PathDirection::kFarToNear);
  EXPECT_EQ(probes.collect(100ms, PathDirection::kFarToNear).size(), 1U) << "no trigger yet";
  // Probes are 12 bytes; the trigger is the first near-to-far one.
  path_->hold_from(
      [](const PacketView& packet) {
        // Protocol 17 is UDP. The size is compared with sizeof(Probe) because send() transmits
        // exactly the struct, padding included, and the direction check keeps the returning probes
        // from starting the hold.
        return packet.direction == PathDirection::kNearToFar && packet.protocol == 17 &&
               packet.payload_size == sizeof(Probe);
      },
      500ms);
  std::vector<Arrival> got;
  std::vector<Arrival> returned;
  // The quiet time must outlast the 500 ms hold, or the receivers would give up during the silence
  // before the release.
  std::thread receiver([&] { got = probes.collect(700ms); });
  std::thread returner([&] { returned = probes.collect(700ms, PathDirection::kFarToNear); });
  for (std::uint32_t i = 0; i < 20; ++i) {
    probes.send(i);
    probes.send(100 + i, PathDirection::kFarToNear);
    std::this_thread::sleep_for(10ms);
  }
  receiver.join();
  returner.join();
  const auto started = path_->hold_started();
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(got.size(), 20U);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, i) << "released out of order";
    // Measured from the trigger, not from each sending: a probe sent 190 ms into the hold waits
    // only for the remaining 310 ms.
    EXPECT_GE(got[i].arrived - *started, 500ms) << "probe " << i << " passed the hold";
  }
  // The other direction is held as well, from the same moment.
  ASSERT_FALSE(returned.empty());
  for (const auto& arrival : returned) {
    // A returning probe sent before the trigger reached the path may have passed already, so it is
    // left out.
    if (arrival.sent > *started) {
      EXPECT_GE(arrival.arrived - *started, 500ms);
    }
  }
  // After the hold the path has its plain delay again.
  probes.send(50);
  const auto after = probes.collect(200ms);
  ASSERT_EQ(after.size(), 1U);
  // The 100 ms of slack allows for a loaded machine but stays far below the length of the hold.
  EXPECT_LT(after[0].delay_ms(), 20.0 + 100.0);
}

TEST_F(PathEmulatorTest, BlockingUdpLetsTcpThrough) {
  DirectionSettings settings;
  // Blocks one direction only; TCP must still get through that same direction.
  settings.drop_udp = true;
  path_->set(PathDirection::kNearToFar, settings);
  UdpProbes probes(*path_);
  for (std::uint32_t i = 0; i < 5; ++i) probes.send(i);
  EXPECT_TRUE(probes.collect(100ms).empty());
  EXPECT_EQ(path_->counts(PathDirection::kNearToFar).dropped_udp, 5U);

  const int listener = path_->socket_in(PathSide::kFar, AF_INET, SOCK_STREAM);
  const int client = path_->socket_in(PathSide::kNear, AF_INET, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  ASSERT_GE(client, 0);
  auto address = address_of(path_->far_address(), 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, the kernel completes the handshake by itself, so this single thread
  // can connect first and accept afterwards.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  // Zeroed and longer than the text, so the five received bytes end in a null for the string
  // comparison.
  char buffer[8] = {};
  pollfd ready{accepted, POLLIN, 0};
  // Limits the wait to two seconds, so text that never arrives fails the test instead of blocking
  // in recv.
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 5);
  EXPECT_STREQ(buffer, "hello");
  for (int fd : {accepted, client, listener}) close(fd);

  // UDP comes back when the block is lifted.
  path_->set(PathDirection::kNearToFar, DirectionSettings{});
  probes.send(9);
  EXPECT_EQ(probes.collect(100ms).size(), 1U);
  // The five blocked probes count as dropped_udp only, so forwarded_udp holds just the probe sent
  // after the block.
  const auto counts = path_->counts(PathDirection::kNearToFar);
  EXPECT_EQ(counts.forwarded_udp, 1U);
  EXPECT_EQ(counts.forwarded_tcp_data, 1U) << "one segment carried the text; the rest only flags";
}

TEST_F(PathEmulatorTest, AGrowingDelayGrowsAtItsRate) {
  DirectionSettings settings;
  settings.delay = 10ms;
  settings.delay_growth_ms_per_s = 100;
  path_->set(PathDirection::kNearToFar, settings);
  // Taken right after the setting, as the growth is reckoned from then.
  const auto since = Clock::now();
  UdpProbes probes(*path_);
  std::vector<Arrival> got;
  std::thread receiver([&] { got = probes.collect(300ms); });
  for (std::uint32_t i = 0; i < 8; ++i) {
    probes.send(i);
    std::this_thread::sleep_for(100ms);
  }
  receiver.join();
  ASSERT_EQ(got.size(), 8U);
  // The delay due at the moment of sending: 10 ms plus 100 ms for each second since the setting,
  // so 60 ms for a probe sent after half a second.
  const auto want = [since](const Arrival& arrival) {
    return 10 + 100 * std::chrono::duration<double>(arrival.sent - since).count();
  };
  for (const auto& arrival : got) {
    EXPECT_GE(arrival.delay_ms(), want(arrival) - 1) << "probe " << arrival.seq;
  }
  EXPECT_LT(median_excess(got, want), 25.0);
  // Seven sleeps of 100 ms come before the last probe, so it is sent at least 0.7 s in and owes at
  // least 80 ms.
  EXPECT_GE(got.back().delay_ms(), 10 + 100 * 0.7) << "the delay did not grow";
}

TEST_F(PathEmulatorTest, JitterReordersUnlessOrderIsKept) {
  // Both passes use the same delay and jitter, so only keep_order can account for the difference.
  for (const bool keep_order : {false, true}) {
    DirectionSettings settings;
    settings.delay = 5ms;
    settings.jitter = 20ms;
    settings.keep_order = keep_order;
    path_->set(PathDirection::kNearToFar, settings);
    // New sockets for each pass, so a late probe from the first can't be counted in the second.
    UdpProbes probes(*path_);
    std::vector<Arrival> got;
    std::thread receiver([&] { got = probes.collect(200ms); });
    for (std::uint32_t i = 0; i < 200; ++i) {
      probes.send(i);
      std::this_thread::sleep_for(1ms);
    }
    receiver.join();
    ASSERT_EQ(got.size(), 200U);
    std::size_t reordered = 0;
    double longest = 0;
    for (std::size_t i = 1; i < got.size(); ++i) {
      // Counts steps backwards between neighbours: the order 0, 2, 1, 3 is one.
      if (got[i].seq < got[i - 1].seq) ++reordered;
    }
    for (const auto& arrival : got) longest = std::max(longest, arrival.delay_ms());
    if (keep_order) {
      EXPECT_EQ(reordered, 0U);
    } else {
      EXPECT_GT(reordered, 10U);
      // At least one probe must take 15 ms or more, well above the plain 5 ms, which shows that
      // jitter was added.
      EXPECT_GE(longest, 5.0 + 10.0) << "the jitter did not spread the delays";
    }
  }
}

// Uses no fixture, because the path has to be destroyed inside the test body to see what remains.
TEST(PathEmulatorCleanupTest, LeavesNoNamespaceBehind) {
  std::string why_not;
  std::string near;
  std::string far;
  {
    auto path = PathEmulator::create(&why_not);
    if (!path) GTEST_SKIP() << "no emulated path here: " << why_not;
    // The names are copied out, as they are needed after the path is gone.
    near = path->near_namespace();
    far = path->far_namespace();
    // Named network namespaces show up as entries in /run/netns, so the file system tells whether
    // one exists.
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + near));
    EXPECT_NE(near, far);
    // Created while the first still lives: two paths side by side must share neither namespace
    // name nor address.
    auto second = PathEmulator::create(&why_not);
    ASSERT_TRUE(second) << why_not;
    EXPECT_NE(second->near_namespace(), near);
    EXPECT_NE(second->near_address(), path->near_address());
  }
  // The closing brace above destroyed both paths, so the first one's entries must be gone by now.
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + near));
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + far));
}

}  // namespace
}  // namespace vqtest

/*
 * Carries IPv4 packets between two TUN devices in separate network namespaces, delaying or
 * dropping them on the way. One forwarder thread writes out what is due, sleeps until the next
 * release or new input, and passes each packet it reads to enter() and admit(), which drop it or
 * queue it in the lane of its direction. The public setters and getters share that state with the
 * thread under one mutex. create() starts the thread last, and the Impl destructor joins it before
 * closing the descriptors it uses.
 */
#include "support/path_emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include "support/netns.h"

namespace vqtest {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<unsigned> instances{0};

// A packet waiting in a lane. The two flags are settled on entry, so the release step can count it
// without parsing headers again.
struct Queued {
  Clock::time_point release;
  std::uint64_t order;  // ties leave in arrival order
  std::vector<std::uint8_t> bytes;
  bool udp = false;
  bool tcp_data = false;
};

// std::priority_queue keeps its greatest element on top, so the comparison is reversed: the
// earliest release comes out first, and among equal ones the lowest order.
struct LaterFirst {
  bool operator()(const Queued& a, const Queued& b) const {
    return a.release != b.release ? a.release > b.release : a.order > b.order;
  }
};

// One direction of the path: its settings and its delay line.
struct Lane {
  DirectionSettings settings;
  Clock::time_point settings_since = Clock::now();
  bool burst_bad = false;
  // The latest release time given out in this direction. It is kept up to date even while
  // keep_order is off, so turning that on later also respects packets already queued.
  Clock::time_point last_release{};
  std::priority_queue<Queued, std::vector<Queued>, LaterFirst> line;
  DirectionCounts counts;
};

// Opens a TUN device named name (IFF_TUN, no packet information header),
// non-blocking. -1 and *error on failure.
int open_tun(const std::string& name, std::string* error) {
  // Non-blocking, because run() reads until a read fails; a blocking descriptor would stop the
  // forwarder there.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = fmt::format("cannot open /dev/net/tun: {}", std::strerror(errno));
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    *error = fmt::format("cannot create the TUN device {}: {}", name, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Holds all resources of the path, including a partly built one: the made flags and the -1
// descriptors tell the destructor what there is to undo.
struct PathEmulator::Impl {
  std::string near_ns;
  std::string far_ns;
  std::string near_if;
  std::string far_if;
  std::string near_address;
  std::string far_address;
  bool near_made = false;
  bool far_made = false;
  int near_tun = -1;
  int far_tun = -1;
  int wake = -1;

  // Guards the members from lanes to tamper. The names and descriptors above need no lock, as they
  // are set before the forwarder starts and stay unchanged while it runs.
  mutable std::mutex mutex;
  Lane lanes[2];
  std::mt19937_64 random;
  std::uint64_t next_order = 0;
  bool outage = false;
  std::optional<OutageSchedule> schedule;
  Clock::time_point schedule_since{};
  Clock::time_point hold_until{};
  std::function<bool(const PacketView&)> hold_trigger;
  std::chrono::milliseconds hold_length{0};
  std::optional<Clock::time_point> hold_started;
  PacketTamper tamper;

  std::atomic<bool> stop{false};
  std::thread forwarder;

  // The thread is joinable only if create() reached its end. stop is set before the write to wake,
  // so the loop sees it as soon as ppoll returns; without the write, shutdown could wait out the
  // timeout. Joining comes before closing, or the thread could use a descriptor number that is
  // already closed or reused.
  ~Impl() {
    if (forwarder.joinable()) {
      stop = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
      forwarder.join();
    }
    // Closing a TUN's last descriptor deletes the device.
    for (int fd : {near_tun, far_tun, wake}) {
      if (fd >= 0) ::close(fd);
    }
    if (near_made) run_ip({"netns", "del", near_ns});
    if (far_made) run_ip({"netns", "del", far_ns});
  }

  Lane& lane(PathDirection direction) {
    // Index 0 is near to far. The side loops in release_due() and run() depend on the same
    // numbering.
    return lanes[direction == PathDirection::kNearToFar ? 0 : 1];
  }

  // The caller holds the mutex. With first 1000 ms, period 5000 ms and length 200 ms, a packet
  // 6100 ms after the schedule was set gives since = 5100 ms, and 5100 % 5000 = 100 < 200, so it
  // is lost. A period of zero or less disables the schedule and keeps the modulo from dividing by
  // zero.
  bool in_outage(Clock::time_point now) const {
    if (outage) return true;
    if (!schedule || schedule->period.count() <= 0) return false;
    const auto since = now - schedule_since - schedule->first;
    if (since < Clock::duration::zero()) return false;
    return since % schedule->period < schedule->length;
  }

  // Draws from [0, 1) with the one generator both directions share, so the caller must hold the
  // mutex.
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }

  // A packet read from the TUN of direction's source side enters the path.
  void enter(PathDirection direction, const std::uint8_t* data, std::size_t size,
             Clock::time_point now) {
    // Only IPv4 is routed between the sides; anything else (IPv6 router
    // solicitations of a new interface) stays out of the figures.
    if (size < 20 || (data[0] >> 4) != 4) return;
    // Held across the hook and the admissions, so injected packets and the original enter with no
    // setter acting in between, and the hook cannot be replaced while it runs.
    std::lock_guard lock(mutex);
    if (tamper) {
      const std::vector<std::uint8_t> packet(data, data + size);
      TamperAction action = tamper(direction, packet);
      // Injected packets go straight to admit(), so the hook never sees its own. They enter even
      // if the original is then dropped. Those under 20 bytes are skipped, because admit() reads
      // the fixed IPv4 header without checking the size.
      for (const std::vector<std::uint8_t>& injected : action.before) {
        if (injected.size() >= 20) admit(direction, injected.data(), injected.size(), now);
      }
      if (!action.keep) return;
    }
    admit(direction, data, size, now);
  }

  // A packet that passed the tamper hook meets the path's impairments.
  void admit(PathDirection direction, const std::uint8_t* data, std::size_t size,
             Clock::time_point now) {
    Lane& own = lane(direction);
    // Injected packets count here as well, while a packet the hook refused does not.
    ++own.counts.received;
    // The low four bits give the header length in 32-bit words, so 5 means 20 bytes.
    const std::size_t header = static_cast<std::size_t>(data[0] & 0x0f) * 4;
    // The length field of the IP header, capped at the bytes really present.
    const std::size_t total = std::min<std::size_t>(size, (data[2] << 8) | data[3]);
    PacketView view{direction, data[9], 0};
    if (view.protocol == 6 && total >= header + 20) {
      // The TCP header length is also in 32-bit words. A total of 1500 with a 20-byte IP header
      // and a 32-byte TCP header leaves 1448 bytes of payload; a bare ACK leaves 0.
      const std::size_t tcp_header = static_cast<std::size_t>(data[header + 12] >> 4) * 4;
      view.payload_size = total > header + tcp_header ? total - header - tcp_header : 0;
    } else if (view.protocol == 17 && total >= header + 8) {
      view.payload_size = total - header - 8;
    }
    // Asked before any loss is decided, so a packet that is then dropped can still start the hold.
    // The trigger is cleared once it fires, and the packet that fired it is itself held, since
    // hold_until is set before the check below.
    if (hold_trigger && hold_trigger(view)) {
      hold_trigger = nullptr;
      hold_until = now + hold_length;
      hold_started = now;
    }

    const DirectionSettings& settings = own.settings;
    // From here the first impairment that takes the packet returns, so a lost packet lands in
    // exactly one loss counter. The random ones test for > 0 first, so a disabled one draws no
    // number.
    if (settings.drop_udp && view.protocol == 17) {
      ++own.counts.dropped_udp;
      return;
    }
    if (settings.udp_loss > 0 && view.protocol == 17 && uniform() < settings.udp_loss) {
      ++own.counts.lost_udp;
      return;
    }
    if (in_outage(now)) {
      ++own.counts.lost_outage;
      return;
    }
    if (settings.loss > 0 && uniform() < settings.loss) {
      ++own.counts.lost_random;
      return;
    }
    if (settings.burst_loss > 0) {
      // With leave = 1 / burst_mean, this entry chance makes the long-run share of bad packets
      // equal burst_loss. For burst_loss 0.1 and burst_mean 4, leave is 0.25 and enter_bad is 0.1
      // * 0.25 / 0.9, about 0.028; then 0.028 / (0.028 + 0.25) is about 0.1. The two max() calls
      // keep leave at 1 or less and avoid dividing by zero when burst_loss is 1.
      const double leave = 1.0 / std::max(1.0, settings.burst_mean);
      const double enter_bad =
          settings.burst_loss * leave / std::max(1e-9, 1.0 - settings.burst_loss);
      // The state moves before the packet is judged: the packet that enters the bad state is lost,
      // and the one that leaves it passes.
      if (own.burst_bad) {
        own.burst_bad = !(uniform() < leave);
      } else {
        own.burst_bad = uniform() < enter_bad;
      }
      if (own.burst_bad) {
        ++own.counts.lost_burst;
        return;
      }
    }

    auto delay = std::chrono::duration<double, std::micro>(settings.delay);
    // At 10 ms per second, a packet entering 3 s after set() waits 30 ms longer. A negative rate
    // shortens the delay, and the max() below stops it at zero.
    if (settings.delay_growth_ms_per_s != 0) {
      const double seconds = std::chrono::duration<double>(now - own.settings_since).count();
      delay += std::chrono::duration<double, std::milli>(settings.delay_growth_ms_per_s * seconds);
    }
    if (settings.jitter.count() > 0) {
      delay += std::chrono::duration<double, std::micro>(
          uniform() * static_cast<double>(settings.jitter.count()));
    }
    auto release = now + std::chrono::duration_cast<Clock::duration>(
                             std::max(delay, std::chrono::duration<double, std::micro>(0)));
    // A hold sets a lower bound on the release. If it ends at 500 ms and the delay is 40 ms, a
    // packet entering at 100 ms leaves at 500 ms, but one entering at 480 ms leaves at 520 ms.
    // Packets sharing the end time leave in arrival order, by next_order.
    if (now < hold_until) {
      release = std::max(release, hold_until);
      ++own.counts.held;
    }
    if (settings.keep_order) release = std::max(release, own.last_release);
    own.last_release = std::max(own.last_release, release);
    own.line.push(Queued{release, next_order++, std::vector<std::uint8_t>(data, data + size),
                         view.protocol == 17, view.protocol == 6 && view.payload_size > 0});
  }

  // Writes every packet that is due; returns when the next one is.
  std::optional<Clock::time_point> release_due(Clock::time_point now) {
    // Stays empty if nothing is queued in either direction; run() then uses its default timeout.
    std::optional<Clock::time_point> next;
    for (int side = 0; side < 2; ++side) {
      // Lane 0 carries near to far, so its packets are written to the far TUN.
      const int out = side == 0 ? far_tun : near_tun;
      while (true) {
        std::vector<std::uint8_t> bytes;
        {
          // Taken anew for each packet and released before the write, so callers of the public
          // members do not wait on that system call.
          std::lock_guard lock(mutex);
          auto& line = lanes[side].line;
          if (line.empty()) break;
          if (line.top().release > now) {
            if (!next || line.top().release < *next) next = line.top().release;
            break;
          }
          const Queued& due = line.top();
          DirectionCounts& counts = lanes[side].counts;
          ++counts.forwarded;
          if (due.udp) ++counts.forwarded_udp;
          if (due.tcp_data) ++counts.forwarded_tcp_data;
          // top() gives only const access, and moving the bytes out avoids copying the packet. The
          // heap order survives because LaterFirst never looks at bytes. due must not be used
          // after pop().
          bytes = std::move(const_cast<Queued&>(due).bytes);
          line.pop();
        }
        // A TUN write hands the packet to the other side's stack at once.
        [[maybe_unused]] const auto written = ::write(out, bytes.data(), bytes.size());
      }
    }
    return next;
  }

  void run() {
    // A network does not wait for a busy CPU: on a loaded machine the delay
    // line would otherwise add the scheduler's delays to its own. Where real
    // time scheduling is not allowed the thread runs as it is.
    sched_param realtime{};
    realtime.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
    // An IPv4 packet has at most 65535 bytes, and each read from a TUN returns one packet, so it
    // fits whole.
    std::vector<std::uint8_t> buffer(65536);
    while (!stop) {
      const auto now = Clock::now();
      const auto next = release_due(now);
      // The longest sleep when nothing is queued. Setters need not wake the thread: they leave
      // queued release times alone, so none can make a packet due sooner.
      timespec timeout{1, 0};
      if (next) {
        // The clock is read again because writing the due packets took time. A release that has
        // passed meanwhile gives a negative wait, which ppoll would reject, hence the max() with
        // 0.
        const auto wait =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now());
        const long long ns = std::max<long long>(0, wait.count());
        timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      }
      pollfd fds[3] = {{near_tun, POLLIN, 0}, {far_tun, POLLIN, 0}, {wake, POLLIN, 0}};
      // A timeout or an interrupting signal leads back to the top, where due packets are written.
      if (::ppoll(fds, 3, &timeout, nullptr) <= 0) continue;
      if (fds[2].revents != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto got = ::read(wake, &value, sizeof value);
      }
      for (int side = 0; side < 2; ++side) {
        if ((fds[side].revents & POLLIN) == 0) continue;
        const auto direction = side == 0 ? PathDirection::kNearToFar : PathDirection::kFarToNear;
        // Empties the device before the next poll. Each packet gets its own arrival time, so its
        // delay counts from its own read and not from the start of the batch.
        while (true) {
          const ssize_t got = ::read(fds[side].fd, buffer.data(), buffer.size());
          if (got <= 0) break;
          enter(direction, buffer.data(), static_cast<std::size_t>(got), Clock::now());
        }
      }
    }
  }
};

PathEmulator::PathEmulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PathEmulator::~PathEmulator() = default;

// Each early return destroys impl, whose destructor removes whatever was made up to then.
std::unique_ptr<PathEmulator> PathEmulator::create(std::string* why_not, std::uint64_t seed) {
  auto impl = std::make_unique<Impl>();
  // The same seed gives the same sequence of draws; which packet gets which draw still depends on
  // the order of arrival.
  impl->random.seed(seed);
  const auto pid = static_cast<unsigned>(getpid());
  const unsigned instance = instances.fetch_add(1);
  // Interface names have at most 15 characters.
  const unsigned tag = (pid * 16 + instance) & 0xFFFFFF;
  impl->near_ns = fmt::format("vqpath-{}-{}-near", pid, instance);
  impl->far_ns = fmt::format("vqpath-{}-{}-far", pid, instance);
  impl->near_if = fmt::format("vqtn{:06x}", tag);
  impl->far_if = fmt::format("vqtf{:06x}", tag);
  // One /30 out of 10.252.0.0/16 per instance; both ends of the "wire" sit in
  // the same subnet, each TUN being the other side's only way there.
  const unsigned block = (tag % 16384) * 4;
  impl->near_address = fmt::format("10.252.{}.{}", block / 256, block % 256 + 1);
  impl->far_address = fmt::format("10.252.{}.{}", block / 256, block % 256 + 2);

  std::string error;
  // Checked before anything is created, so a run without access ends with a clear reason and
  // nothing to undo.
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why_not = "no usable /dev/net/tun (needs root)";
    return nullptr;
  }
  if (!run_ip({"netns", "add", impl->near_ns}, &error)) {
    *why_not = "cannot create a network namespace: " + error;
    return nullptr;
  }
  impl->near_made = true;
  if (!run_ip({"netns", "add", impl->far_ns}, &error)) {
    *why_not = "cannot create a network namespace: " + error;
    return nullptr;
  }
  impl->far_made = true;
  // The device starts in this process's namespace and is moved by the steps below. The descriptor
  // stays attached to it after the move, which lets one thread serve both sides without entering
  // either namespace.
  impl->near_tun = open_tun(impl->near_if, &error);
  if (impl->near_tun < 0) {
    *why_not = error;
    return nullptr;
  }
  impl->far_tun = open_tun(impl->far_if, &error);
  if (impl->far_tun < 0) {
    *why_not = error;
    return nullptr;
  }
  // Devices move before they get addresses and go up, because a move to another namespace takes an
  // interface down and drops its addresses.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", impl->near_if, "netns", impl->near_ns},
      {"link", "set", impl->far_if, "netns", impl->far_ns},
      {"-n", impl->near_ns, "addr", "add", impl->near_address + "/30", "dev", impl->near_if},
      {"-n", impl->far_ns, "addr", "add", impl->far_address + "/30", "dev", impl->far_if},
      {"-n", impl->near_ns, "link", "set", impl->near_if, "up"},
      {"-n", impl->far_ns, "link", "set", impl->far_if, "up"},
      {"-n", impl->near_ns, "link", "set", "lo", "up"},
      {"-n", impl->far_ns, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (!run_ip(step, &error)) {
      *why_not = "cannot set up the TUN devices: " + error;
      return nullptr;
    }
  }
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) {
    *why_not = fmt::format("eventfd: {}", std::strerror(errno));
    return nullptr;
  }
  // The raw pointer stays valid when impl is moved below: only ownership passes on, the object
  // keeps its place, and its destructor joins the thread.
  Impl* raw = impl.get();
  impl->forwarder = std::thread([raw] { raw->run(); });
  return std::unique_ptr<PathEmulator>(new PathEmulator(std::move(impl)));
}

const std::string& PathEmulator::near_namespace() const {
  return impl_->near_ns;
}
const std::string& PathEmulator::far_namespace() const {
  return impl_->far_ns;
}
const std::string& PathEmulator::near_address() const {
  return impl_->near_address;
}
const std::string& PathEmulator::far_address() const {
  return impl_->far_address;
}

std::vector<std::string> PathEmulator::exec_prefix(PathSide side) const {
  std::vector<std::string> prefix = {"ip", "netns", "exec",
                                     side == PathSide::kNear ? impl_->near_ns : impl_->far_ns};
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) {
      prefix[0] = path;
      break;
    }
  }
  return prefix;
}

int PathEmulator::socket_in(PathSide side, int domain, int type, int protocol) const {
  // setns changes only the calling thread's namespace, so a short-lived
  // thread makes the socket, which stays in the namespace it was made in.
  const std::string path =
      "/run/netns/" + (side == PathSide::kNear ? impl_->near_ns : impl_->far_ns);
  int result = -1;
  int saved_errno = 0;
  std::thread maker([&] {
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      // Saved before close(), which could overwrite it.
      saved_errno = errno;
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    // errno belongs to each thread, so the value has to be carried over to the caller's after the
    // join.
    result = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    saved_errno = errno;
  });
  maker.join();
  errno = saved_errno;
  return result;
}

// Restarts delay growth from zero and leaves any loss burst. Packets already queued keep their
// release times, and the counts go on.
void PathEmulator::set(PathDirection direction, const DirectionSettings& settings) {
  std::lock_guard lock(impl_->mutex);
  Lane& lane = impl_->lane(direction);
  lane.settings = settings;
  lane.settings_since = Clock::now();
  lane.burst_bad = false;
}

void PathEmulator::set_both(const DirectionSettings& settings) {
  set(PathDirection::kNearToFar, settings);
  set(PathDirection::kFarToNear, settings);
}

// Independent of the schedule: switching this off does not end a scheduled outage.
void PathEmulator::set_outage(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->outage = on;
}

// Replaces the former schedule and restarts its clock. A default OutageSchedule, with period 0,
// turns scheduled outages off.
void PathEmulator::schedule_outages(const OutageSchedule& schedule) {
  std::lock_guard lock(impl_->mutex);
  impl_->schedule = schedule;
  impl_->schedule_since = Clock::now();
}

// The hook runs under this mutex, so once this returns the former one is no longer running and
// will not be called again.
void PathEmulator::set_tamper(PacketTamper tamper) {
  std::lock_guard lock(impl_->mutex);
  impl_->tamper = std::move(tamper);
}

std::uint32_t ipv4_number(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return 0;
  return ntohl(parsed.s_addr);
}

std::optional<UdpPacketView> udp_view(const std::vector<std::uint8_t>& packet) {
  // 28 is the smallest IPv4 header, 20 bytes, plus the 8 of UDP. The second size check covers
  // headers lengthened by options.
  if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) return std::nullopt;
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (packet.size() < header + 8) return std::nullopt;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>((packet[at] << 8) | packet[at + 1]);
  };
  const auto u32 = [&](std::size_t at) { return (std::uint32_t{u16(at)} << 16) | u16(at + 2); };
  UdpPacketView view;
  view.source_address = u32(12);
  view.destination_address = u32(16);
  view.source_port = u16(header);
  view.destination_port = u16(header + 2);
  // The UDP length field includes its own 8-byte header, so 108 means 100 bytes of payload.
  const std::size_t udp_length = u16(header + 4);
  view.payload_size = udp_length >= 8 ? udp_length - 8 : 0;
  return view;
}

std::vector<std::uint8_t> with_udp_source(std::vector<std::uint8_t> packet,
                                          const std::string& address, std::uint16_t port) {
  // Anything udp_view() does not accept comes back unchanged; the fixed offsets below rely on this
  // check.
  if (!udp_view(packet)) return packet;
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  const std::uint32_t source = ipv4_number(address);
  for (int i = 0; i < 4; ++i) packet[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
  packet[header] = static_cast<std::uint8_t>(port >> 8);
  packet[header + 1] = static_cast<std::uint8_t>(port & 0xff);
  // The UDP checksum also covers the source address and port, so the old value would no longer
  // match.
  packet[header + 6] = 0;
  packet[header + 7] = 0;
  // The checksum field must be zero while the header is summed, or the old value would enter the
  // new one.
  packet[10] = 0;
  packet[11] = 0;
  std::uint32_t sum = 0;
  // Sums the header as 16-bit big-endian words, then folds the carries back in. One fold may not
  // do: 0x2fffe becomes 0x10000, and only a second one gives 0x0001.
  for (std::size_t i = 0; i < header; i += 2) sum += (packet[i] << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  packet[10] = static_cast<std::uint8_t>(checksum >> 8);
  packet[11] = static_cast<std::uint8_t>(checksum & 0xff);
  return packet;
}

// Replaces the end of a hold already running, even with an earlier one. Packets queued before the
// call keep their times, and a trigger set by hold_from() stays armed.
void PathEmulator::hold(std::chrono::milliseconds length) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_started = Clock::now();
  impl_->hold_until = *impl_->hold_started + length;
}

// Replaces a trigger that has not fired yet. The trigger runs on the forwarder thread with the
// mutex held, so calling a member that locks it would deadlock.
void PathEmulator::hold_from(std::function<bool(const PacketView&)> trigger,
                             std::chrono::milliseconds length) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_trigger = std::move(trigger);
  impl_->hold_length = length;
}

std::optional<std::chrono::steady_clock::time_point> PathEmulator::hold_started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hold_started;
}

// A copy taken under the lock, so its figures agree: received equals forwarded plus the loss and
// drop counters plus the packets still queued. held overlaps with these and is not part of the
// sum.
DirectionCounts PathEmulator::counts(PathDirection direction) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lane(direction).counts;
}

}  // namespace vqtest

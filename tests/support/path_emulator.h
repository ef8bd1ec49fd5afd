// An Internet path between two hosts, emulated in user space: two network
// namespaces ("near", where a sender runs, and "far", where a receiver runs),
// each with a TUN device, and a forwarder thread in this process that reads
// every IPv4 packet from one TUN and writes it into the other after the
// impairments of its direction: fixed delay, jitter, random loss, burst loss,
// loss of UDP alone, a delay that grows with time, outages (scheduled or
// commanded), a hold that keeps everything back and then releases it, and a
// UDP block.
//
// This kernel has no netem, so the delay line lives here. Each direction is a
// queue ordered by release time: without jitter, release times only grow, so
// packets keep their order; jitter draws each packet's extra delay
// independently and so may reorder packets, as a real path with several
// routes does, unless DirectionSettings::keep_order is set. Losses and
// outages act where a packet enters the path; a packet already in flight when
// an outage starts is still delivered.
//
// Needs root (CAP_NET_ADMIN and /dev/net/tun). Names and addresses are unique
// per process and instance, so tests may run in parallel. The destructor stops
// the forwarder, closes the TUN devices and deletes both namespaces, on every
// path; processes started inside must have ended before (declare the
// PathEmulator before the Process objects).
//
// The forwarder thread asks for real-time scheduling (SCHED_FIFO), so that a
// loaded machine adds as little as possible to the emulated delays.
//
// Thread ownership: the forwarder thread is internal. Every public member may
// be called from any thread; settings take effect for the next packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vqtest {

enum class PathDirection { kNearToFar, kFarToNear };
enum class PathSide { kNear, kFar };

struct DirectionSettings {
  std::chrono::microseconds delay{0};
  // Each packet waits delay plus a uniform draw from [0, jitter].
  std::chrono::microseconds jitter{0};
  // The delay grows by this much per second from the moment the settings are
  // applied (a queue building up somewhere on the path).
  double delay_growth_ms_per_s = 0;
  // Each packet is lost independently with this probability.
  double loss = 0;
  // Burst loss (Gilbert model): a "bad" state that loses every packet, entered
  // so that this share of the packets is lost, left after burst_mean packets
  // on average.
  double burst_loss = 0;
  double burst_mean = 1;
  // UDP is blocked (a firewall that lets TCP through).
  bool drop_udp = false;
  // Each UDP datagram alone is lost independently with this probability (a
  // flood that fills the receiver's queue while TCP passes).
  double udp_loss = 0;
  // Jitter never reorders: a packet leaves no earlier than the one before it.
  bool keep_order = false;
};

// Both directions go dark for `length` every `period`, the first time at
// `first` after the schedule is set.
struct OutageSchedule {
  std::chrono::milliseconds first{0};
  std::chrono::milliseconds period{0};
  std::chrono::milliseconds length{0};
};

// What the forwarder did with the packets of one direction.
struct DirectionCounts {
  std::uint64_t received = 0;   // read from the TUN
  std::uint64_t forwarded = 0;  // written into the other TUN
  std::uint64_t lost_random = 0;
  std::uint64_t lost_burst = 0;
  std::uint64_t lost_outage = 0;
  std::uint64_t dropped_udp = 0;
  std::uint64_t lost_udp = 0;  // by udp_loss
  std::uint64_t held = 0;      // kept back by a hold (and delivered at its end)
  // Of the forwarded: UDP datagrams, and TCP segments that carry data.
  std::uint64_t forwarded_udp = 0;
  std::uint64_t forwarded_tcp_data = 0;
};

// What a tamper hook does with one packet as it enters the path: an attacker
// on the path who can drop it and put packets of its own ahead of it.
struct TamperAction {
  bool keep = true;
  // Whole IPv4 packets that enter the path just before this one (and then
  // meet the same impairments).
  std::vector<std::vector<std::uint8_t>> before;
};
using PacketTamper =
    std::function<TamperAction(PathDirection, const std::vector<std::uint8_t>& packet)>;

// The addresses of an IPv4 UDP packet, in host byte order.
struct UdpPacketView {
  std::uint32_t source_address = 0;
  std::uint16_t source_port = 0;
  std::uint32_t destination_address = 0;
  std::uint16_t destination_port = 0;
  std::size_t payload_size = 0;
};
// None for anything but a whole IPv4 UDP packet.
std::optional<UdpPacketView> udp_view(const std::vector<std::uint8_t>& packet);
// The packet with another source (dotted IPv4 address, port): the IP header
// checksum made right, the UDP checksum left out (0, allowed over IPv4).
std::vector<std::uint8_t> with_udp_source(std::vector<std::uint8_t> packet,
                                          const std::string& address, std::uint16_t port);
// A dotted IPv4 address in host byte order (0 for anything else).
std::uint32_t ipv4_number(const std::string& address);

// An IPv4 packet as it enters the path, for hold triggers.
struct PacketView {
  PathDirection direction;
  std::uint8_t protocol;     // 6 TCP, 17 UDP
  std::size_t payload_size;  // bytes after the TCP or UDP header
};

class PathEmulator {
 public:
  // Sets everything up, or returns null and says why in *why_not.
  static std::unique_ptr<PathEmulator> create(std::string* why_not, std::uint64_t seed = 1);
  ~PathEmulator();
  PathEmulator(const PathEmulator&) = delete;
  PathEmulator& operator=(const PathEmulator&) = delete;

  const std::string& near_namespace() const;
  const std::string& far_namespace() const;
  const std::string& near_address() const;
  const std::string& far_address() const;
  // argv prefix that runs a program inside one side's namespace.
  std::vector<std::string> exec_prefix(PathSide side) const;
  // A socket (socket(2) arguments) made inside one side's namespace; the
  // caller owns and closes it. -1 with errno on failure.
  int socket_in(PathSide side, int domain, int type, int protocol = 0) const;

  void set(PathDirection direction, const DirectionSettings& settings);
  void set_both(const DirectionSettings& settings);
  // Every packet entering the path is lost while an outage is on.
  void set_outage(bool on);
  void schedule_outages(const OutageSchedule& schedule);
  // Everything entering the path from now on (both directions) is kept back
  // until `length` has passed, then released in order, on top of its delay.
  void hold(std::chrono::milliseconds length);
  // The same, starting with the first packet for which trigger returns true.
  void hold_from(std::function<bool(const PacketView&)> trigger, std::chrono::milliseconds length);
  // Every packet entering the path goes through `tamper` first (before the
  // impairments), until it is replaced; null for none. It runs on the
  // forwarder thread with the path's lock held: keep it short, and let it
  // call nothing of this class.
  void set_tamper(PacketTamper tamper);
  // When the last hold started (a trigger fired); nothing before.
  std::optional<std::chrono::steady_clock::time_point> hold_started() const;

  DirectionCounts counts(PathDirection direction) const;

 private:
  struct Impl;
  explicit PathEmulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vqtest

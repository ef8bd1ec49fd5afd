// Command age over an emulated Internet path, by hand, not in CI (needs root):
// the real sender and receiver run in two network namespaces joined by the
// test support's PathEmulator, the stick moves every 40 ms, and every frame
// that reaches the ESP32's pseudo-terminal is aged: its arrival minus the
// moment the stick was moved to the position it carries. Each row is one path
// profile with one link: the open link, the keyed link on the stream
// (--no-datagram), the keyed link's datagram path, and an ideal datagram link
// (a trivial UDP forwarder of frames made here, across the same path) as the
// reference.
//   internet_path [seconds_per_row=20] [row filter, a substring of "profile / link"]
// Prints one Markdown table row per run, then the raw figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "controller/report.h"
#include "protocol/calibration_value.h"
#include "protocol/frame.h"
#include "protocol/mapping.h"
#include "support/moving_stick.h"
#include "support/path_emulator.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vqtest::DirectionSettings;
using vqtest::PathEmulator;
using vqtest::PathSide;
using vqtest::Positions;
using vqtest::Stick;
using vqtest::VirtualController;

// Serves two tests with different comparisons: a gap between arrivals must be longer than this to
// count as a trip, while a frame exactly this old already counts as old.
constexpr auto kFailsafe = 250ms;
constexpr auto kSuperseded = 300ms;

// The same settings go on both directions of the path, so the round trip in a name is twice the
// delay: 50 ms each way gives 100 ms. Without an outage schedule the row has no resume or
// superseded figures.
struct Profile {
  const char* name;
  DirectionSettings each_way;
  std::optional<vqtest::OutageSchedule> outages;
};

// The first three run the real sender and receiver; kIdeal starts neither and passes frames
// through IdealLink alone.
enum class Link { kOpen, kKeyedStream, kKeyedDatagram, kIdeal };

const char* link_name(Link link) {
  switch (link) {
    case Link::kOpen:
      return "open";
    case Link::kKeyedStream:
      return "keyed, stream (--no-datagram)";
    case Link::kKeyedDatagram:
      return "keyed, datagram";
    case Link::kIdeal:
      return "ideal datagram link (reference)";
  }
  return "?";
}

std::vector<Profile> profiles() {
  DirectionSettings lossy;
  lossy.delay = 50ms;
  lossy.loss = 0.01;
  DirectionSettings bursty;
  bursty.delay = 50ms;
  bursty.burst_loss = 0.02;
  bursty.burst_mean = 3;
  DirectionSettings clean;
  clean.delay = 30ms;
  // The outage schedules read as first start, period and length. In a 20 s row the outages begin 3
  // s and 18 s after the row's start.
  return {
      {"100 ms round trip, 1 % loss", lossy, std::nullopt},
      {"100 ms, 2 % loss in bursts (mean 3)", bursty, std::nullopt},
      {"60 ms, 0.4 s outage every 15 s", clean, vqtest::OutageSchedule{3s, 15s, 400ms}},
      {"60 ms, 2 s outage every 15 s", clean, vqtest::OutageSchedule{3s, 15s, 2s}},
  };
}

// The reference: every stick move is sent at once as one datagram (a counter
// and the frame), repeated every 50 ms while the stick rests; the far side
// writes each datagram newer than the last to the port.
class IdealLink {
 public:
  // Each socket is made inside its own namespace, so a datagram between them has to cross the
  // emulated path. The threads start last, once the sockets and the port they use are open.
  IdealLink(const PathEmulator& path, const std::string& port)
      : send_fd_(path.socket_in(PathSide::kNear, AF_INET, SOCK_DGRAM)),
        receive_fd_(path.socket_in(PathSide::kFar, AF_INET, SOCK_DGRAM)) {
    // The port number stays zero, so bind picks a free one; getsockname then reads it back and
    // connect fixes it as the destination, which lets send_locked use plain send without an
    // address.
    sockaddr_in far{};
    far.sin_family = AF_INET;
    inet_pton(AF_INET, path.far_address().c_str(), &far.sin_addr);
    bind(receive_fd_, reinterpret_cast<sockaddr*>(&far), sizeof far);
    socklen_t size = sizeof far;
    getsockname(receive_fd_, reinterpret_cast<sockaddr*>(&far), &size);
    connect(send_fd_, reinterpret_cast<sockaddr*>(&far), sizeof far);
    port_fd_ = ::open(port.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    receiver_ = std::thread([this] {
      vqtest::run_in_real_time();
      receive();
    });
    keepalive_ = std::thread([this] {
      vqtest::run_in_real_time();
      while (!stop_) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mutex_);
        // Checked every 5 ms, so a resting stick's frame is repeated roughly 50 to 55 ms after the
        // last send. Nothing is sent before the first move, when there is no frame yet.
        if (have_frame_ && Clock::now() - last_sent_ >= 50ms) send_locked();
      }
    });
  }
  // Both threads must have ended before the descriptors close, or they could use a closed or
  // reused number. The keepalive sees the flag after its 5 ms sleep and the receiver after a poll
  // of at most 20 ms.
  ~IdealLink() {
    stop_ = true;
    keepalive_.join();
    receiver_.join();
    for (int fd : {send_fd_, receive_fd_, port_fd_}) close(fd);
  }
  // A move takes a new sequence number, cut to 16 bits for the frame. Repeats by the keepalive
  // send the same stored frame, so only the datagram counter tells them apart.
  void move(const std::vector<std::uint8_t>& report) {
    std::lock_guard lock(mutex_);
    frame_ = vq::encode_frame(Positions::frame_of(report, static_cast<std::uint16_t>(seq_++)));
    have_frame_ = true;
    send_locked();
  }

 private:
  // The caller holds mutex_. The counter is copied in host byte order, which works because both
  // ends are in this process. It rises whether or not the send succeeds, so a lost datagram merely
  // leaves a gap that the receiver accepts.
  void send_locked() {
    std::uint8_t datagram[4 + vq::kFrameSize];
    std::memcpy(datagram, &counter_, 4);
    std::memcpy(datagram + 4, frame_.data(), vq::kFrameSize);
    ++counter_;
    [[maybe_unused]] const auto sent = send(send_fd_, datagram, sizeof datagram, 0);
    last_sent_ = Clock::now();
  }
  void receive() {
    std::optional<std::uint32_t> last;
    while (!stop_) {
      pollfd ready{receive_fd_, POLLIN, 0};
      // The 20 ms timeout is what lets the loop notice stop_ when no datagrams arrive, as during
      // an outage.
      if (poll(&ready, 1, 20) <= 0) continue;
      std::uint8_t datagram[64];
      // The buffer is larger than a valid datagram, so one that is too long shows its excess in
      // the returned size and is skipped instead of being cut to a size that looks right.
      if (recv(receive_fd_, datagram, sizeof datagram, 0) != 4 + vq::kFrameSize) continue;
      std::uint32_t counter = 0;
      std::memcpy(&counter, datagram, 4);
      // Drops duplicates and late arrivals: counters 5, 7, 6 write only 5 and 7. The optional lets
      // the very first datagram through, whose counter is 0.
      if (last && counter <= *last) continue;
      last = counter;
      [[maybe_unused]] const auto written = write(port_fd_, datagram + 4, vq::kFrameSize);
    }
  }

  int send_fd_;
  int receive_fd_;
  int port_fd_ = -1;
  // Guards the frame, both counters and the last send time, which the caller of move() and the
  // keepalive thread share. The receiver thread touches none of them.
  std::mutex mutex_;
  vq::EncodedFrame frame_{};
  bool have_frame_ = false;
  std::uint32_t counter_ = 0;
  std::uint32_t seq_ = 0;
  Clock::time_point last_sent_{};
  std::atomic<bool> stop_{false};
  std::thread receiver_;
  std::thread keepalive_;
};

// While ran is false only why_not has meaning; the zeros in the other fields are not results.
struct RowFigures {
  bool ran = false;
  std::string why_not;
  std::size_t frames = 0;
  std::size_t failsafe_trips = 0;
  double age_p99 = 0;
  double age_max = 0;
  std::size_t old_frames = 0;        // >= 250 ms
  std::size_t superseded = 0;        // superseded > 300 ms before arrival, after outages
  std::size_t superseded_worst = 0;  // the most after one outage
  std::vector<double> resume_ms;     // first frame after each outage's end
  std::size_t unknown = 0;           // frames that name no position
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs one row: builds the path, starts the link, waits for a first frame at the port, moves the
// stick for the duration, then matches each arrival to the time its position was set. Every early
// return leaves ran false and gives the reason in why_not.
RowFigures measure(const Profile& profile, Link link, std::chrono::seconds duration,
                   const Positions& positions, const std::string& key_file, std::uint64_t seed,
                   bool has_datagrams) {
  RowFigures figures;
  std::string why_not;
  auto path = PathEmulator::create(&why_not, seed);
  if (!path) {
    figures.why_not = why_not;
    return figures;
  }
  path->set_both(profile.each_way);
  vqtest::TempDir dir;
  vqtest::FrameTimeline port;
  // The stick, the port and the reference link stand for hardware, which a
  // busy CPU does not hold up; the programs under test run as they are.
  port.read_in_real_time();
  VirtualController controller;
  // Declared after the path, the port and the controller, so on every return the programs and the
  // reference link are destroyed before the things they use.
  std::unique_ptr<vqtest::Process> receiver;
  std::unique_ptr<vqtest::Process> sender;
  std::unique_ptr<IdealLink> ideal;

  if (link == Link::kIdeal) {
    ideal = std::make_unique<IdealLink>(*path, port.port());
    ideal->move(positions.report(0));
  } else {
    // The seed differs for each row of a run, so each row gets its own port: seed 2 gives 47002.
    const int tcp_port = 47000 + static_cast<int>(seed % 1000);
    const std::string address = fmt::format("{}:{}", path->far_address(), tcp_port);
    vqtest::ProcessOptions receiver_options;
    // The prefix runs the command inside the far namespace; the program and its arguments follow
    // it.
    receiver_options.argv = path->exec_prefix(PathSide::kFar);
    for (const std::string& arg :
         {vqtest::probe_binary(), std::string("--wan-recv"), address, std::string("--serial-port"),
          port.port(), std::string("--quiet")}) {
      receiver_options.argv.push_back(arg);
    }
    if (link != Link::kOpen) {
      receiver_options.argv.push_back("--link-key");
      receiver_options.argv.push_back(key_file);
    }
    receiver_options.cwd = dir.path();
    receiver_options.merge_stderr = true;
    receiver = vqtest::Process::start(receiver_options);
    // The sender starts only once the listener is bound, so its first connection attempt is not
    // refused and no retry delay enters the row.
    if (!receiver->wait_for_stdout("Listener bound on", 10s)) {
      figures.why_not = "the receiver did not start: " + receiver->stdout_text();
      return figures;
    }
    controller.send_report(positions.report(0));
    vqtest::ProcessOptions sender_options;
    sender_options.argv = path->exec_prefix(PathSide::kNear);
    for (const std::string& arg :
         {vqtest::probe_binary(), std::string("--wan-send"), "ws://" + address + "/",
          std::string("--max-reports"), std::string("0")}) {
      sender_options.argv.push_back(arg);
    }
    if (link != Link::kOpen) {
      sender_options.argv.push_back("--link-key");
      sender_options.argv.push_back(key_file);
    }
    // Passed only to a build that lists the option. Without the datagram path the keyed link is
    // the stream anyway.
    if (link == Link::kKeyedStream && has_datagrams) sender_options.argv.push_back("--no-datagram");
    sender_options.env_extra = controller.env();
    sender_options.cwd = dir.path();
    sender_options.merge_stderr = true;
    sender = vqtest::Process::start(sender_options);
  }
  // The sender's exit ends the wait early instead of using up the 20 s, but the row goes on only
  // if a frame did arrive. The reference link has no sender, so there only the frame or the
  // timeout ends it.
  const bool linked =
      vqtest::eventually([&] { return port.size() > 0 || (sender && !sender->running()); }, 20s);
  if (!linked || port.size() == 0) {
    figures.why_not = "no frame reached the port";
    if (sender) figures.why_not += ": " + sender->stdout_text().substr(0, 400);
    return figures;
  }
  // Settle: the first frames of a session may carry the handshake's delay.
  std::this_thread::sleep_for(1s);

  Stick stick(positions, [&](std::size_t, const std::vector<std::uint8_t>& report) {
    if (ideal) {
      ideal->move(report);
    } else {
      controller.send_report(report);
    }
  });
  // One start time serves the stick, the outage schedule and the evaluation. The schedule is
  // handed over at that moment so that the real outages fall where the code below computes them.
  const auto start = Clock::now() + 20ms;
  if (profile.outages) {
    std::this_thread::sleep_until(start);
    path->schedule_outages(*profile.outages);
  }
  stick.start(start, 40ms);
  std::this_thread::sleep_until(start + duration);
  stick.stop();
  const auto end = start + duration;
  // Frames in flight when the row ends still count as arrivals in it.
  std::this_thread::sleep_for(300ms);
  // Entry i is the moment position i was set, so its size also tells which positions the stick
  // reached.
  const auto moved = stick.moved();
  const auto frames = port.frames();

  std::vector<double> ages;
  std::optional<Clock::time_point> previous;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> outages;
  if (profile.outages) {
    // An outage counts only if it ends at least 1 s before the row does, leaving time to see
    // frames resume. In a 20 s row the 0.4 s outage at 18 s counts (19.4 s), but the 2 s one at 18
    // s does not (21 s).
    for (auto at = start + profile.outages->first; at + profile.outages->length + 1s <= end;
         at += profile.outages->period) {
      outages.emplace_back(at, at + profile.outages->length);
    }
  }
  std::vector<std::size_t> superseded_after(outages.size(), 0);
  std::vector<std::optional<double>> resume(outages.size());
  for (const auto& frame : frames) {
    if (frame.at < start || frame.at > end) continue;
    ++figures.frames;
    // Trips are inferred from silence between arrivals: frames at 0, 240 and 500 ms leave gaps of
    // 240 and 260 ms, one trip. Frames with an unknown position also end a gap, since previous is
    // set before they are sorted out. Silence before the first counted frame or after the last one
    // is not counted.
    if (previous && frame.at - *previous > kFailsafe) ++figures.failsafe_trips;
    previous = frame.at;
    const auto index = positions.index_of(frame.bytes);
    if (!index || *index >= moved.size() || *index == 0) {
      // Position 0 was set before the row; a frame of it is as old as the row.
      if (index && *index == 0) {
        ages.push_back(ms(frame.at - start));
        if (ages.back() >= ms(kFailsafe)) ++figures.old_frames;
      } else {
        ++figures.unknown;
      }
      continue;
    }
    // A position set at 1000 ms whose frame arrives at 1055 ms is 55 ms old. A frame that repeats
    // a resting position ages from the same moment.
    const double age = ms(frame.at - moved[*index]);
    ages.push_back(age);
    if (age >= ms(kFailsafe)) ++figures.old_frames;
    for (std::size_t k = 0; k < outages.size(); ++k) {
      const auto [dark, light] = outages[k];
      if (frame.at >= light && !resume[k]) resume[k] = ms(frame.at - light);
      // After the outage began and within 3 s of its end: a position replaced
      // by a newer one more than 300 ms before this frame arrived.
      if (frame.at >= dark && frame.at <= light + 3s && *index + 1 < moved.size() &&
          frame.at - moved[*index + 1] > kSuperseded) {
        ++superseded_after[k];
        std::fprintf(stderr,
                     "  superseded: position set %+.0f ms from the outage's start, left %+.0f "
                     "ms, arrived %+.0f ms from its end\n",
                     ms(moved[*index] - dark), ms(moved[*index + 1] - dark), ms(frame.at - light));
      }
    }
  }
  // A resume of -1 means that no frame with a position the stick had moved to arrived after that
  // outage, and it is printed as "-1 ms".
  for (std::size_t k = 0; k < outages.size(); ++k) {
    figures.superseded += superseded_after[k];
    figures.superseded_worst = std::max(figures.superseded_worst, superseded_after[k]);
    figures.resume_ms.push_back(resume[k].value_or(-1));
  }
  std::sort(ages.begin(), ages.end());
  if (!ages.empty()) {
    // Nearest rank on the sorted ages, rounded by the added 0.5: with 500 ages, 0.99 * 499 + 0.5 =
    // 494.51 picks index 494.
    figures.age_p99 =
        ages[static_cast<std::size_t>(0.99 * static_cast<double>(ages.size() - 1) + 0.5)];
    figures.age_max = ages.back();
  }
  // Set even if no frame carried a known position; the ages then stay 0, and the frames and
  // unknown counts show why.
  figures.ran = true;
  if (sender && receiver) {
    std::printf("  [%s / %s] receiver said:\n", profile.name, link_name(link));
    for (const auto& line : vqtest::lines_of(receiver->stdout_text())) {
      if (line.find("forwarded frame") == std::string::npos) std::printf("    %s\n", line.c_str());
    }
    std::printf("  sender said (last lines):\n");
    const auto lines = vqtest::lines_of(sender->stdout_text());
    std::size_t shown = 0;
    for (const auto& line : lines) {
      // Lines written per frame would bury the messages about the link itself, so those with
      // either prefix are passed over.
      if (line.rfind("  frame: ", 0) == 0 || line.rfind("Frame ", 0) == 0) continue;
      if (++shown > 40) break;
      std::printf("    %s\n", line.c_str());
    }
  }
  // Near to far is the direction the commands travel, so these counts show what the path did to
  // them.
  const auto there = path->counts(vqtest::PathDirection::kNearToFar);
  std::printf(
      "  path near->far: received %llu forwarded %llu lost %llu+%llu outage %llu udp %llu\n",
      static_cast<unsigned long long>(there.received),
      static_cast<unsigned long long>(there.forwarded),
      static_cast<unsigned long long>(there.lost_random),
      static_cast<unsigned long long>(there.lost_burst),
      static_cast<unsigned long long>(there.lost_outage),
      static_cast<unsigned long long>(there.dropped_udp));
  if (receiver) receiver->kill_now();
  if (sender) sender->kill_now();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 20);
  const std::string filter = argc > 2 ? argv[2] : "";
  // Lives until main ends, because both programs of every keyed row read the same key file from
  // it.
  vqtest::TempDir keys;
  const std::string key_file = keys.file("link.key");
  vqtest::ProcessOptions gen;
  gen.argv = {vqtest::probe_binary(), "--gen-link-key", key_file};
  if (vqtest::run_to_end(gen).status != 0) {
    std::fprintf(stderr, "cannot make a link key\n");
    return 1;
  }
  // A build without the datagram path knows no --no-datagram: its keyed link
  // is the stream.
  vqtest::ProcessOptions help;
  help.argv = {vqtest::probe_binary(), "--help"};
  help.merge_stderr = true;
  const bool has_datagrams =
      vqtest::run_to_end(help).out.find("--no-datagram") != std::string::npos;
  const Positions positions;
  std::vector<std::string> table;
  std::uint64_t seed = 1;
  for (const auto& profile : profiles()) {
    for (Link link : {Link::kOpen, Link::kKeyedStream, Link::kKeyedDatagram, Link::kIdeal}) {
      const std::string name = fmt::format("{} / {}", profile.name, link_name(link));
      // Raised before the filter is applied, so a row picked by the filter runs with the same
      // seed, and the same TCP port, as in a full run. The sixteen rows use seeds 2 to 17.
      ++seed;
      // The match is case-sensitive and covers the whole name: "outage" selects the eight rows of
      // the two outage profiles, "/ open" the four open-link rows.
      if (!filter.empty() && name.find(filter) == std::string::npos) continue;
      std::fprintf(stderr, "running: %s...\n", name.c_str());
      std::printf("%s\n", name.c_str());
      // Without the datagram path this row would only measure the keyed stream a second time under
      // another name.
      if (!has_datagrams && link == Link::kKeyedDatagram) {
        std::printf("  not measured: this build has no datagram path (no --no-datagram)\n");
        table.push_back(
            fmt::format("| {} | {} | not measured: no datagram path in this build | | | | | |",
                        profile.name, link_name(link)));
        continue;
      }
      const RowFigures f =
          measure(profile, link, duration, positions, key_file, seed, has_datagrams);
      if (!f.ran) {
        // A line break would end the Markdown row, and captured program output can hold several.
        // The table gets a short single line; the full reason is printed above it.
        std::string why = f.why_not.substr(0, 80);
        std::replace(why.begin(), why.end(), '\n', ' ');
        std::printf("  not measured: %s\n", f.why_not.c_str());
        table.push_back(fmt::format("| {} | {} | not measured: {} | | | | | |", profile.name,
                                    link_name(link), why));
        continue;
      }
      std::string resume;
      // Joins the outages in order, so 41.6 and 180.2 become "42 ms, 180 ms".
      for (double r : f.resume_ms)
        resume += (resume.empty() ? "" : ", ") + fmt::format("{:.0f} ms", r);
      std::printf(
          "  frames %zu failsafe_trips %zu age_p99 %.0f ms age_max %.0f ms old %zu "
          "superseded %zu (worst outage %zu) resume [%s] unknown %zu\n",
          f.frames, f.failsafe_trips, f.age_p99, f.age_max, f.old_frames, f.superseded,
          f.superseded_worst, resume.c_str(), f.unknown);
      // Profiles without outages show "-" in the last two columns, so that an absent figure is not
      // read as a measured zero.
      table.push_back(
          fmt::format("| {} | {} | {} | {:.0f} ms | {:.0f} ms | {} | {} | {} |", profile.name,
                      link_name(link), f.failsafe_trips, f.age_p99, f.age_max, f.old_frames,
                      f.resume_ms.empty()
                          ? std::string("-")
                          : fmt::format("{} (worst outage {})", f.superseded, f.superseded_worst),
                      resume.empty() ? std::string("-") : resume));
      // Output to a file or pipe is buffered in blocks; flushing here keeps the finished rows if a
      // long run is stopped.
      std::fflush(stdout);
    }
  }
  // The header's eight columns must match the cells of every row pushed above, including the "not
  // measured" rows, which fill up with empty cells.
  std::printf(
      "\n| path | link | failsafe trips | age p99 | age max | frames >= 250 ms old | "
      "superseded > 300 ms after outages | resume after each outage |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (const auto& row : table) std::printf("%s\n", row.c_str());
  return 0;
}

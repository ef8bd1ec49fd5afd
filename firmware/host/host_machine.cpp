/*
 * Runs the machine core against a byte port and a clock. Each step waits in the port read until
 * bytes come or the core's next deadline is near, then hands the bytes to service_machine through
 * a Board that lives for that step only. The Board sends telemetry back through the same port and
 * counts the results on the host. Trips are compared before and after the passes, so those seen in
 * a late step can be counted apart.
 */
#include "host/host_machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/console.h"

namespace vq {
namespace {

// A pass that took this much longer than its wait was held back.
constexpr std::chrono::milliseconds kHeldBackMargin{50};

}  // namespace

// The core's board over the bytes this step read.
struct HostMachine::Board {
  HostMachine& host;
  // Together with length this is a cursor over the step's buffer, which must outlive the Board.
  const std::uint8_t* bytes;
  std::size_t length;
  std::uint32_t now;

  std::uint32_t now_ms() { return now; }
  // Takes bytes from the front, so repeated passes walk through the buffer. With nothing left it
  // returns 0, and service_machine then calls update() instead of receive().
  std::size_t read_bytes(std::uint8_t* into, std::size_t room) {
    const std::size_t n = std::min(room, length);
    std::copy_n(bytes, n, into);
    bytes += n;
    length -= n;
    return n;
  }
  void write_bytes(const std::uint8_t* out, std::size_t count) {
    // A frame the port does not take whole is counted as dropped and not retried.
    if (host.port_.write(out, count)) {
      ++host.telemetry_sent_;
    } else {
      ++host.telemetry_dropped_;
    }
  }
  void apply_outputs(const vqfw::MachineOutputs&) {}  // printed by step()
  std::uint16_t supply_mv() { return host.supply_mv_; }
};

HostMachine::HostMachine(const MachineHostSettings& settings, MachinePort& port, Clock& clock)
    : supply_mv_(settings.supply_mv),
      port_(port),
      clock_(clock),
      started_(clock.now()),
      machine_(settings.machine) {}

std::uint32_t HostMachine::now_ms() const {
  const auto elapsed = clock_.now() - started_;
  // The cast keeps the low 32 bits, so the count wraps after about 49.7 days.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Status HostMachine::step(int max_wait_ms) {
  const std::uint32_t due = machine_.ms_until_due(now_ms());
  // The minimum is taken unsigned, so a large deadline cannot turn negative in the cast;
  // max_wait_ms must not be negative.
  const int wait =
      static_cast<int>(std::min<std::uint32_t>(due, static_cast<std::uint32_t>(max_wait_ms)));
  std::uint8_t bytes[256];
  const MonoTime pass_start = clock_.now();
  const Result<std::size_t> got = port_.read(bytes, sizeof bytes, wait);
  if (!got) return fail(got.error());
  // With a wait of 40 ms, the step counts as held back once the read has taken more than 90 ms.
  const bool held_back =
      clock_.now() - pass_start > std::chrono::milliseconds(wait) + kHeldBackMargin;
  const std::uint32_t trips_before = machine_.failsafe().trips();
  if (deaf_) unheard_bytes_ += *got;
  // The time is taken after the read and shared by all passes of this step. A read of 150 bytes
  // becomes passes of 64, 64 and 22; when deaf, the length is 0 and a single pass runs on the
  // clock alone.
  Board board{*this, bytes, deaf_ ? 0 : *got, now_ms()};
  // The core takes 64 bytes a pass; the rest of the read follows at once.
  bool changed = vqfw::service_machine(machine_, board, loop_);
  while (board.length > 0) changed = vqfw::service_machine(machine_, board, loop_) || changed;
  if (held_back) held_back_trips_ += machine_.failsafe().trips() - trips_before;
  // The flag gathers all passes, so a step prints at most one line, showing where the last pass
  // left things.
  if (changed) out_line("{}", state_line());
  return ok();
}

std::string HostMachine::state_line() const {
  const vqfw::MachineOutputs& out = machine_.outputs();
  const std::uint8_t state = machine_.state();
  return fmt::format(
      "machine: t={} ms seq={} armed={:d} failsafe={:d} latch={:d} refused={:d} trips={} "
      "servo={}us motor={}us bucket_power={:d} actuator_extend={:d}{}",
      now_ms(), machine_.last_seq(), out.armed, (state & vqfw::kStateFailsafe) != 0,
      (state & vqfw::kStateLatched) != 0, (state & vqfw::kStateArmingRefused) != 0,
      machine_.failsafe().trips(), out.servo_us, out.motor_us, out.bucket_power,
      out.actuator_extend, (state & vqfw::kStateNoFrameYet) != 0 ? " (no frame yet)" : "");
}

std::string HostMachine::summary() const {
  const vqfw::FrameParser& parser = machine_.parser();
  std::string reasons;
  for (std::size_t i = 0; i < vqfw::kRejectReasonCount; ++i) {
    const auto reason = static_cast<vqfw::RejectReason>(i);
    if (parser.rejected(reason) == 0) continue;
    // The first reason opens the bracket and later ones add a comma; with no rejections the text
    // stays empty and no bracket appears.
    reasons += fmt::format("{}{}: {}", reasons.empty() ? " (" : ", ",
                           vqfw::reject_reason_text(reason), parser.rejected(reason));
  }
  if (!reasons.empty()) reasons += ")";
  return fmt::format(
      "machine (final): {} frames applied, {} rejected{}, {} bytes skipped, {} failsafe trips "
      "({} seen while this process was held back), {} telemetry frames sent, {} dropped{}",
      parser.accepted(), parser.rejected_total(), reasons, parser.skipped_bytes(),
      machine_.failsafe().trips(), held_back_trips_, telemetry_sent_, telemetry_dropped_,
      unheard_bytes_ > 0 ? fmt::format(", {} bytes unheard while deaf", unheard_bytes_) : "");
}

}  // namespace vq

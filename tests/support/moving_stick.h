// A stick that moves to a new position every period, and the positions
// themselves: position i sets the aileron and the throttle so that the frame
// it maps to (servo, motor) names i, under the default mapping and
// calibration (the program's own, as it runs with no options). A test feeds the positions to the
// virtual controller (or to a link of its own), reads frames at the ESP32's port and ages each one:
// its arrival minus the moment the stick moved to the position it carries.
//
// Positions is immutable after construction. Stick runs one thread of its
// own that calls the move callback; moved() may be called from any thread.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/bridge_config.h"
#include "app/settings.h"
#include "controller/report.h"
#include "protocol/calibration_value.h"
#include "protocol/frame.h"
#include "protocol/mapping.h"
#include "support/virtual_controller.h"

namespace vqtest {

// Real-time scheduling (SCHED_FIFO) for the calling thread, where allowed: a
// thread that stands for hardware (the stick, the ESP32) is not held up by a
// busy CPU.
inline bool run_in_real_time() {
  sched_param realtime{};
  realtime.sched_priority = 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) == 0;
}

// Stick positions that map to distinct frames: position i sets the aileron
// and the throttle so that (servo, motor) names i.
class Positions {
 public:
  Positions() {
    std::map<std::int16_t, int> servo_seen;
    std::map<std::int16_t, int> motor_seen;
    for (int value = 0; value < 256; ++value) {
      const auto report = VirtualController::report(static_cast<std::uint8_t>(value), 0x80,
                                                    static_cast<std::uint8_t>(value));
      const auto frame = frame_of(report);
      if (servo_seen.emplace(frame.servo, value).second)
        ailerons_.push_back(static_cast<std::uint8_t>(value));
      if (motor_seen.emplace(frame.motor, value).second)
        throttles_.push_back(static_cast<std::uint8_t>(value));
    }
    for (std::size_t i = 0; i < ailerons_.size() * throttles_.size(); ++i) {
      const auto frame = frame_of(report(i));
      index_[key(frame.servo, frame.motor)] = i;
    }
  }
  std::vector<std::uint8_t> report(std::size_t i) const {
    return VirtualController::report(ailerons_[i % ailerons_.size()], 0x80,
                                     throttles_[(i / ailerons_.size()) % throttles_.size()]);
  }
  std::optional<std::size_t> index_of(const std::string& bytes) const {
    const auto decoded =
        vq::decode_frame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!std::holds_alternative<vq::CommandFrame>(decoded)) return std::nullopt;
    const auto& frame = std::get<vq::CommandFrame>(decoded);
    const auto found = index_.find(key(frame.servo, frame.motor));
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }
  static vq::CommandFrame frame_of(const std::vector<std::uint8_t>& report, std::uint16_t seq = 0) {
    const auto input = vq::decode_report(report.data(), report.size());
    if (!input) return {};
    // The mapping the program uses when the command line sets nothing.
    static const vq::MappingSettings mapping = vq::mapping_settings(vq::BridgeConfig{});
    return vq::build_command_frame(*input, seq, mapping, mapping.inverts, vq::Calibration{}).frame;
  }

 private:
  static std::uint32_t key(std::int16_t servo, std::int16_t motor) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(servo)) << 16 |
           static_cast<std::uint16_t>(motor);
  }
  std::vector<std::uint8_t> ailerons_;
  std::vector<std::uint8_t> throttles_;
  std::map<std::uint32_t, std::size_t> index_;
};

// The stick moves to position 1, 2, ... every period from start; moved[i] is
// when it did. Position 0 is set before, to bring the link up.
class Stick {
 public:
  using Move = std::function<void(std::size_t, const std::vector<std::uint8_t>&)>;
  Stick(const Positions& positions, Move move) : positions_(positions), move_(std::move(move)) {}
  ~Stick() { stop(); }
  void start(std::chrono::steady_clock::time_point at, std::chrono::milliseconds period) {
    thread_ = std::thread([this, at, period] {
      run_in_real_time();
      for (std::size_t i = 1; !stop_; ++i) {
        std::this_thread::sleep_until(at + (i - 1) * period);
        const auto report = positions_.report(i);
        {
          std::lock_guard lock(mutex_);
          moved_.resize(i + 1);
          moved_[i] = std::chrono::steady_clock::now();
        }
        move_(i, report);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::chrono::steady_clock::time_point> moved() const {
    std::lock_guard lock(mutex_);
    return moved_;
  }

 private:
  const Positions& positions_;
  Move move_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> moved_;
  std::thread thread_;
};

}  // namespace vqtest

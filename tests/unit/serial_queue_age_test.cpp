// Frames that wait in the serial port's own output queue past the age bound
// (an ESP32 that stopped reading its native USB port): write_fresh_frame
// asks the port for its count, discards a queue that holds a frame taken in
// more than the bound ago, and never writes a frame that is itself too old.
// A stand-in port reports a queue the way TIOCOUTQ or cbOutQue would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "transport/serial.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

// A port whose reader takes bytes only when told to; everything else stays
// in its queue, as in a host driver whose device stopped reading.
class QueueingPort : public SerialLink {
 public:
  explicit QueueingPort(bool counts) : counts_(counts) {}

  Status write_all(const std::uint8_t* bytes, std::size_t length) override {
    return write_all_until(bytes, length, MonoTime::max());
  }
  Status write_all_until(const std::uint8_t* bytes, std::size_t length,
                         MonoTime drain_until) override {
    queue_.insert(queue_.end(), bytes, bytes + length);
    drain_limits_.push_back(drain_until);
    return ok();
  }
  std::optional<std::size_t> queued_output() override {
    if (!counts_) return std::nullopt;
    return queue_.size();
  }
  Status discard_output() override {
    discarded_ += queue_.size();
    queue_.clear();
    return ok();
  }
  const std::string& name() const override { return name_; }

  // The reader takes the oldest `count` bytes.
  void read(std::size_t count) {
    count = std::min(count, queue_.size());
    delivered_ += count;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  std::size_t queued() const { return queue_.size(); }
  std::size_t discarded() const { return discarded_; }
  std::size_t delivered() const { return delivered_; }
  const std::vector<MonoTime>& drain_limits() const { return drain_limits_; }

 private:
  bool counts_;
  std::vector<std::uint8_t> queue_;
  std::size_t discarded_ = 0;
  std::size_t delivered_ = 0;
  std::vector<MonoTime> drain_limits_;
  std::string name_ = "queueing";
};

EncodedFrame frame(std::uint16_t seq) {
  return encode_frame(make_command_frame(seq, true, false, false, 0, 0));
}

constexpr std::chrono::milliseconds kBound{500};

// Frames every 50 ms, each written as it is taken in; the reader takes
// `read_per_frame` bytes after each write. Returns what the writes said.
struct WriteRun {
  std::size_t flushed = 0;
  std::size_t flush_events = 0;
  std::size_t written = 0;
};

WriteRun run_frames(QueueingPort& port, int frames, std::size_t read_per_frame, MonoTime start) {
  WriteRun run;
  for (int i = 0; i < frames; ++i) {
    const MonoTime now = start + i * 50ms;
    const Result<FreshWrite> write = write_fresh_frame(port, frame(static_cast<std::uint16_t>(i)),
                                                       FrameAgeLimit{now, kBound}, now);
    EXPECT_TRUE(write);
    if (!write) return run;
    run.flushed += write->flushed;
    if (write->flushed > 0) ++run.flush_events;
    if (write->written) ++run.written;
    port.read(read_per_frame);
  }
  return run;
}

struct QueueCase {
  const char* name;
  bool counts;                 // the port can count its queue
  std::size_t read_per_frame;  // bytes the reader takes after each frame
  int frames;
  std::size_t flushed;  // frames discarded from the queue in all
  std::size_t still_queued_bytes;
};

TEST(SerialQueueAge, AQueueHoldingFramesBeyondTheBoundIsDiscardedBeforeTheNextWrite) {
  const std::vector<QueueCase> cases = {
      // A reader that keeps up: nothing waits, nothing is discarded.
      {"reader_keeps_up", true, kFrameSize, 30, 0, 0},
      // A reader that stopped: frame 0 passes the bound at the write of
      // frame 11 (550 ms): frames 0..10 go, 11.. queue again, and frame 11
      // passes it at the write of frame 22.
      {"reader_stopped", true, 0, 30, 22, 8 * kFrameSize},
      // A slow reader (half the rate): the backlog grows by half a frame per
      // frame; its oldest byte passes the bound and the queue goes.
      {"reader_at_half_the_rate", true, kFrameSize / 2, 30, 11, 4 * kFrameSize + 8},
      // A port that cannot count (a pseudo-terminal reads 0 the same way):
      // nothing can be known, nothing is discarded.
      {"port_that_cannot_count", false, 0, 30, 0, 30 * kFrameSize},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueueingPort port(c.counts);
    const MonoTime start = MonoClock::now();
    const WriteRun run = run_frames(port, c.frames, c.read_per_frame, start);
    EXPECT_EQ(run.written, static_cast<std::size_t>(c.frames));
    EXPECT_EQ(run.flushed, c.flushed);
    EXPECT_EQ(port.queued(), c.still_queued_bytes);
    // Every byte went to the reader, is still queued, or was discarded.
    EXPECT_EQ(port.delivered() + port.queued() + port.discarded(), c.frames * kFrameSize);
    // Each write waits for its bytes to leave no longer than its own bound.
    ASSERT_EQ(port.drain_limits().size(), static_cast<std::size_t>(c.frames));
    EXPECT_EQ(port.drain_limits().back(), start + (c.frames - 1) * 50ms + kBound);
  }
}

TEST(SerialQueueAge, NoQueuedFrameIsOlderThanTheBoundAtAnyWrite) {
  // The reader stops for 1.5 s and then reads again: whatever the port sends
  // afterwards was taken in at most the bound before it left the queue.
  QueueingPort port(true);
  const MonoTime start = MonoClock::now();
  std::vector<MonoTime> taken_in_of_queued;
  std::size_t oldest_seen_ms = 0;
  for (int i = 0; i < 60; ++i) {
    const MonoTime now = start + i * 50ms;
    const Result<FreshWrite> write =
        write_fresh_frame(port, frame(static_cast<std::uint16_t>(i)), {now, kBound}, now);
    ASSERT_TRUE(write);
    if (write->flushed > 0) taken_in_of_queued.clear();
    taken_in_of_queued.push_back(now);
    const bool stalled = i >= 10 && i < 40;
    if (!stalled) {
      // The reader takes the whole backlog at once; its oldest frame leaves now.
      const auto age =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - taken_in_of_queued.front());
      oldest_seen_ms = std::max<std::size_t>(oldest_seen_ms, static_cast<std::size_t>(age.count()));
      port.read(port.queued());
      taken_in_of_queued.clear();
    }
  }
  std::printf(
      "[figures] stalled reader (1.5 s, a port that counts its queue, frames every 50 ms): "
      "oldest frame delivered after %zu ms (bound %lld), discarded %zu frames\n",
      oldest_seen_ms, static_cast<long long>(kBound.count()), port.discarded() / kFrameSize);
  EXPECT_LE(oldest_seen_ms, static_cast<std::size_t>(kBound.count()));
  EXPECT_GT(port.discarded(), 0u);
}

TEST(SerialQueueAge, AFrameAlreadyPastItsBoundIsNotWritten) {
  // The retry after a reopen that took longer than the bound.
  QueueingPort port(true);
  const MonoTime taken_in = MonoClock::now();
  const Result<FreshWrite> late =
      write_fresh_frame(port, frame(1), {taken_in, kBound}, taken_in + kBound + 1ms);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->written);
  EXPECT_EQ(late->flushed, 0u);
  EXPECT_EQ(port.queued(), 0u);
  const Result<FreshWrite> in_time =
      write_fresh_frame(port, frame(2), {taken_in, kBound}, taken_in + kBound);
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(in_time->written);
  EXPECT_EQ(port.queued(), kFrameSize);
}

}  // namespace
}  // namespace vq

// Serial link to the ESP32: opening, listing and the bridge loop's sink.
//
// A SerialLink is an open port with one owner thread; it is closed when
// destroyed. DTR and RTS are held inactive from the moment the port opens
// (ESP32 boards wire them to reset and boot mode). What the machine sends
// back is read only on request (read_available).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "bridge/bridge_loop.h"
#include "protocol/frame.h"

namespace vq {

struct PortListEntry {
  std::string name;
  bool usb = false;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
};

class SerialLink {
 public:
  virtual ~SerialLink() = default;
  // Writes all bytes then flushes; a port that takes no byte within the
  // configured timeout fails the write.
  virtual Status write_all(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual const std::string& name() const = 0;
  // Takes what the port has received, without waiting: at most into.size()
  // bytes, 0 when nothing waits; an error when the port is gone. Only a mode
  // told to read the machine's telemetry calls it: otherwise nothing the
  // machine sends is ever taken in.
  virtual Result<std::size_t> read_available(std::span<std::uint8_t> into) {
    (void)into;
    return std::size_t{0};
  }
  // Gives the port back to the system (stale queued output dropped, exclusive
  // access lifted, descriptor closed) so that it can be opened again under the
  // same name; every later write fails.
  virtual void release() {}

  // The port's own count of bytes written and not sent yet (TIOCOUTQ,
  // ClearCommError's cbOutQue); nullopt when the driver cannot tell. A
  // pseudo-terminal always reads 0 however much waits in it, so only a real
  // port can show a reader that stopped.
  virtual std::optional<std::size_t> queued_output() { return std::nullopt; }
  // Drops what waits in the output queue (tcflush(TCOFLUSH),
  // PurgeComm(PURGE_TXCLEAR)).
  virtual Status discard_output() { return ok(); }
  // write_all, but waiting for the bytes to leave no later than
  // `drain_until`: past it they stay queued and the write counts as done
  // (the age check before the next write deals with them). A port that takes
  // no byte within the timeout still fails.
  virtual Status write_all_until(const std::uint8_t* bytes, std::size_t length,
                                 MonoTime drain_until) {
    (void)drain_until;
    return write_all(bytes, length);
  }

  // The frames handed to this port that its count may still hold, oldest
  // first, each with the time the program took it in. Kept by
  // write_fresh_frame.
  struct QueuedFrame {
    MonoTime taken_in;
    std::uint64_t end = 0;  // bytes written to the port up to its last one
  };
  std::deque<QueuedFrame>& queued_frames() { return queued_frames_; }
  std::uint64_t& bytes_written() { return bytes_written_; }

 private:
  std::deque<QueuedFrame> queued_frames_;
  std::uint64_t bytes_written_ = 0;
};

Result<std::unique_ptr<SerialLink>> open_serial_port(const std::string& name,
                                                     std::uint32_t baud_rate,
                                                     std::int32_t timeout_ms);

Status write_frame(SerialLink& link, const EncodedFrame& frame);

// A frame that may reach the machine only while it is young enough: taken in
// (received from the network) at `taken_in`, no older than `bound` when the
// port sends it.
struct FrameAgeLimit {
  MonoTime taken_in;
  std::chrono::milliseconds bound;
};

struct FreshWrite {
  // False: the frame itself was older than the bound and was not written.
  bool written = false;
  // Frames of earlier writes that still waited in the port's queue when the
  // oldest of them had passed the bound: the queue was discarded first.
  std::size_t flushed = 0;
};

// write_frame for frames that must not reach the machine late. Before the
// write: a frame already past its bound is not written; when the port's own
// count shows bytes of a frame taken in more than the bound ago still
// queued, the output queue is discarded and those frames counted. The write
// then waits for the bytes to leave until the frame's own bound at most.
// On a port that cannot count its queue (nullopt) only the frame's own age is
// checked. `now` is the caller's clock.
Result<FreshWrite> write_fresh_frame(SerialLink& link, const EncodedFrame& frame,
                                     const FrameAgeLimit& limit, MonoTime now);

Result<std::vector<PortListEntry>> list_serial_ports();
// One line that shows this platform's names for a serial port, where they look
// nothing like the COMx the messages suggest; empty elsewhere.
std::string serial_port_name_hint();
bool is_esp32_usb_port(const PortListEntry& entry);
std::string describe_serial_port(const PortListEntry& entry);

using PortLister = std::function<Result<std::vector<PortListEntry>>()>;

// The serial output as configured.
struct SerialSettings {
  std::optional<std::string> port;  // used as typed; nullopt: auto-detect the ESP32
  std::uint32_t baud_rate = 115200;
  std::int32_t timeout_ms = 1000;  // bound of one write

  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

// The "Serial output enabled on <name> @ <baud>" line, with the auto-detection
// note when the port was found by listing.
void announce_serial_output(const std::string& name, std::uint32_t baud_rate,
                            bool auto_detected = false);

// Opens the configured port, or the one auto-detected ESP32; announces the
// port on success.
Result<std::unique_ptr<SerialLink>> open_serial_output(
    const SerialSettings& settings, const PortLister& lister = list_serial_ports);

class SerialSink : public OutputSink {
 public:
  explicit SerialSink(SerialLink& link) : link_(link) {}
  Status send_frame(const EncodedFrame& frame) override { return write_frame(link_, frame); }

 private:
  SerialLink& link_;
};

}  // namespace vq

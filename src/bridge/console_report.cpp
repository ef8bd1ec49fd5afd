#include <string_view>

#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "bridge/byte_text.h"
#include "controller/report.h"
#include "protocol/frame.h"

namespace vq {
namespace {

void print_frame_block(const BridgeState& state) {
  const CommandFrame& frame = *state.last_frame;
  const EncodedFrame encoded = encode_frame(frame);
  out_line("bridge #{}: {}", state.reports, format_decoded(*state.last_decoded));
  out_line("  changed bytes: {}", state.changed_bytes);
  out_line("  command: armed={} bucket_power={} actuator_extend={} servo={} motor={}", frame.armed,
           frame.bucket_power, frame.actuator_extend, frame.servo, frame.motor);
  out_line("  bridge state: last_raw_armed={}", state.last_raw_armed);
  out_line("  frame: {}", hex_line(encoded.data(), encoded.size()));
  switch (state.output) {
    case OutputKind::Network:
      out_line("  network: sent {} bytes", kFrameSize);
      return;
    case OutputKind::Preview:
      out_line("  serial: preview only");
      return;
    case OutputKind::Serial:
      out_line("  serial: wrote {} bytes", kFrameSize);
      return;
  }
}

}  // namespace

void print_bridge_report(const BridgeState& state) {
  switch (state.last_event) {
    case BridgeEvent::FrameSent:
      if (state.last_decoded.has_value() && state.last_frame.has_value()) {
        print_frame_block(state);
      }
      return;
    case BridgeEvent::UnknownReport:
      out_line("skipping unknown report: {}", state.report_hex);
      return;
    case BridgeEvent::Waiting:
    case BridgeEvent::KeepaliveSent:
    case BridgeEvent::Stopped:
      return;
  }
}

bool ConsolePublisher::publish(const BridgeState& state) {
  // The loop publishes once more before it returns a send error, with the
  // event of the last success still in place; printing that event again would
  // show a block saying the earlier frame was written (or a valid report
  // skipped as unknown) right before the failure. The error line the caller
  // prints is the whole report of a failed send.
  if (state.failure == ErrorKind::SendFailed) return true;
  print_bridge_report(state);
  return true;
}

}  // namespace vq

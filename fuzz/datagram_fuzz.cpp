// Any byte string as a datagram at a keyed receiver's session: the checks that
// cost no MAC (size, token number, counter) and the MAC come first, nothing
// is forwarded or answered unless the bytes are
// exactly what the holder of the session key produced, a forged or
// mismatched datagram never ends the session, and a genuine one passes
// exactly once (a replay fails on its counter).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "protocol/frame.h"
#include "protocol/link_auth.h"
#include "transport/receiver_forwarder.h"

namespace {

class CountingLink : public vq::SerialLink {
 public:
  vq::Status write_all(const std::uint8_t*, std::size_t) override {
    ++written;
    return vq::ok();
  }
  const std::string& name() const override { return name_; }
  std::size_t written = 0;

 private:
  std::string name_ = "fuzz";
};

const vq::SessionKey& session_key() {
  static const vq::SessionKey key(vq::crypto::HmacKey{0x5a, 0x01, 0x02});
  return key;
}

std::uint64_t now_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(vq::MonoClock::now().time_since_epoch())
          .count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vq::CapturingConsole console;
  vq::set_process_console(&console);
  auto* counting = new CountingLink;
  std::unique_ptr<vq::SerialLink> link(counting);
  vq::ForwarderSettings settings;
  settings.quiet = true;
  settings.datagrams = true;
  vq::FrameForwarder forwarder(link, settings, vq::FrameVerifier(session_key()));
  const vq::FreshnessToken token = forwarder.answer(vq::MonoClock::now(), true).token;
  const std::span<const std::uint8_t> input(data, size);

  // The raw bytes: only a datagram whose tag is right for its first 40
  // bytes under the session key may count as authentic.
  const vq::FrameForwarder::Outcome raw = forwarder.handle_datagram(input);
  if (raw.handled == vq::FrameForwarder::Handled::BadTag) std::abort();
  if (raw.authentic) {
    if (size != vq::kSignedFrameSize) std::abort();
    const vq::crypto::HmacSha256Keyed mac(session_key().bytes());
    const vq::crypto::Hmac tag = mac.mac(input.first(vq::kSignedOffsetTag));
    if (!std::equal(tag.begin(), tag.begin() + vq::kFrameTagSize,
                    input.begin() + vq::kSignedOffsetTag)) {
      std::abort();
    }
  }
  const std::size_t after_raw = counting->written;

  // A genuine datagram with the input XORed into it: it passes only when the
  // input changed nothing, and then exactly once.
  const vq::EncodedFrame frame = vq::encode_frame(vq::CommandFrame{.seq = 7});
  const vq::SignedFrame genuine =
      vq::sign_frame(session_key(), frame, now_micros() + (1ULL << 40), token);
  vq::SignedFrame changed = genuine;
  for (std::size_t i = 0; i < size && i < changed.size(); ++i) changed[i] ^= data[i];
  const bool unchanged = changed == genuine;
  const vq::FrameForwarder::Outcome first = forwarder.handle_datagram(changed);
  if (first.handled == vq::FrameForwarder::Handled::BadTag) std::abort();
  if (first.authentic != unchanged) std::abort();
  if (unchanged && first.handled != vq::FrameForwarder::Handled::Forwarded) std::abort();
  if (!unchanged && counting->written != after_raw) std::abort();
  const vq::FrameForwarder::Outcome again = forwarder.handle_datagram(changed);
  if (again.authentic || again.handled == vq::FrameForwarder::Handled::Forwarded) std::abort();
  vq::set_process_console(nullptr);
  return 0;
}

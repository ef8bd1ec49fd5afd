// Cost of the authenticated link per frame: signing on the sender, checking
// (tag and counter) and the stale-command guard on the receiver, reported as
// time per frame (per_frame) besides the item rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "protocol/frame_age_guard.h"
#include "protocol/link_auth.h"

namespace {

benchmark::Counter per_frame(const benchmark::State& state) {
  return benchmark::Counter(static_cast<double>(state.iterations()),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

vq::SessionKey bench_session_key() {
  vq::crypto::HmacKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x80 + i);
  return vq::SessionKey(bytes);
}

std::vector<vq::EncodedFrame> bench_frames() {
  std::vector<vq::EncodedFrame> frames;
  for (std::uint16_t i = 0; i < 256; ++i) {
    frames.push_back(vq::encode_frame(vq::make_command_frame(
        i, (i & 1) != 0, (i & 2) != 0, (i & 4) != 0, i * 7 - 900, 900 - i * 5)));
  }
  return frames;
}

void BM_SignFrame(benchmark::State& state) {
  const std::vector<vq::EncodedFrame> frames = bench_frames();
  vq::FrameSigner signer(bench_session_key());
  vq::MonoTime now{std::chrono::seconds(1)};
  std::size_t index = 0;
  for (auto _ : state) {
    now += std::chrono::microseconds(50);
    const vq::SignedFrame message = signer.sign(frames[index], now);
    index = (index + 1) & 0xFF;
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_frame"] = per_frame(state);
}
BENCHMARK(BM_SignFrame);

// Messages are signed ahead in batches outside the timing, with rising
// counters, so every timed check is an accepting one (the full cost).
void BM_VerifyFrame(benchmark::State& state) {
  const std::vector<vq::EncodedFrame> frames = bench_frames();
  const vq::SessionKey key = bench_session_key();
  vq::FrameVerifier verifier(key);
  std::vector<vq::SignedFrame> batch(4096);
  std::uint64_t counter = 0;
  std::size_t index = batch.size();
  for (auto _ : state) {
    if (index == batch.size()) {
      state.PauseTiming();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i] = vq::sign_frame(key, frames[i & 0xFF], ++counter);
      }
      index = 0;
      state.ResumeTiming();
    }
    auto result = verifier.verify(batch[index++]);
    benchmark::DoNotOptimize(result);
  }
  if (verifier.accepted() != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a signed frame was dropped");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_frame"] = per_frame(state);
}
BENCHMARK(BM_VerifyFrame);

// A message with a wrong tag costs the same MAC: flooding with forgeries is
// no cheaper to refuse than a real frame is to accept.
void BM_RejectForgedFrame(benchmark::State& state) {
  const vq::SessionKey key = bench_session_key();
  vq::FrameVerifier verifier(key);
  vq::SignedFrame forged = vq::sign_frame(key, bench_frames()[0], 1);
  forged.back() ^= 0x01;
  for (auto _ : state) {
    auto result = verifier.verify(forged);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_frame"] = per_frame(state);
}
BENCHMARK(BM_RejectForgedFrame);

void BM_FrameAgeGuard(benchmark::State& state) {
  vq::FrameAgeGuard guard;
  std::uint64_t counter = 1'000'000;
  vq::MonoTime arrival{std::chrono::seconds(50)};
  for (auto _ : state) {
    counter += 1000;
    arrival += std::chrono::microseconds(1000);
    auto verdict = guard.check(counter, arrival);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_frame"] = per_frame(state);
}
BENCHMARK(BM_FrameAgeGuard);

}  // namespace

// The machine core's parser on this computer: one 16-byte frame per
// iteration, fed byte by byte as a board's receive loop does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/frame_parser.h"
#include "protocol/frame.h"

namespace {

void BM_MachineParseFrame(benchmark::State& state) {
  // Distinct frames (seq, sticks), made before timing starts.
  std::vector<vq::EncodedFrame> frames;
  for (int i = 0; i < 1024; ++i) {
    frames.push_back(vq::encode_frame(vq::make_command_frame(static_cast<std::uint16_t>(i), true,
                                                             false, true, i - 512, 512 - i)));
  }
  vqfw::FrameParser parser;
  vqfw::MachineCommand command;
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::uint8_t byte : frames[next]) benchmark::DoNotOptimize(parser.feed(byte, &command));
    next = (next + 1) % frames.size();
  }
  if (parser.accepted() != state.iterations()) state.SkipWithError("a frame was not accepted");
}
BENCHMARK(BM_MachineParseFrame);

}  // namespace

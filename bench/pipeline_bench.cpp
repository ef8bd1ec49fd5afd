// Cost of the per-report pipeline (decode -> map -> encode) and of the
// receiver's frame check, reported as time per report (per_report) and per
// frame (per_frame) besides the item rate.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "app/settings.h"
#include "controller/report.h"
#include "protocol/frame.h"
#include "protocol/mapping.h"

namespace {

using Report = std::array<std::uint8_t, 8>;

// CPU seconds per iteration, printed with an SI prefix (e.g. "85n" = 85 ns).
benchmark::Counter per_item(const benchmark::State& state) {
  return benchmark::Counter(static_cast<double>(state.iterations()),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A sweep of varied reports, so branch prediction does not see one input.
std::vector<Report> make_reports() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<Report> reports(1024);
  for (auto& report : reports) {
    report[0] = vq::kReportId;
    for (std::size_t i = 1; i < report.size(); ++i) {
      report[i] = static_cast<std::uint8_t>(byte(rng));
    }
  }
  return reports;
}

void BM_ReportToEncodedFrame(benchmark::State& state) {
  const std::vector<Report> reports = make_reports();
  const vq::MappingSettings config = vq::mapping_settings(vq::BridgeConfig{});
  const vq::InvertFlags inverts = config.inverts;
  vq::Calibration calibration;
  calibration.servo_min = -0.8f;
  calibration.servo_max = 0.9f;
  std::uint32_t seq = 0;
  std::size_t index = 0;
  for (auto _ : state) {
    const Report& report = reports[index];
    index = (index + 1) & (reports.size() - 1);
    const auto decoded = vq::decode_report(report.data(), report.size());
    const vq::MappedFrame mapped =
        vq::build_command_frame(*decoded, seq++, config, inverts, calibration);
    const vq::EncodedFrame encoded = vq::encode_frame(mapped.frame);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_report"] = per_item(state);
}
BENCHMARK(BM_ReportToEncodedFrame);

void BM_DecodeFrame(benchmark::State& state) {
  std::vector<vq::EncodedFrame> frames;
  for (std::uint16_t i = 0; i < 256; ++i) {
    frames.push_back(vq::encode_frame(vq::make_command_frame(
        i, (i & 1) != 0, (i & 2) != 0, (i & 4) != 0, i * 7 - 900, 900 - i * 5)));
  }
  std::size_t index = 0;
  for (auto _ : state) {
    const vq::EncodedFrame& frame = frames[index];
    index = (index + 1) & 0xFF;
    auto decoded = vq::decode_frame(frame.data(), frame.size());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_frame"] = per_item(state);
}
BENCHMARK(BM_DecodeFrame);

}  // namespace

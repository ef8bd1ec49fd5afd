// Any recording text: no crash; an accepted recording holds reports the
// writer can write back to the same reports, every cut of it reads as its
// complete lines, and its replay delivers every report in order, none early.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/recording.h"

namespace {

class StringSink : public vq::RecordingSink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  vq::Status write_line(std::string_view line) override {
    if (line.empty() || line.back() != '\n') std::abort();
    text_.append(line);
    return vq::ok();
  }

 private:
  std::string& text_;
};

class FakeClock : public vq::Clock {
 public:
  vq::MonoTime now() override { return now_; }
  vq::MonoTime now_ = vq::MonoTime{} + std::chrono::hours(1);
};

class FakeSleeper : public vq::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep_until(vq::MonoTime deadline) override {
    clock_.now_ = std::max(clock_.now_, deadline);
  }

 private:
  FakeClock& clock_;
};

void check_reports(const std::vector<vq::RecordedReport>& reports) {
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const vq::RecordedReport& report = reports[i];
    if (report.bytes.empty() || report.bytes.size() > vq::kRecordingMaxReportLength) std::abort();
    if (report.at.count() < 0 || report.at.count() > vq::kRecordingMaxTimeUs) std::abort();
    if (i > 0 && report.at < reports[i - 1].at) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    (void)vq::parse_recording_line(text.substr(start, end - start));
    start = end + 1;
  }

  const auto parsed = vq::RecordingReader::parse(text, "fuzz.vqr");
  if (!parsed) {
    const std::string& error = parsed.error().text();
    if (error.rfind("fuzz.vqr:", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  check_reports(*parsed);

  // Written back, the reports read as the same reports.
  std::string written;
  {
    auto writer = vq::RecordingWriter::start(std::make_unique<StringSink>(written));
    if (!writer) std::abort();
    for (const auto& report : *parsed) {
      if (!writer->write(report.at, report.bytes.data(), report.bytes.size())) std::abort();
    }
  }
  const auto reread = vq::RecordingReader::parse(written, "written.vqr");
  if (!reread || *reread != *parsed) std::abort();

  // A cut (where the input's first byte says) reads as the complete lines
  // before it, plus at most a shortened last report.
  if (!written.empty()) {
    const std::size_t cut = size > 0 ? data[0] * written.size() / 256 : 0;
    const auto prefix = vq::RecordingReader::parse(std::string_view(written).substr(0, cut), "cut");
    if (!prefix || prefix->size() > parsed->size()) std::abort();
    for (std::size_t i = 0; i < prefix->size(); ++i) {
      const auto& got = (*prefix)[i];
      const auto& whole = (*parsed)[i];
      if (got.at != whole.at || got.bytes.size() > whole.bytes.size() ||
          !std::equal(got.bytes.begin(), got.bytes.end(), whole.bytes.begin())) {
        std::abort();
      }
      if (i + 1 < prefix->size() && got.bytes != whole.bytes) std::abort();
    }
  }

  // The replay, bounded: every report in order, none before its time.
  FakeClock clock;
  FakeSleeper sleeper(clock);
  const vq::MonoTime start = clock.now_;
  vq::RecordingReportSource source(*parsed, vq::ReplayOptions{}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  std::size_t delivered = 0;
  for (int reads = 0; reads < 64 && !source.at_end_of_input(); ++reads) {
    const auto got = source.read(buffer.data(), 50);
    if (!got) std::abort();
    if (*got == 0) continue;
    const vq::RecordedReport& expected = (*parsed)[delivered];
    if (*got != expected.bytes.size() ||
        !std::equal(expected.bytes.begin(), expected.bytes.end(), buffer.begin())) {
      std::abort();
    }
    if (clock.now_ - start < expected.at - parsed->front().at) std::abort();
    ++delivered;
  }
  if (source.at_end_of_input() && delivered != parsed->size()) std::abort();
  return 0;
}

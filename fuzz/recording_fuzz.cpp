// Any recording text: no crash; an accepted recording holds reports and
// telemetry lines the writer can write back to the same recording, every cut
// of it reads as its complete lines, and its replay delivers every report and
// every telemetry line in order, none early.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controller/recording.h"

namespace {

// Collects the writer's lines in a string the caller owns. RecordingWriter::start takes the sink
// over as a unique_ptr, so the text has to live outside it and must outlast the writer.
class StringSink : public vq::RecordingSink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  vq::Status write_line(std::string_view line) override {
    // Lines are appended with nothing added between them, so each must bring its own newline or
    // two would fuse into one.
    if (line.empty() || line.back() != '\n') std::abort();
    text_.append(line);
    return vq::ok();
  }

 private:
  std::string& text_;
};

// Time stands still here until now_ is set. FakeSleeper shares the clock by reference and moves it
// on, so a replay of hours runs without waiting.
class FakeClock : public vq::Clock {
 public:
  vq::MonoTime now() override { return now_; }
  vq::MonoTime now_ = vq::MonoTime{} + std::chrono::hours(1);
};

class FakeSleeper : public vq::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep_until(vq::MonoTime deadline) override {
    // Taking the larger value keeps time from going back: at 5 s, a deadline of 3 s leaves the
    // clock at 5 s.
    clock_.now_ = std::max(clock_.now_, deadline);
  }

 private:
  FakeClock& clock_;
};

// Holds a parsed recording to its ranges and time order before it is written back and replayed.
// Equal times are fine, since only a step back aborts.
void check_recording(const vq::Recording& recording) {
  const std::vector<vq::RecordedReport>& reports = recording.reports;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const vq::RecordedReport& report = reports[i];
    if (report.bytes.empty() || report.bytes.size() > vq::kRecordingMaxReportLength) std::abort();
    if (report.at.count() < 0 || report.at.count() > vq::kRecordingMaxTimeUs) std::abort();
    if (i > 0 && report.at < reports[i - 1].at) std::abort();
  }
  const std::vector<vq::RecordedTelemetry>& telemetry = recording.telemetry;
  if (recording.version == 1 && !telemetry.empty()) std::abort();
  for (std::size_t i = 0; i < telemetry.size(); ++i) {
    const vq::RecordedTelemetry& line = telemetry[i];
    if (line.at.count() < 0 || line.at.count() > vq::kRecordingMaxTimeUs) std::abort();
    if (i > 0 && line.at < telemetry[i - 1].at) std::abort();
    if (line.kind == vq::RecordedTelemetryKind::Frame && !vq::check_recorded_telemetry(line.frame))
      std::abort();
  }
}

// Writes the lines of recording back in time order (reports first at equal
// times; the reader keeps each kind's order, so that is the same recording).
std::string write_back(const vq::Recording& recording) {
  std::string written;
  auto writer = vq::RecordingWriter::start(std::make_unique<StringSink>(written));
  if (!writer) std::abort();
  std::size_t t = 0;
  for (const auto& report : recording.reports) {
    // t carries on from one report to the next. With a report at 5 us, telemetry at 4 us goes out
    // before it and telemetry at 5 us after it.
    while (t < recording.telemetry.size() && recording.telemetry[t].at < report.at) {
      if (!writer->write_telemetry(recording.telemetry[t++])) std::abort();
    }
    if (!writer->write(report.at, report.bytes.data(), report.bytes.size())) std::abort();
  }
  // What is left is telemetry at or after the last report's time, or all of it when there are no
  // reports.
  while (t < recording.telemetry.size()) {
    if (!writer->write_telemetry(recording.telemetry[t++])) std::abort();
  }
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The <= gives the empty rest after a final newline its own pass, and an empty input one empty
  // line. Without a newline, find returns npos and min turns that into the end of the text.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    (void)vq::parse_recording_line(line, 1);
    const auto parsed = vq::parse_recording_line(line, 2);
    // A line alone written back reads as itself.
    if (parsed && *parsed) {
      if (const auto* telemetry = std::get_if<vq::RecordedTelemetry>(&**parsed)) {
        const std::string again = vq::format_recording_telemetry_line(*telemetry);
        // The last character of the formatted line is left off, as the lines cut from the input
        // above also come without their newline.
        const auto reread = vq::parse_recording_line(
            std::string_view(again).substr(0, again.size() - 1), vq::kRecordingVersion);
        if (!reread || !*reread || **reread != **parsed) std::abort();
      }
    }
    start = end + 1;
  }

  const auto parsed = vq::RecordingReader::parse(text, "fuzz.vqr");
  if (!parsed) {
    const std::string& error = parsed.error().text();
    if (error.rfind("fuzz.vqr:", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  check_recording(*parsed);

  // Written back, the lines read as the same recording (in this version).
  const std::string written = write_back(*parsed);
  const auto reread = vq::RecordingReader::parse(written, "written.vqr");
  // The version is compared with the writer's, not with the input's: a version 1 text comes back
  // in the current version.
  if (!reread || reread->reports != parsed->reports || reread->telemetry != parsed->telemetry ||
      reread->version != vq::kRecordingVersion) {
    std::abort();
  }

  // A cut (where the input's first byte says) reads as the complete lines
  // before it, plus at most a shortened last report.
  if (!written.empty()) {
    // The first byte scales the cut: 128 with 1000 characters gives 500, and 255 gives 996, so the
    // cut falls short of the full text. A cut of 0 leaves an empty text, which must be accepted
    // too.
    const std::size_t cut = size > 0 ? data[0] * written.size() / 256 : 0;
    const auto prefix = vq::RecordingReader::parse(std::string_view(written).substr(0, cut), "cut");
    if (!prefix || prefix->reports.size() > parsed->reports.size() ||
        prefix->telemetry.size() > parsed->telemetry.size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < prefix->telemetry.size(); ++i) {
      if (prefix->telemetry[i] != parsed->telemetry[i]) std::abort();
    }
    for (std::size_t i = 0; i < prefix->reports.size(); ++i) {
      const auto& got = prefix->reports[i];
      const auto& whole = parsed->reports[i];
      // The size test has to come before std::equal, which reads as many bytes from whole as got
      // has.
      if (got.at != whole.at || got.bytes.size() > whole.bytes.size() ||
          !std::equal(got.bytes.begin(), got.bytes.end(), whole.bytes.begin())) {
        std::abort();
      }
      if (i + 1 < prefix->reports.size() && got.bytes != whole.bytes) std::abort();
    }
  }

  // The replay, bounded: every report and telemetry line in order, none
  // before its time.
  FakeClock clock;
  FakeSleeper sleeper(clock);
  const vq::MonoTime start = clock.now_;
  // Replay time counts from the earliest item of either kind. Starting at the maximum lets min
  // work when only telemetry is present.
  std::chrono::microseconds origin = std::chrono::microseconds::max();
  if (!parsed->reports.empty()) origin = parsed->reports.front().at;
  if (!parsed->telemetry.empty()) origin = std::min(origin, parsed->telemetry.front().at);
  const std::vector<vq::RecordedReport> reports = parsed->reports;
  const std::vector<vq::RecordedTelemetry> telemetry = parsed->telemetry;
  vq::RecordingReportSource source(*parsed, vq::ReplayOptions{}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  std::size_t delivered = 0;
  std::size_t telemetry_taken = 0;
  // The bound of 64 reads keeps long recordings cheap, so the replay may stop before its end.
  for (int reads = 0; reads < 64 && !source.at_end_of_input(); ++reads) {
    const auto got = source.read(buffer.data(), 50);
    if (!got) std::abort();
    for (const vq::ReplayedTelemetry& item : source.take_due_telemetry(clock.now_)) {
      if (telemetry_taken >= telemetry.size()) std::abort();
      const vq::RecordedTelemetry& expected = telemetry[telemetry_taken++];
      if (item.line != expected || item.due > clock.now_) std::abort();
      // With the origin at 2000 us, a line recorded at 5000 us must be due exactly 3000 us after
      // the start.
      if (item.due - start != expected.at - origin) std::abort();
    }
    // A read may bring no report; the telemetry due by then has been checked already.
    if (*got == 0) continue;
    const vq::RecordedReport& expected = reports[delivered];
    if (*got != expected.bytes.size() ||
        !std::equal(expected.bytes.begin(), expected.bytes.end(), buffer.begin())) {
      std::abort();
    }
    if (clock.now_ - start < expected.at - origin) std::abort();
    ++delivered;
  }
  // Only a replay that reached its end must have delivered every report; one stopped by the read
  // bound may have some left.
  if (source.at_end_of_input() && delivered != reports.size()) std::abort();
  return 0;
}

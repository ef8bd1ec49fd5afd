// Recorded controller sessions: the file format, its reader and writer, a
// ReportSource that replays a recording with its original timing, and a tap
// that records what another ReportSource delivers.
//
// File layout (text, one item per line, '\n' ends a line; a '\r' before it is
// ignored, so is whitespace around fields):
//
//   velquarin-recording 1           header: kRecordingMagic and the version
//   # any text                      comment ('#' to the end of a line)
//                                   blank line
//   0 0580807f80808000              a report: TIME BYTES
//   20000 0581807e80808000 # tilt   a report with a comment after it
//
// TIME is the decimal count of microseconds since the first report (digits
// only, at most kRecordingMaxTimeUs), never less than the previous line's.
// BYTES is the report in hex as one field, two digits per byte, 1 to
// kRecordingMaxReportLength bytes; the writer uses lower case, the reader
// takes either. Replay delivers each report at TIME minus the first report's
// TIME after it starts, so a file cut at its start replays without a pause.
//
// The writer hands each line, newline included, to the operating system in
// one write as soon as the report is read, so a crash or a full disk leaves at
// most the last line incomplete. The reader therefore takes a last line
// without a newline only when it parses as a whole and ignores it silently
// otherwise; every other malformed line is an error "FILE:LINE: reason".
//
// Threads: every object here belongs to the thread that uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "controller/report_source.h"

namespace vq {

inline constexpr std::string_view kRecordingMagic = "velquarin-recording";
inline constexpr int kRecordingVersion = 1;
inline constexpr std::string_view kRecordingHeader = "velquarin-recording 1";
inline constexpr char kRecordingCommentMark = '#';
inline constexpr std::size_t kRecordingMaxReportLength = kReportBufferSize;
// About eleven and a half days; keeps every replay time far from overflow.
inline constexpr std::int64_t kRecordingMaxTimeUs = 1'000'000'000'000;
// Between the last report of one pass of a looped replay and the first of the
// next: one report period of a controller sending 50 reports a second.
inline constexpr auto kReplayLoopGap = std::chrono::milliseconds(20);

struct RecordedReport {
  std::chrono::microseconds at{0};  // since the first report
  std::vector<std::uint8_t> bytes;  // 1 to kRecordingMaxReportLength

  friend bool operator==(const RecordedReport&, const RecordedReport&) = default;
};

// One report line without its newline: the report, or nothing for a blank or
// comment-only line. Errors carry the reason alone ("bad hex byte \"0g\"").
// Checks the line on its own; the order of times is the reader's business.
Result<std::optional<RecordedReport>> parse_recording_line(std::string_view line);

// The header line without its newline.
Status parse_recording_header(std::string_view line);

// The lines of one recording in order. name is what errors call the file.
class RecordingReader {
 public:
  explicit RecordingReader(std::string name) : name_(std::move(name)) {}

  // One complete line without its newline (the first is the header). Errors
  // are "NAME:LINE: reason".
  Result<std::optional<RecordedReport>> next_line(std::string_view line);
  // Lines given so far.
  std::size_t line_number() const { return line_number_; }

  // A whole file's text, including the rule for a last line without newline.
  static Result<std::vector<RecordedReport>> parse(std::string_view text, std::string name);

 private:
  std::string name_;
  std::size_t line_number_ = 0;
  std::optional<std::chrono::microseconds> last_time_;
};

// Reads and parses the file at path. A file that cannot be read, or holds no
// report, is an error naming it.
Result<std::vector<RecordedReport>> load_recording(const std::string& path);

// "20000 0581807e80808000\n"
std::string format_recording_line(std::chrono::microseconds at, const std::uint8_t* bytes,
                                  std::size_t length);

// Where recording lines go. write_line gets one whole line, newline included,
// and returns once the operating system has it, in one write.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  virtual Status write_line(std::string_view line) = 0;
};

// Creates (or empties) the file at path. Error: "cannot create recording
// PATH: reason"; a failed write gives "failed to write recording PATH: reason".
Result<std::unique_ptr<RecordingSink>> create_recording_file(const std::string& path);

class RecordingWriter {
 public:
  // Writes the header at once, so a recording that cannot be written fails
  // before any report is read.
  static Result<RecordingWriter> start(std::unique_ptr<RecordingSink> sink);
  // create_recording_file, then start.
  static Result<RecordingWriter> create(const std::string& path);

  // One report. at is clamped to the previous report's time, so a file is
  // always readable; an empty or over-long report, or a time beyond
  // kRecordingMaxTimeUs, is an error. After the first failed write every
  // later call fails with the same error, so a damaged line can only be
  // the last.
  Status write(std::chrono::microseconds at, const std::uint8_t* bytes, std::size_t length);

 private:
  explicit RecordingWriter(std::unique_ptr<RecordingSink> sink) : sink_(std::move(sink)) {}

  std::unique_ptr<RecordingSink> sink_;
  std::chrono::microseconds last_time_{0};
  std::optional<Error> failure_;
};

struct ReplayOptions {
  bool loop = false;  // start again from the top instead of ending
};

// Replays reports (non-empty, times non-decreasing) as a controller would
// send them: the first read starts the clock of the replay and each report is
// delivered no earlier than its time after that start. A read waits for the
// next report through the Sleeper only as long as its timeout allows; reports
// that are already due come back to back, none is dropped. Without loop,
// at_end_of_input() turns true once the last report has been delivered. With
// loop, the next pass starts kReplayLoopGap after the last report of the
// previous one, times rising on.
class RecordingReportSource : public ReportSource {
 public:
  RecordingReportSource(std::vector<RecordedReport> reports, ReplayOptions options,
                        Clock& clock = steady_clock(), Sleeper& sleeper = steady_sleeper());

  Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override;
  bool at_end_of_input() const override;

  std::size_t report_count() const { return reports_.size(); }
  // From the first report to the last of one pass.
  std::chrono::microseconds duration() const;
  // Completed passes (a looped replay).
  std::uint64_t passes() const { return passes_; }

 private:
  MonoTime due_time(std::size_t index) const;

  std::vector<RecordedReport> reports_;
  ReplayOptions options_;
  Clock& clock_;
  Sleeper& sleeper_;
  std::optional<MonoTime> start_;
  std::chrono::microseconds pass_offset_{0};
  std::size_t next_ = 0;
  std::uint64_t passes_ = 0;
};

// load_recording, then a RecordingReportSource on the steady clock.
Result<std::unique_ptr<RecordingReportSource>> open_recording(const std::string& path,
                                                              ReplayOptions options);

// Forwards every read to inner and records each report it returns, with its
// time since the first one on clock. A failed write ends the read with the
// write's error: the session stops rather than run on unrecorded.
class RecordingTap : public ReportSource {
 public:
  RecordingTap(std::unique_ptr<ReportSource> inner, RecordingWriter writer,
               Clock& clock = steady_clock());

  Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override;
  bool at_end_of_input() const override { return inner_->at_end_of_input(); }

  ReportSource& inner() { return *inner_; }

 private:
  std::unique_ptr<ReportSource> inner_;
  RecordingWriter writer_;
  Clock& clock_;
  std::optional<MonoTime> first_;
};

}  // namespace vq

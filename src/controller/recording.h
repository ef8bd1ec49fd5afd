// Recorded controller sessions: the file format, its reader and writer, a
// ReportSource that replays a recording with its original timing, and a tap
// that records what another ReportSource delivers, with the machine's
// telemetry the run received beside the reports.
//
// File layout (text, one item per line, '\n' ends a line; a '\r' before it is
// ignored, so is whitespace around fields):
//
//   velquarin-recording 2           header: kRecordingMagic and the version
//   # any text                      comment ('#' to the end of a line)
//                                   blank line
//   0 f on                          feed: TIME f on/off (version 2 only)
//   0 0580807f80808000              a report: TIME BYTES
//   20000 0581807e80808000 # tilt   a report with a comment after it
//   31250 t 5a01010000...           telemetry: TIME t FRAME (version 2 only)
//
// TIME is the decimal count of microseconds since the first line (digits
// only, at most kRecordingMaxTimeUs), never less than the previous line's.
// BYTES is the report in hex as one field, two digits per byte, 1 to
// kRecordingMaxReportLength bytes; the writer uses lower case, the reader
// takes either. FRAME is a telemetry frame as the machine sent it, 32 hex
// digits, its first byte 5a and its CRC checked. Version 1 files hold only
// reports and read as they always did. Replay delivers each line at TIME
// minus the first line's TIME after it starts, so a file cut at its start
// replays without a pause.
//
// The writer hands each line, newline included, to the operating system in
// one write as soon as the report is read, so a crash or a full disk leaves at
// most the last line incomplete. The reader therefore takes a last line
// without a newline only when it parses as a whole and ignores it silently
// otherwise; every other malformed line is an error "FILE:LINE: reason".
//
// Threads: every object here belongs to the thread that uses it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "controller/report_source.h"

namespace vq {

inline constexpr std::string_view kRecordingMagic = "velquarin-recording";
// The version this program writes; it reads kRecordingOldestVersion up to it.
inline constexpr int kRecordingVersion = 2;
inline constexpr int kRecordingOldestVersion = 1;
inline constexpr std::string_view kRecordingHeader = "velquarin-recording 2";
inline constexpr char kRecordingCommentMark = '#';
inline constexpr std::size_t kRecordingMaxReportLength = kReportBufferSize;
// The second field of a telemetry line and of a feed line (either case).
inline constexpr std::string_view kRecordingTelemetryMark = "t";
inline constexpr std::string_view kRecordingFeedMark = "f";
inline constexpr std::string_view kRecordingFeedOn = "on";
inline constexpr std::string_view kRecordingFeedOff = "off";
// A telemetry frame: 16 bytes, first byte kRecordingTelemetryMagic, the last
// two the CRC-16/CCITT-FALSE of the first 14, low byte first (the machine's
// own frame; this layer checks it without knowing its fields).
inline constexpr std::size_t kRecordingTelemetryLength = 16;
inline constexpr std::uint8_t kRecordingTelemetryMagic = 0x5A;
// About eleven and a half days; keeps every replay time far from overflow.
inline constexpr std::int64_t kRecordingMaxTimeUs = 1'000'000'000'000;
// Between the last report of one pass of a looped replay and the first of the
// next: one report period of a controller sending 50 reports a second.
inline constexpr auto kReplayLoopGap = std::chrono::milliseconds(20);

using RecordedTelemetryFrame = std::array<std::uint8_t, kRecordingTelemetryLength>;

struct RecordedReport {
  std::chrono::microseconds at{0};  // since the first line
  std::vector<std::uint8_t> bytes;  // 1 to kRecordingMaxReportLength

  friend bool operator==(const RecordedReport&, const RecordedReport&) = default;
};

// What a telemetry or feed line says: a frame arrived, or whether telemetry
// comes at all (on: the far end sends it; off: it said it sends none).
enum class RecordedTelemetryKind : std::uint8_t { Frame, FeedOn, FeedOff };

struct RecordedTelemetry {
  std::chrono::microseconds at{0};  // since the first line
  RecordedTelemetryKind kind = RecordedTelemetryKind::Frame;
  RecordedTelemetryFrame frame{};  // Frame only; zero otherwise

  friend bool operator==(const RecordedTelemetry&, const RecordedTelemetry&) = default;
};

using RecordingLine = std::variant<RecordedReport, RecordedTelemetry>;

// A whole recording: the reports and, apart, the telemetry and feed lines,
// each in file order (their times interleave).
struct Recording {
  int version = kRecordingVersion;
  std::vector<RecordedReport> reports;
  std::vector<RecordedTelemetry> telemetry;

  friend bool operator==(const Recording&, const Recording&) = default;
};

// Whether frame is a telemetry frame whose CRC checks; the reason otherwise
// ("telemetry CRC 1234 does not match its bytes (abcd)").
Status check_recorded_telemetry(std::span<const std::uint8_t> frame);

// One line without its newline, read as a line of a file of `version`: a
// report or telemetry line, or nothing for a blank or comment-only line.
// Errors carry the reason alone ("bad hex byte \"0g\""). Checks the line on
// its own; the order of times is the reader's business.
Result<std::optional<RecordingLine>> parse_recording_line(std::string_view line,
                                                          int version = kRecordingVersion);

// The header line without its newline: the file's version.
Result<int> parse_recording_header(std::string_view line);

// The lines of one recording in order. name is what errors call the file.
class RecordingReader {
 public:
  explicit RecordingReader(std::string name) : name_(std::move(name)) {}

  // One complete line without its newline (the first is the header). Errors
  // are "NAME:LINE: reason".
  Result<std::optional<RecordingLine>> next_line(std::string_view line);
  // Lines given so far.
  std::size_t line_number() const { return line_number_; }
  // The header's version, once the header was read.
  int version() const { return version_; }

  // A whole file's text, including the rule for a last line without newline.
  static Result<Recording> parse(std::string_view text, std::string name);

 private:
  std::string name_;
  std::size_t line_number_ = 0;
  int version_ = kRecordingVersion;
  std::optional<std::chrono::microseconds> last_time_;
};

// Reads and parses the file at path. A file that cannot be read, or holds no
// report, is an error naming it.
Result<Recording> load_recording(const std::string& path);

// "20000 0581807e80808000\n"
std::string format_recording_line(std::chrono::microseconds at, const std::uint8_t* bytes,
                                  std::size_t length);
// "31250 t 5a01...\n", "0 f on\n"
std::string format_recording_telemetry_line(const RecordedTelemetry& line);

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

  // One report. at is clamped to the previous line's time, so a file is
  // always readable; an empty or over-long report, or a time beyond
  // kRecordingMaxTimeUs, is an error. After the first failed write every
  // later call fails with the same error, so a damaged line can only be
  // the last.
  Status write(std::chrono::microseconds at, const std::uint8_t* bytes, std::size_t length);
  // One telemetry or feed line, as write does; a frame the reader would
  // refuse (check_recorded_telemetry) is an error and nothing is written.
  Status write_telemetry(const RecordedTelemetry& line);
  // The error of the write that failed, which every later one repeats.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  explicit RecordingWriter(std::unique_ptr<RecordingSink> sink) : sink_(std::move(sink)) {}
  Status put(std::chrono::microseconds at, const std::string& line);

  std::unique_ptr<RecordingSink> sink_;
  std::chrono::microseconds last_time_{0};
  std::optional<Error> failure_;
};

struct ReplayOptions {
  bool loop = false;  // start again from the top instead of ending
};

// A telemetry or feed line of a replay, with the time it fell due.
struct ReplayedTelemetry {
  MonoTime due{};
  RecordedTelemetry line;
  // The pass of a looped replay it belongs to, from 0.
  std::uint64_t pass = 0;
};

// Replays reports (times non-decreasing) as a controller would send them: the
// first read starts the clock of the replay and each report is delivered no
// earlier than its time after that start. A read waits for the next report
// through the Sleeper only as long as its timeout allows; reports that are
// already due come back to back, none is dropped. Without loop,
// at_end_of_input() turns true once the last report has been delivered. With
// loop, the next pass starts kReplayLoopGap after the last line of the
// previous one, times rising on. The telemetry lines fall due on the same
// clock; take_due_telemetry hands them out, the reader of the reports
// polling it as it goes.
class RecordingReportSource : public ReportSource {
 public:
  RecordingReportSource(Recording recording, ReplayOptions options, Clock& clock = steady_clock(),
                        Sleeper& sleeper = steady_sleeper());
  RecordingReportSource(std::vector<RecordedReport> reports, ReplayOptions options,
                        Clock& clock = steady_clock(), Sleeper& sleeper = steady_sleeper());

  Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override;
  bool at_end_of_input() const override;

  // The telemetry and feed lines due by now that were not taken yet, in
  // order, each with its due time; nothing before the first read. Never
  // waits. A looped replay polled after a pause of more than a pass gives
  // the newest pass's worth of lines.
  std::vector<ReplayedTelemetry> take_due_telemetry(MonoTime now);
  bool has_telemetry() const { return !telemetry_.empty(); }

  std::size_t report_count() const { return reports_.size(); }
  // Telemetry frames in the recording (feed lines not counted).
  std::size_t telemetry_frame_count() const;
  // From the first line to the last of one pass.
  std::chrono::microseconds duration() const;
  // Completed passes (a looped replay).
  std::uint64_t passes() const { return passes_; }

 private:
  MonoTime due_time(std::chrono::microseconds at, std::chrono::microseconds offset) const;

  std::vector<RecordedReport> reports_;
  std::vector<RecordedTelemetry> telemetry_;
  ReplayOptions options_;
  Clock& clock_;
  Sleeper& sleeper_;
  // The first line's time, of either kind, and the last's.
  std::chrono::microseconds origin_{0};
  std::chrono::microseconds last_{0};
  std::optional<MonoTime> start_;
  std::chrono::microseconds pass_offset_{0};
  std::size_t next_ = 0;
  std::uint64_t passes_ = 0;
  // The telemetry runs through its passes on its own, so a line after the
  // last report of a looped pass still comes before the next pass's.
  std::chrono::microseconds telemetry_pass_offset_{0};
  std::uint64_t telemetry_pass_ = 0;
  std::size_t next_telemetry_ = 0;
};

// load_recording, then a RecordingReportSource on the steady clock.
Result<std::unique_ptr<RecordingReportSource>> open_recording(const std::string& path,
                                                              ReplayOptions options);

// Forwards every read to inner and records each report it returns, with its
// time since the first line on clock; the owner adds the telemetry the run
// received, on the same thread, as it arrives. A failed write ends the read
// (the next one after a failed telemetry write) with the write's error: the
// session stops rather than run on unrecorded.
class RecordingTap : public ReportSource {
 public:
  RecordingTap(std::unique_ptr<ReportSource> inner, RecordingWriter writer,
               Clock& clock = steady_clock());

  Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override;
  bool at_end_of_input() const override { return inner_->at_end_of_input(); }

  // A telemetry frame that arrived at `arrived` (a time on clock), or the
  // feed's state at that time. A time before the previous line's is recorded
  // as that line's.
  Status record_telemetry(MonoTime arrived, std::span<const std::uint8_t> frame);
  Status record_feed(MonoTime at, bool on);

  ReportSource& inner() { return *inner_; }

 private:
  std::chrono::microseconds since_first(MonoTime at);

  std::unique_ptr<ReportSource> inner_;
  RecordingWriter writer_;
  Clock& clock_;
  std::optional<MonoTime> first_;
};

}  // namespace vq

// Recording files (writer, reader, the cut last line, malformed lines, the
// telemetry and feed lines of version 2 beside version 1 files), the replaying
// ReportSource against a fake clock and sleeper (nothing waits) with the
// telemetry it hands out, the recording tap, and the demo's committed
// recording.
#include "controller/recording.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "controller/report.h"
#include "protocol/telemetry_frame.h"
#include "support/process.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// The name handed to the parser, which puts it in front of its errors, as in "session.vqr:5:
// missing time". Parsing works on text in memory, so no file of this name has to exist.
constexpr char kName[] = "session.vqr";

// Time stands still until a test, a sleeper or a scripted source moves it, which is what lets the
// tests below compare delivery times exactly.
class FakeClock : public vq::Clock {
 public:
  vq::MonoTime now() override { return now_; }
  void advance(std::chrono::nanoseconds step) { now_ += step; }
  void set(vq::MonoTime time) { now_ = time; }
  microseconds since_start() const {
    return std::chrono::duration_cast<microseconds>(now_ - start_);
  }
  vq::MonoTime start() const { return start_; }

 private:
  // The start lies an hour past the clock's zero, so code that took the raw time for the time
  // since the start would be an hour off and fail.
  vq::MonoTime start_ = vq::MonoTime{} + std::chrono::hours(1);
  vq::MonoTime now_ = start_;
};

// Moves the fake clock to each deadline it is asked to wait for (or, when
// stuck, leaves it alone) and remembers the waits.
class FakeSleeper : public vq::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep_until(vq::MonoTime deadline) override {
    // Noted before the clock moves; afterwards the difference would be zero. A deadline already
    // past is kept as a negative wait.
    waits.push_back(std::chrono::duration_cast<microseconds>(deadline - clock_.now()));
    // The clock is moved forward only: a deadline in the past must not turn time back for the code
    // under test.
    if (!stuck && deadline > clock_.now()) clock_.set(deadline);
  }
  std::vector<microseconds> waits;
  bool stuck = false;

 private:
  FakeClock& clock_;
};

// Keeps the lines it is given; the line numbered fail_at (1 = header) and
// every later one fail.
class MemorySink : public vq::RecordingSink {
 public:
  // Lives outside the sink because the writer takes ownership of the sink. The test can so read
  // the lines and switch failures on or off while the writer is in use; it has to outlive the
  // writer.
  struct Shared {
    std::vector<std::string> lines;
    std::optional<std::size_t> fail_at;
  };
  explicit MemorySink(Shared& shared) : shared_(shared) {}
  vq::Status write_line(std::string_view line) override {
    // size() + 1 is the number of the line about to be written. With the header and one report
    // stored and fail_at 3, 2 + 1 >= 3 fails. A failed line is not stored, so the count stays put
    // and the failure lasts until fail_at is reset.
    if (shared_.fail_at && shared_.lines.size() + 1 >= *shared_.fail_at) {
      return vq::fail("failed to write recording mem: No space left on device");
    }
    shared_.lines.emplace_back(line);
    return vq::ok();
  }

 private:
  Shared& shared_;
};

vq::RecordingWriter start_writer(MemorySink::Shared& shared) {
  auto writer = vq::RecordingWriter::start(std::make_unique<MemorySink>(shared));
  EXPECT_TRUE(writer) << writer.error().text();
  return std::move(*writer);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

vq::RecordedReport rec(std::int64_t at_us, Bytes bytes) {
  return vq::RecordedReport{microseconds(at_us), std::move(bytes)};
}

// Eight bytes with the aileron at index 1 and the switches at index 7; the others are the same in
// each report made here.
Bytes controller_report(std::uint8_t aileron, std::uint8_t switches = 0) {
  return {5, aileron, 0x80, 0x7f, 0x80, 0x80, 0x80, switches};
}

// Covers the edges the format allows: a report of one byte and one of 64, two reports at the same
// time, and the largest time a recording can hold. The list is static, so references into it stay
// valid across calls.
const std::vector<vq::RecordedReport>& sample_reports() {
  static const std::vector<vq::RecordedReport> reports = {
      rec(0, controller_report(0x80)), rec(20'000, controller_report(0x9a, 1)),
      rec(20'000, Bytes{0x00}),  // same time: allowed
      rec(1'234'567, Bytes(64, 0xff)), rec(vq::kRecordingMaxTimeUs, controller_report(0x00)),
  };
  return reports;
}

// Made by the writer itself, so tests built on it show that writer and reader agree with each
// other. The literal look of a line is pinned separately, by the tests that compare against
// written-out strings.
std::string sample_text() {
  MemorySink::Shared shared;
  vq::RecordingWriter writer = start_writer(shared);
  for (const auto& report : sample_reports()) {
    EXPECT_TRUE(writer.write(report.at, report.bytes.data(), report.bytes.size()));
  }
  return joined(shared.lines);
}

// A telemetry frame as the machine encodes it (its CRC by the frame's own
// code, so the recording's check is tested against it).
vq::RecordedTelemetryFrame machine_frame(std::uint8_t state, std::uint16_t seq) {
  vq::TelemetryFrame frame;
  frame.state = state;
  frame.seq = seq;
  frame.supply_mv = 7400;
  frame.uptime_s = 5;
  return vq::encode_telemetry_frame(frame);
}

// Two lowercase digits for each byte, zero-padded, so 5 becomes "05". That is the form the writer
// uses, which lets expected lines be put together from this.
std::string hex_of(const vq::RecordedTelemetryFrame& frame) {
  std::string text;
  for (std::uint8_t byte : frame) text += fmt::format("{:02x}", byte);
  return text;
}

vq::RecordedTelemetry tel(std::int64_t at_us, const vq::RecordedTelemetryFrame& frame) {
  return {microseconds(at_us), vq::RecordedTelemetryKind::Frame, frame};
}

// A feed change has no telemetry bytes, so its frame is left all zero; time and kind carry the
// information.
vq::RecordedTelemetry feed(std::int64_t at_us, bool on) {
  return {microseconds(at_us),
          on ? vq::RecordedTelemetryKind::FeedOn : vq::RecordedTelemetryKind::FeedOff,
          {}};
}

// ---------------------------------------------------------------- writer

TEST(RecordingWriter, WritesHeaderThenOneWholeLinePerReport) {
  MemorySink::Shared shared;
  vq::RecordingWriter writer = start_writer(shared);
  ASSERT_EQ(shared.lines, std::vector<std::string>{"velquarin-recording 2\n"});
  // Picked for the formatting: 0xAB has to come out in lowercase, and 0x05, 0x00 and 0x0f have to
  // keep their leading zero, or the digits would no longer pair up into bytes.
  const Bytes first = {0x05, 0xAB, 0x00, 0x0f};
  const Bytes second = {0xff};
  ASSERT_TRUE(writer.write(microseconds(0), first.data(), first.size()));
  ASSERT_TRUE(writer.write(microseconds(20'001), second.data(), second.size()));
  EXPECT_EQ(shared.lines,
            (std::vector<std::string>{"velquarin-recording 2\n", "0 05ab000f\n", "20001 ff\n"}));
}

TEST(RecordingWriter, ClampsATimeBeforeThePreviousOne) {
  MemorySink::Shared shared;
  vq::RecordingWriter writer = start_writer(shared);
  const Bytes report = {0x05};
  ASSERT_TRUE(writer.write(microseconds(500), report.data(), report.size()));
  // Both 400 and -7 lie before the 500 already written, and both are written as 500. Written as
  // they are, the reader would refuse the file, since it accepts neither a falling nor a negative
  // time.
  ASSERT_TRUE(writer.write(microseconds(400), report.data(), report.size()));
  ASSERT_TRUE(writer.write(microseconds(-7), report.data(), report.size()));
  EXPECT_EQ(shared.lines.at(2), "500 05\n");
  EXPECT_EQ(shared.lines.at(3), "500 05\n");
  // Reading the text back shows that clamping keeps all three reports in a file the reader
  // accepts.
  auto parsed = vq::RecordingReader::parse(joined(shared.lines), kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->reports.size(), 3u);
}

TEST(RecordingWriter, RejectsReportsTheFileCannotHold) {
  MemorySink::Shared shared;
  vq::RecordingWriter writer = start_writer(shared);
  const Bytes too_long(vq::kRecordingMaxReportLength + 1, 0x11);
  // The pointer is good and the length is 0, so it is the length that gets refused.
  vq::Status empty = writer.write(microseconds(0), too_long.data(), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "cannot record a report of 0 bytes (1 to 64)");
  vq::Status longer = writer.write(microseconds(0), too_long.data(), too_long.size());
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "cannot record a report of 65 bytes (1 to 64)");
  // One microsecond past the limit with a length that is fine, so nothing but the time can be the
  // reason.
  vq::Status late = writer.write(microseconds(vq::kRecordingMaxTimeUs + 1), too_long.data(), 8);
  ASSERT_FALSE(late);
  EXPECT_EQ(shared.lines.size(), 1u);  // the header only
  // None of these spoils the writer.
  EXPECT_TRUE(writer.write(microseconds(1), too_long.data(), 8));
}

TEST(RecordingWriter, AfterAFailedWriteEveryLaterOneFailsWithoutWriting) {
  MemorySink::Shared shared;
  vq::RecordingWriter writer = start_writer(shared);
  const Bytes report = {0x05, 0x80};
  ASSERT_TRUE(writer.write(microseconds(0), report.data(), report.size()));
  shared.fail_at = 3;
  vq::Status failed = writer.write(microseconds(10), report.data(), report.size());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to write recording mem: No space left on device");
  shared.fail_at.reset();  // space again: the writer must not resume mid-file
  vq::Status again = writer.write(microseconds(20), report.data(), report.size());
  ASSERT_FALSE(again);
  // The writer keeps its first error and returns it again without asking the sink, which would
  // accept lines by now. A line written after a lost one would leave a gap that no reader could
  // notice.
  EXPECT_EQ(again.error(), failed.error());
  EXPECT_EQ(shared.lines.size(), 2u);
}

TEST(RecordingWriter, AHeaderThatCannotBeWrittenFailsTheStart) {
  MemorySink::Shared shared;
  shared.fail_at = 1;
  auto writer = vq::RecordingWriter::start(std::make_unique<MemorySink>(shared));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text(), "failed to write recording mem: No space left on device");
}

TEST(RecordingFile, AFileThatCannotBeCreatedIsAnErrorNamingIt) {
  vqtest::TempDir dir;
  // The parent directory does not exist, and create does not make it but passes on the system's
  // reason.
  const std::string path = dir.file("missing-directory/session.vqr");
  auto writer = vq::RecordingWriter::create(path);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text(),
            "cannot create recording " + path + ": No such file or directory");
}

TEST(RecordingFile, RoundTripThroughARealFile) {
  vqtest::TempDir dir;
  const std::string path = dir.file("session.vqr");
  {
    auto writer = vq::RecordingWriter::create(path);
    ASSERT_TRUE(writer) << writer.error().text();
    // Each line is in the file as soon as write returns, before the writer goes.
    for (const auto& report : sample_reports()) {
      ASSERT_TRUE(writer->write(report.at, report.bytes.data(), report.bytes.size()));
      // Loaded while the writer is still open: this fails if a line is held back in a buffer until
      // the file is closed.
      auto so_far = vq::load_recording(path);
      ASSERT_TRUE(so_far) << so_far.error().text();
      EXPECT_EQ(so_far->reports.back(), report);
    }
  }
  auto loaded = vq::load_recording(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->reports, sample_reports());
  // Compares the file with the text collected in memory, so the file sink must neither add nor
  // change a byte.
  EXPECT_EQ(vq::read_text_file(path), sample_text());
}

TEST(RecordingFile, LoadingNamesAFileThatIsMissingOrHoldsNoReport) {
  vqtest::TempDir dir;
  const std::string missing = dir.file("nothing.vqr");
  auto absent = vq::load_recording(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            "cannot read recording " + missing + ": No such file or directory");
  // A folder opens on some systems and fails to read on others: either way the
  // system's reason follows the name.
  auto folder = vq::load_recording(dir.path());
  ASSERT_FALSE(folder);
  const std::string prefix = "cannot read recording " + dir.path() + ": ";
  // rfind with position 0 tests whether the text starts with the prefix. The size check after it
  // asks for some reason behind the prefix without fixing its wording, which depends on the
  // system.
  EXPECT_EQ(folder.error().text().rfind(prefix, 0), 0u) << folder.error().text();
  EXPECT_GT(folder.error().text().size(), prefix.size()) << folder.error().text();

  const std::string empty = dir.file("empty.vqr");
  // The writer is a temporary and gone after this line; it leaves a file that holds the header and
  // nothing else. Parsing such text is no error, as the test that cuts a file at each length
  // shows, but loading it is.
  ASSERT_TRUE(vq::RecordingWriter::create(empty));
  auto nothing = vq::load_recording(empty);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), empty + ": the recording holds no reports");
  // Opening goes through the same check, and looping does not excuse an empty recording: there
  // would be nothing to repeat.
  auto source = vq::open_recording(empty, {.loop = true});
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), nothing.error());
}

// ---------------------------------------------------------------- reader

TEST(RecordingReader, RoundTripsWhatTheWriterWrote) {
  // Takes the sample with its edge values through both directions; the equal times at 20,000 and
  // the largest time have to come back unchanged.
  auto parsed = vq::RecordingReader::parse(sample_text(), kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->reports, sample_reports());
}

TEST(RecordingReader, TakesHandEditedText) {
  // Gathers what the parser forgives in one text: a byte order mark, CRLF line ends, comments,
  // blank lines, tabs or several blanks between fields, and uppercase hex. The escape \xBF ends
  // before the "v" because that is no hex digit; a word starting with a to f would be swallowed
  // into it.
  const std::string text =
      "\xEF\xBB\xBFvelquarin-recording 1   # made by hand\r\n"
      "# a comment line\n"
      "\n"
      "   \t \r\n"
      "0 0580807F80808000\r\n"
      "\t20000\t\t058180   # tilted a little\n"
      "20000 aB#no space before the comment\n";
  auto parsed = vq::RecordingReader::parse(text, kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->version, 1);
  EXPECT_TRUE(parsed->telemetry.empty());
  EXPECT_EQ(parsed->reports, (std::vector<vq::RecordedReport>{
                                 rec(0, {0x05, 0x80, 0x80, 0x7f, 0x80, 0x80, 0x80, 0x00}),
                                 rec(20'000, {0x05, 0x81, 0x80}), rec(20'000, {0xab})}));
}

// The result has three outcomes: an error, success with a line, and success with nothing. Blank
// and comment lines give the last, which is why the loop checks first for success and then for an
// empty value.
TEST(RecordingReader, ALineAloneGivesItsReportOrNothing) {
  auto report = vq::parse_recording_line("42 0102");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, vq::RecordingLine(rec(42, {1, 2})));
  for (std::string_view empty : {"", "  ", "\r", "# only a comment", "  # indented comment\r"}) {
    auto nothing = vq::parse_recording_line(empty);
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_FALSE(*nothing) << '"' << empty << '"';
  }
  for (int version : {1, 2}) {
    auto header = vq::parse_recording_header(fmt::format("velquarin-recording {}", version));
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(*header, version);
  }
  // The header name without a version is an error, not a default to version 1.
  EXPECT_FALSE(vq::parse_recording_header("velquarin-recording"));
}

// The tail follows a header and one whole report, so at least one report is expected whatever the
// tail holds.
struct CutCase {
  const char* name;
  const char* tail;           // after "velquarin-recording 1\n0 0580\n"
  std::size_t reports;        // what the reader returns
  std::optional<Bytes> last;  // the last report's bytes when more than one
};

// GoogleTest calls this to describe the parameter in a failure; without it the struct would be
// shown as raw bytes.
void PrintTo(const CutCase& value, std::ostream* out) {
  *out << value.name;
}

class RecordingCutLastLineTest : public ::testing::TestWithParam<CutCase> {};

// A last line without newline is used when it parses whole and otherwise
// ignored without error, whatever is wrong with it.
TEST_P(RecordingCutLastLineTest, ReadsUpToTheLastCompleteLine) {
  const CutCase& cut = GetParam();
  const std::string text = std::string("velquarin-recording 1\n0 0580\n") + cut.tail;
  auto parsed = vq::RecordingReader::parse(text, kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->reports.size(), cut.reports);
  // The first report ends with a newline, so nothing in the tail may change or remove it.
  EXPECT_EQ(parsed->reports.front(), rec(0, {0x05, 0x80}));
  if (cut.last) {
    EXPECT_EQ(parsed->reports.back().bytes, *cut.last);
  }
}

// The last line counts whole or not at all: "20000 058" is dropped and does not yield a report of
// the byte 05. A cut inside a comment costs nothing, as the report before it is whole. In
// EarlierTimeWithoutNewline the time 10 falls behind 20000, an error on a finished line, but here
// the line is just left out and two reports remain.
INSTANTIATE_TEST_SUITE_P(
    Tails, RecordingCutLastLineTest,
    ::testing::Values(CutCase{"NothingAfterNewline", "", 1, std::nullopt},
                      CutCase{"WholeLineWithoutNewline", "20000 0581", 2, Bytes{0x05, 0x81}},
                      CutCase{"CutInTheTime", "200", 1, std::nullopt},
                      CutCase{"CutAfterTheTime", "20000 ", 1, std::nullopt},
                      CutCase{"CutInAByte", "20000 058", 1, std::nullopt},
                      CutCase{"CutInAComment", "20000 0581 # tilt", 2, Bytes{0x05, 0x81}},
                      CutCase{"CarriageReturnOnly", "20000 0581\r", 2, Bytes{0x05, 0x81}},
                      CutCase{"BadHexWithoutNewline", "20000 05zz", 1, std::nullopt},
                      CutCase{"EarlierTimeWithoutNewline", "20000 05\n10 05", 2, Bytes{0x05}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Runs from the empty text to the whole one, so it also passes through a header cut in the middle,
// which has to read as a recording without reports and not as a bad header.
TEST(RecordingReader, EveryCutOfAFileReadsAsItsCompleteLines) {
  const std::string text = sample_text();
  for (std::size_t size = 0; size <= text.size(); ++size) {
    const std::string_view prefix = std::string_view(text).substr(0, size);
    auto parsed = vq::RecordingReader::parse(prefix, kName);
    ASSERT_TRUE(parsed) << "cut at " << size << ": " << parsed.error().text();
    const auto complete_lines =
        static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    // The header is one of the complete lines and no report. With three newlines there are two
    // whole reports; the test for zero keeps the unsigned subtraction from wrapping when even the
    // header is cut.
    const std::size_t complete_reports = complete_lines > 0 ? complete_lines - 1 : 0;
    ASSERT_GE(parsed->reports.size(), complete_reports) << "cut at " << size;
    // The unfinished line can add one report at most, namely when the cut falls after a whole
    // byte.
    ASSERT_LE(parsed->reports.size(), complete_reports + 1) << "cut at " << size;
    for (std::size_t i = 0; i < parsed->reports.size(); ++i) {
      const vq::RecordedReport& got = parsed->reports[i];
      const vq::RecordedReport& whole = sample_reports()[i];
      // The time is followed by a blank and the bytes, so a line that yields a report had its time
      // complete, even when bytes are missing.
      EXPECT_EQ(got.at, whole.at) << "cut at " << size;
      // Only a cut report can be shorter; its bytes are the start of the original's.
      if (i < complete_reports) {
        EXPECT_EQ(got.bytes, whole.bytes) << "cut at " << size;
      } else {
        // Cut after "0 0580", the first report reads as two bytes in place of eight. The text
        // alone cannot tell this from a short report, so a matching start is all that can be
        // asked.
        ASSERT_LE(got.bytes.size(), whole.bytes.size());
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), whole.bytes.begin()));
      }
    }
  }
}

struct MalformedCase {
  const char* name;
  const char* text;
  const char* error;
};

void PrintTo(const MalformedCase& value, std::ostream* out) {
  *out << value.name;
}

class RecordingMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// The whole message is compared, so a change to its wording, its quoting or its line number has to
// be made in the tables as well.
TEST_P(RecordingMalformedTest, IsAnErrorNamingFileAndLine) {
  const MalformedCase& bad = GetParam();
  auto parsed = vq::RecordingReader::parse(bad.text, kName);
  ASSERT_FALSE(parsed) << "accepted: " << bad.text;
  EXPECT_EQ(parsed.error().text(), bad.error);
}

// Line 1 header, 2 comment, 3 blank, 4 a report: the line under test is 5.
#define VQ_PREAMBLE "velquarin-recording 1\n# comment\n\n0 0580\n"

INSTANTIATE_TEST_SUITE_P(
    Lines, RecordingMalformedTest,
    ::testing::Values(
        MalformedCase{"BadHeader", "velquarin-recordings 1\n0 05\n",
                      "session.vqr:1: not a recording (the first line must be "
                      "\"velquarin-recording 2\")"},
        MalformedCase{"HeaderMissing", "0 0580\n1 0580\n",
                      "session.vqr:1: not a recording (the first line must be "
                      "\"velquarin-recording 2\")"},
        MalformedCase{"CommentBeforeHeader", "# recording\nvelquarin-recording 1\n",
                      "session.vqr:1: not a recording (the first line must be "
                      "\"velquarin-recording 2\")"},
        MalformedCase{"VersionMissing", "velquarin-recording\n",
                      "session.vqr:1: missing recording version"},
        MalformedCase{"VersionUnsupported", "velquarin-recording 3\n0 05\n",
                      "session.vqr:1: unsupported recording version \"3\" (this program reads "
                      "versions 1 to 2)"},
        MalformedCase{"HeaderTrailingText", "velquarin-recording 1 extra\n",
                      "session.vqr:1: unexpected text after the recording version: \"extra\""},
        MalformedCase{"BadHexByte", VQ_PREAMBLE "20000 0580zz80\n",
                      "session.vqr:5: bad hex byte \"zz\""},
        MalformedCase{"BadHexSecondDigit", VQ_PREAMBLE "20000 05-0\n",
                      "session.vqr:5: bad hex byte \"-0\""},
        MalformedCase{"ControlCharacterQuoted", VQ_PREAMBLE "20000 05\x01\x02\n",
                      "session.vqr:5: bad hex byte \"\\x01\\x02\""},
        MalformedCase{"OddHexDigits", VQ_PREAMBLE "20000 05808\n",
                      "session.vqr:5: odd number of hex digits (5)"},
        MalformedCase{"MissingTime", VQ_PREAMBLE "0580ab\n", "session.vqr:5: missing time"},
        MalformedCase{"MissingBytes", VQ_PREAMBLE "20000\n",
                      "session.vqr:5: missing report bytes after the time"},
        MalformedCase{"MissingBytesBeforeComment", VQ_PREAMBLE "20000 # 0580\n",
                      "session.vqr:5: missing report bytes after the time"},
        MalformedCase{"NegativeTime", VQ_PREAMBLE "-20 0580\n",
                      "session.vqr:5: negative time \"-20\""},
        MalformedCase{"SignedTime", VQ_PREAMBLE "+20 0580\n", "session.vqr:5: bad time \"+20\""},
        MalformedCase{"FractionalTime", VQ_PREAMBLE "0.5 0580\n",
                      "session.vqr:5: bad time \"0.5\""},
        MalformedCase{"TimeTooLarge", VQ_PREAMBLE "1000000000001 0580\n",
                      "session.vqr:5: time \"1000000000001\" beyond the longest recording "
                      "(1000000000000 microseconds)"},
        MalformedCase{"HugeTimeQuotedShort", VQ_PREAMBLE "123456789012345678901234 05\n",
                      "session.vqr:5: time \"1234567890123456...\" beyond the longest "
                      "recording (1000000000000 microseconds)"},
        MalformedCase{"DecreasingTime", VQ_PREAMBLE "20000 05\n19999 05\n",
                      "session.vqr:6: time 19999 is before the previous line's 20000"},
        MalformedCase{"TooLong",
                      VQ_PREAMBLE
                      "1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                      "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40\n",
                      "session.vqr:5: report of 65 bytes, longer than 64"},
        MalformedCase{"BytesSplitBySpace", VQ_PREAMBLE "1 05 80\n",
                      "session.vqr:5: unexpected text after the report bytes: \"80\""},
        MalformedCase{"FirstBadLineCounts", VQ_PREAMBLE "1 0g\n2 zz\n",
                      "session.vqr:5: bad hex byte \"0g\""},
        MalformedCase{"BadLineBeforeACutOne", VQ_PREAMBLE "x 05\n2 0",
                      "session.vqr:5: bad time \"x\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

#undef VQ_PREAMBLE

TEST(RecordingReader, AcceptsTheLongestReportAndTime) {
  // Both limits are inclusive: 128 hex digits are 64 bytes, and the time is the maximum itself.
  // The cases TooLong and TimeTooLarge above lie one step further and are refused.
  const std::string text = "velquarin-recording 1\n1000000000000 " + std::string(128, 'f') + "\n";
  auto parsed = vq::RecordingReader::parse(text, kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->reports,
            std::vector<vq::RecordedReport>{rec(vq::kRecordingMaxTimeUs, Bytes(64, 0xff))});
}

// ---------------------------------------------------------------- replay

struct Delivery {
  microseconds at;  // on the fake clock, since its start
  Bytes bytes;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// Used by GoogleTest when a comparison fails; it prints time and length, as in "27000us/2B", and
// leaves the bytes out.
std::ostream& operator<<(std::ostream& out, const Delivery& delivery) {
  return out << delivery.at.count() << "us/" << delivery.bytes.size() << "B";
}

// Reads until count reports have come (or reads run out), recording when each came.
std::vector<Delivery> read_reports(vq::RecordingReportSource& source, FakeClock& clock,
                                   std::size_t count, int timeout_ms, int max_reads = 10'000) {
  std::vector<Delivery> deliveries;
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  // max_reads ends the loop when a source stops delivering, so the test fails on the comparison
  // and does not hang.
  for (int i = 0; i < max_reads && deliveries.size() < count; ++i) {
    auto got = source.read(buffer.data(), timeout_ms);
    // ASSERT_TRUE needs a function that returns void, so a failed read is reported here and the
    // loop is left by hand.
    EXPECT_TRUE(got);
    if (!got) break;
    // Zero bytes mean that the read timed out. Such reads are not listed, so callers see the
    // reports alone however many reads it took.
    if (*got > 0)
      deliveries.push_back({clock.since_start(), Bytes(buffer.begin(), buffer.begin() + *got)});
  }
  return deliveries;
}

TEST(RecordingReplay, DeliversEveryReportAtItsTimeAfterTheFirstRead) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  vq::RecordingReportSource source(
      {rec(0, {1}), rec(20'000, {2, 2}), rec(25'500, {3}), rec(25'500, {4}), rec(100'000, {5})}, {},
      clock, sleeper);
  clock.advance(milliseconds(7));  // the replay starts at the first read, not at construction
  // The gap from 25.5 ms to 100 ms is longer than the 50 ms timeout, so one read on the way comes
  // back empty and is skipped by read_reports.
  const auto got = read_reports(source, clock, 5, 50);
  EXPECT_EQ(got, (std::vector<Delivery>{{microseconds(7'000), {1}},
                                        {microseconds(27'000), {2, 2}},
                                        {microseconds(32'500), {3}},
                                        {microseconds(32'500), {4}},
                                        {microseconds(107'000), {5}}}));
  EXPECT_TRUE(source.at_end_of_input());
  // Measured from the first to the last line of the recording; the 7 ms before the first read are
  // not part of it.
  EXPECT_EQ(source.duration(), microseconds(100'000));
}

TEST(RecordingReplay, AReadWaitsNoLongerThanItsTimeout) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  vq::RecordingReportSource source({rec(0, {1}), rec(100'000, {2})}, {}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  // The first report is due the moment the replay starts, so this read returns it without calling
  // the sleeper.
  ASSERT_EQ(*source.read(buffer.data(), 30), 1u);
  EXPECT_TRUE(sleeper.waits.empty());
  for (int i = 1; i <= 3; ++i) {
    auto nothing = source.read(buffer.data(), 30);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);
    EXPECT_EQ(clock.since_start(), microseconds(30'000 * i));
  }
  // Three timeouts have brought the clock to 90 ms and the report is due at 100, so this read
  // sleeps 10 ms and not its full 30. The recorded waits below show the same.
  auto second = source.read(buffer.data(), 30);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(clock.since_start(), microseconds(100'000));
  EXPECT_EQ(sleeper.waits, (std::vector<microseconds>{microseconds(30'000), microseconds(30'000),
                                                      microseconds(30'000), microseconds(10'000)}));
}

TEST(RecordingReplay, AZeroTimeoutPollsWithoutWaiting) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  vq::RecordingReportSource source({rec(0, {1}), rec(5'000, {2})}, {}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  EXPECT_EQ(*source.read(buffer.data(), 0), 1u);
  EXPECT_EQ(*source.read(buffer.data(), 0), 0u);
  // A negative timeout polls just like zero; it does not mean waiting without limit.
  EXPECT_EQ(*source.read(buffer.data(), -1), 0u);
  EXPECT_TRUE(sleeper.waits.empty());
  clock.advance(milliseconds(5));
  EXPECT_EQ(*source.read(buffer.data(), 0), 1u);
}

TEST(RecordingReplay, ALateReaderGetsEveryDueReportAtOnce) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  vq::RecordingReportSource source(
      {rec(0, {1}), rec(10'000, {2}), rec(20'000, {3}), rec(90'000, {4})}, {}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  ASSERT_EQ(*source.read(buffer.data(), 50), 1u);
  // The clock goes to 60 ms, past the reports due at 10 and 20 ms. Both must still come, in order
  // and one per read, without a wait and without being skipped for being late.
  clock.advance(milliseconds(60));  // the reader was busy elsewhere
  for (std::uint8_t expected : {2, 3}) {
    ASSERT_EQ(*source.read(buffer.data(), 50), 1u);
    EXPECT_EQ(buffer[0], expected);
  }
  EXPECT_TRUE(sleeper.waits.empty());
  ASSERT_EQ(*source.read(buffer.data(), 50), 1u);
  EXPECT_EQ(buffer[0], 4);
  // The delay does not shift the schedule: the fourth report still comes at 90 ms, after a wait of
  // 30.
  EXPECT_EQ(clock.since_start(), microseconds(90'000));
}

TEST(RecordingReplay, TimesCountFromTheFirstReportOfTheFile) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  // The file's first time is 5 s, but it is subtracted from all of them, so the reports come at 0
  // and 40 ms and a recording with a late start does not begin with a silence.
  vq::RecordingReportSource source({rec(5'000'000, {1}), rec(5'040'000, {2})}, {}, clock, sleeper);
  const auto got = read_reports(source, clock, 2, 50);
  EXPECT_EQ(got, (std::vector<Delivery>{{microseconds(0), {1}}, {microseconds(40'000), {2}}}));
}

TEST(RecordingReplay, NeverDeliversEarlyWhenTheSleeperWakesTooSoon) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  vq::RecordingReportSource source({rec(0, {1}), rec(10'000, {2})}, {}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  ASSERT_EQ(*source.read(buffer.data(), 50), 1u);
  // From here on the sleeper returns without moving the clock, as a sleep that ends early would.
  // The source has to look at the clock again after sleeping and not take the deadline as reached.
  sleeper.stuck = true;
  EXPECT_EQ(*source.read(buffer.data(), 50), 0u);
  // At 9,999 microseconds the report is still not due; the one microsecond added next makes it so,
  // which puts the boundary at exactly 10,000.
  clock.advance(microseconds(9'999));
  EXPECT_EQ(*source.read(buffer.data(), 50), 0u);
  clock.advance(microseconds(1));
  EXPECT_EQ(*source.read(buffer.data(), 50), 1u);
  EXPECT_EQ(buffer[0], 2);
}

TEST(RecordingReplay, EndsAfterTheLastReportAndThenReadsLikeAnIdleController) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  vq::RecordingReportSource source({rec(0, {1}), rec(10'000, {2})}, {}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  EXPECT_FALSE(source.at_end_of_input());
  ASSERT_EQ(*source.read(buffer.data(), 50), 1u);
  EXPECT_FALSE(source.at_end_of_input());
  ASSERT_EQ(*source.read(buffer.data(), 50), 1u);
  // The end shows as soon as the last report has been handed out, without a further read. A caller
  // that checks between reads therefore stops without sitting through one more timeout.
  EXPECT_TRUE(source.at_end_of_input());
  EXPECT_EQ(source.passes(), 1u);
  const microseconds before = clock.since_start();
  // Reading on after the end is no error: it waits its timeout and returns zero bytes, just as
  // when no report is due.
  auto after_end = source.read(buffer.data(), 50);
  ASSERT_TRUE(after_end);
  EXPECT_EQ(*after_end, 0u);
  EXPECT_EQ(clock.since_start() - before, microseconds(50'000));  // waited, no busy loop
  EXPECT_TRUE(source.at_end_of_input());
}

TEST(RecordingReplay, LoopStartsAgainFromTheTopWithTimesRisingOn) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  vq::RecordingReportSource source({rec(1'000, {1}), rec(11'000, {2}), rec(41'000, {3})},
                                   {.loop = true}, clock, sleeper);
  // Seven reports are two full passes of three and the first of a third.
  const auto got = read_reports(source, clock, 7, 50);
  // One pass lasts 40 ms; the next starts one loop gap (20 ms) after its last report.
  EXPECT_EQ(got, (std::vector<Delivery>{{microseconds(0), {1}},
                                        {microseconds(10'000), {2}},
                                        {microseconds(40'000), {3}},
                                        {microseconds(60'000), {1}},
                                        {microseconds(70'000), {2}},
                                        {microseconds(100'000), {3}},
                                        {microseconds(120'000), {1}}}));
  EXPECT_FALSE(source.at_end_of_input());
  // Counts finished passes, so the third, which has delivered one report, is not included.
  EXPECT_EQ(source.passes(), 2u);
}

TEST(RecordingReplay, ALoopedSingleReportRepeatsEveryLoopGap) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  // The pass itself lasts no time, so the 20 ms loop gap is all that separates the repeats;
  // without it this replay would deliver without end at a single instant.
  vq::RecordingReportSource source({rec(0, {7})}, {.loop = true}, clock, sleeper);
  const auto got = read_reports(source, clock, 3, 50);
  EXPECT_EQ(got,
            (std::vector<Delivery>{
                {microseconds(0), {7}}, {microseconds(20'000), {7}}, {microseconds(40'000), {7}}}));
}

TEST(RecordingReplay, NoReportsIsAtTheEndEvenWhenLooped) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  for (bool loop : {false, true}) {
    vq::RecordingReportSource source(std::vector<vq::RecordedReport>{}, {.loop = loop}, clock,
                                     sleeper);
    // True before the first read, with looping too: a caller that reads until the end would
    // otherwise never stop.
    EXPECT_TRUE(source.at_end_of_input()) << "loop " << loop;
    std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
    EXPECT_EQ(*source.read(buffer.data(), 5), 0u);
  }
}

// ---------------------------------------------------------------- tap

// Hands out a script of reads, moving the clock by each entry's delay first.
class ScriptedSource : public vq::ReportSource {
 public:
  // One entry is used up per read. The delay passes before the outcome, so a report or an error is
  // stamped with the time after it.
  struct Step {
    milliseconds delay;
    Bytes bytes;  // empty: the read times out
    std::optional<std::string> error;
  };
  ScriptedSource(FakeClock& clock, std::deque<Step> steps)
      : clock_(clock), steps_(std::move(steps)) {}
  vq::Result<std::size_t> read(std::uint8_t* buffer, int) override {
    // A test that reads more often than it has steps gets an error and not an endless row of empty
    // reads.
    if (steps_.empty()) return vq::fail("script ended");
    Step step = std::move(steps_.front());
    steps_.pop_front();
    clock_.advance(step.delay);
    if (step.error) return vq::fail(*step.error);
    // Copies without a length check, so the bytes of a step have to fit the reader's buffer of
    // kReportBufferSize.
    std::copy(step.bytes.begin(), step.bytes.end(), buffer);
    return step.bytes.size();
  }
  bool at_end_of_input() const override { return ended; }
  // Set by the test and not tied to the steps left, so that forwarding of the end can be checked
  // by itself.
  bool ended = false;

 private:
  FakeClock& clock_;
  std::deque<Step> steps_;
};

TEST(RecordingTap, ForwardsEveryReadAndRecordsEachReport) {
  FakeClock clock;
  MemorySink::Shared shared;
  auto inner = std::make_unique<ScriptedSource>(
      clock, std::deque<ScriptedSource::Step>{{milliseconds(500), {5, 0x80}, {}},
                                              {milliseconds(20), {}, {}},
                                              {milliseconds(3), {5, 0x81, 0xff}, {}},
                                              {milliseconds(4), {}, "hidapi error: gone"}});
  // The tap takes ownership of the source, so a plain pointer is kept to change it later; it is
  // good for as long as the tap lives.
  ScriptedSource* script = inner.get();
  vq::RecordingTap tap(std::move(inner), start_writer(shared), clock);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};

  auto first = tap.read(buffer.data(), 50);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  EXPECT_EQ(buffer[1], 0x80);
  EXPECT_EQ(*tap.read(buffer.data(), 50), 0u);
  // This report comes 20 + 3 ms after the first, across the empty read, and is therefore recorded
  // at 23000.
  auto second = tap.read(buffer.data(), 50);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 3u);
  EXPECT_EQ(buffer[2], 0xff);
  auto failed = tap.read(buffer.data(), 50);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "hidapi error: gone");

  // Times from the first report (the 500 ms before it do not count); no line
  // for the empty read or the error.
  EXPECT_EQ(shared.lines,
            (std::vector<std::string>{"velquarin-recording 2\n", "0 0580\n", "23000 0581ff\n"}));
  // The tap has no end of its own: the answer changes as soon as the inner source's flag does.
  EXPECT_FALSE(tap.at_end_of_input());
  script->ended = true;
  EXPECT_TRUE(tap.at_end_of_input());
}

TEST(RecordingTap, AFailedWriteFailsTheRead) {
  FakeClock clock;
  MemorySink::Shared shared;
  auto inner = std::make_unique<ScriptedSource>(
      clock,
      std::deque<ScriptedSource::Step>{{milliseconds(1), {5}, {}}, {milliseconds(1), {6}, {}}});
  vq::RecordingTap tap(std::move(inner), start_writer(shared), clock);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  ASSERT_TRUE(tap.read(buffer.data(), 50));
  // The header and the first report are written, so the line for the second report fails. The
  // inner source did deliver that report, but the read returns the write error, so a recording
  // cannot lose reports unnoticed.
  shared.fail_at = 3;
  auto failed = tap.read(buffer.data(), 50);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to write recording mem: No space left on device");
}

TEST(RecordingTap, RecordingAReplayGivesTheSameRecordingBack) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  // Starts at 0 because the tap counts from its first report; a later first time would come back
  // shifted and not compare equal. The two reports at 8,000 check that equal times survive.
  const std::vector<vq::RecordedReport> original = {
      rec(0, controller_report(0x80)), rec(8'000, controller_report(0x90)),
      rec(8'000, controller_report(0x91)), rec(250'000, controller_report(0x10, 1))};
  MemorySink::Shared shared;
  vq::RecordingTap tap(
      std::make_unique<vq::RecordingReportSource>(original, vq::ReplayOptions{}, clock, sleeper),
      start_writer(shared), clock);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  // The limit of 100 keeps a replay that never ends from hanging the test. More reads than reports
  // are needed: the 242 ms before the last report take four empty reads of 50 ms and one of 42,
  // and the empty ones must leave no line.
  int reads = 0;
  while (!tap.at_end_of_input() && reads++ < 100) ASSERT_TRUE(tap.read(buffer.data(), 50));
  EXPECT_TRUE(tap.at_end_of_input());
  auto parsed = vq::RecordingReader::parse(joined(shared.lines), kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->reports, original);
}

// ---------------------------------------------------------------- telemetry

TEST(RecordingTelemetry, WriterPutsOneLinePerItemInTimeOrder) {
  MemorySink::Shared shared;
  vq::RecordingWriter writer = start_writer(shared);
  const auto armed = machine_frame(vq::kMachineArmed, 12);
  const Bytes report = {0x05, 0x80};
  // The feed change and the frame share time 0, and equal times keep the order in which they were
  // written.
  ASSERT_TRUE(writer.write_telemetry(feed(0, true)));
  ASSERT_TRUE(writer.write_telemetry(tel(0, armed)));
  ASSERT_TRUE(writer.write(microseconds(20'000), report.data(), report.size()));
  // Arrived before the report line, written after it: the report's time.
  ASSERT_TRUE(writer.write_telemetry(tel(15'000, armed)));
  ASSERT_TRUE(writer.write_telemetry(feed(90'000, false)));
  EXPECT_EQ(shared.lines, (std::vector<std::string>{
                              "velquarin-recording 2\n", "0 f on\n", "0 t " + hex_of(armed) + "\n",
                              "20000 0580\n", "20000 t " + hex_of(armed) + "\n", "90000 f off\n"}));
  // A frame the reader would refuse is never written.
  auto broken = armed;
  // One flipped bit in the copy makes the stored CRC wrong; armed itself stays usable for the
  // comparison above.
  broken[2] ^= 0x01;
  vq::Status refused = writer.write_telemetry(tel(100'000, broken));
  ASSERT_FALSE(refused);
  // Compares the start of the message, since the two CRC values that follow depend on the frame.
  EXPECT_EQ(refused.error().text().rfind("cannot record telemetry: telemetry CRC ", 0), 0u)
      << refused.error().text();
  // The refusal comes before the sink is touched: still the header and the five good lines.
  EXPECT_EQ(shared.lines.size(), 6u);
}

TEST(RecordingTelemetry, ReadsVersion2WithTelemetryBeforeAndBetweenReports) {
  const auto armed = machine_frame(vq::kMachineArmed, 12);
  const auto tripped = machine_frame(vq::kMachineFailsafe, 12);
  std::string upper = hex_of(tripped);
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Reports and telemetry share one rising time line, and telemetry may come before the first
  // report. The letters t and f, the feed words and the hex digits are accepted in either case.
  const std::string text =
      "velquarin-recording 2\n"
      "0 f on\n"
      "0 t " +
      hex_of(armed) +
      "   # before the first report\n"
      "500000 0580\r\n"
      "531250\tT\t" +
      upper +
      "\r\n"
      "540000 0581\n"
      "900000 F OFF\n"
      "950000 t " +
      hex_of(armed);  // last line without newline
  auto parsed = vq::RecordingReader::parse(text, kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->version, 2);
  EXPECT_EQ(parsed->reports,
            (std::vector<vq::RecordedReport>{rec(500'000, {5, 0x80}), rec(540'000, {5, 0x81})}));
  // The parser sorts the mixed lines into two lists and keeps the file's order in each.
  EXPECT_EQ(parsed->telemetry,
            (std::vector<vq::RecordedTelemetry>{feed(0, true), tel(0, armed), tel(531'250, tripped),
                                                feed(900'000, false), tel(950'000, armed)}));
  // Cut inside the last telemetry line: that line alone is ignored.
  auto cut = vq::RecordingReader::parse(text.substr(0, text.size() - 3), kName);
  // Three of the frame's 32 hex digits are gone, leaving 29, an odd number. On a finished line
  // that is an error; on a last line without newline it just costs that line, so four of five
  // items remain.
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->telemetry.size(), 4u);
  EXPECT_EQ(cut->reports, parsed->reports);
}

TEST(RecordingTelemetry, AVersion1FileReadsAsBeforeAndHasNoTelemetryLines) {
  const std::string v1 = "velquarin-recording 1\n0 0580\n20000 0581\n";
  auto parsed = vq::RecordingReader::parse(v1, kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->version, 1);
  EXPECT_EQ(parsed->reports,
            (std::vector<vq::RecordedReport>{rec(0, {5, 0x80}), rec(20'000, {5, 0x81})}));
  EXPECT_TRUE(parsed->telemetry.empty());
  // A telemetry line is not part of version 1.
  auto line = vq::parse_recording_line("10 t " + hex_of(machine_frame(0, 1)), 1);
  ASSERT_FALSE(line);
  // Version 1 knows a time and report bytes, so the "t" stands where the bytes belong and the hex
  // after it is surplus text. That is reported before the "t" itself is judged as hex.
  EXPECT_EQ(line.error().text().rfind("unexpected text after the report bytes: ", 0), 0u);
}

// The same four lines as in the earlier table, now under a version 2 header, so the line under
// test is again number 5 and the line numbers in the messages follow from that.
#define VQ_PREAMBLE "velquarin-recording 2\n# comment\n\n0 0580\n"
// 5a0101000c00e81c000014000500 with its CRC b3dd.
#define VQ_GOOD_FRAME "5a0101000c00e81c000014000500b3dd"

INSTANTIATE_TEST_SUITE_P(
    TelemetryLines, RecordingMalformedTest,
    ::testing::Values(
        MalformedCase{"TelemetryBadCrc", VQ_PREAMBLE "10 t 5a0101000c00e81c000014000500b3de\n",
                      "session.vqr:5: telemetry CRC deb3 does not match its bytes (ddb3)"},
        MalformedCase{"TelemetryNotAFrame", VQ_PREAMBLE "10 t 5b0101000c00e81c000014000500b3dd\n",
                      "session.vqr:5: not a telemetry frame (first byte 5b, not 5a)"},
        MalformedCase{"TelemetryShort", VQ_PREAMBLE "10 t 5a0101000c00\n",
                      "session.vqr:5: telemetry of 6 bytes, not 16"},
        MalformedCase{"TelemetryLong", VQ_PREAMBLE "10 t " VQ_GOOD_FRAME "00\n",
                      "session.vqr:5: telemetry of 17 bytes, longer than 16"},
        MalformedCase{"TelemetryBadHex", VQ_PREAMBLE "10 t 5a0101000c00e81c0000140005xxb3dd\n",
                      "session.vqr:5: bad hex byte \"xx\""},
        MalformedCase{"TelemetryOddHex", VQ_PREAMBLE "10 t 5a0101000c00e81c000014000500b3d\n",
                      "session.vqr:5: odd number of hex digits (31)"},
        MalformedCase{"TelemetryMissingBytes", VQ_PREAMBLE "10 t # nothing\n",
                      "session.vqr:5: missing telemetry bytes after \"t\""},
        MalformedCase{"TelemetryTrailingText", VQ_PREAMBLE "10 t " VQ_GOOD_FRAME " 00\n",
                      "session.vqr:5: unexpected text after the telemetry bytes: \"00\""},
        MalformedCase{"TelemetryBadTime", VQ_PREAMBLE "-1 t " VQ_GOOD_FRAME "\n",
                      "session.vqr:5: negative time \"-1\""},
        MalformedCase{"TelemetryBeforeThePreviousLine",
                      VQ_PREAMBLE "20 0580\n10 t " VQ_GOOD_FRAME "\n",
                      "session.vqr:6: time 10 is before the previous line's 20"},
        MalformedCase{"ReportBeforeThePreviousTelemetry",
                      VQ_PREAMBLE "20 t " VQ_GOOD_FRAME "\n10 0580\n",
                      "session.vqr:6: time 10 is before the previous line's 20"},
        MalformedCase{"FeedUnknown", VQ_PREAMBLE "10 f maybe\n",
                      "session.vqr:5: unknown telemetry feed \"maybe\" (on or off)"},
        MalformedCase{"FeedMissing", VQ_PREAMBLE "10 f\n",
                      "session.vqr:5: missing telemetry feed after \"f\" (on or off)"},
        MalformedCase{"FeedTrailingText", VQ_PREAMBLE "10 f on now\n",
                      "session.vqr:5: unexpected text after the telemetry feed: \"now\""},
        MalformedCase{"TelemetryInVersion1",
                      "velquarin-recording 1\n0 0580\n10 t " VQ_GOOD_FRAME "\n",
                      "session.vqr:3: unexpected text after the report bytes: "
                      "\"5a0101000c00e81c...\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

#undef VQ_GOOD_FRAME
#undef VQ_PREAMBLE

TEST(RecordingTelemetry, TapRecordsTelemetryOnTheReportsClock) {
  FakeClock clock;
  MemorySink::Shared shared;
  auto inner = std::make_unique<ScriptedSource>(
      clock, std::deque<ScriptedSource::Step>{{milliseconds(300), {5, 0x80}, {}},
                                              {milliseconds(50), {5, 0x81}, {}}});
  vq::RecordingTap tap(std::move(inner), start_writer(shared), clock);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  const auto armed = machine_frame(vq::kMachineArmed, 3);
  // Taken before the script moves the clock. Telemetry comes with its own arrival time as an
  // argument, so the calls below can name moments the clock has not reached or has already passed.
  const vq::MonoTime start = clock.now();

  // Telemetry before the first report starts the recording's clock.
  ASSERT_TRUE(tap.record_feed(start + milliseconds(100), true));
  // The feed change at 100 ms became time 0, so this frame at 200 ms is written as 100000, and the
  // report read at 300 ms as 200000.
  ASSERT_TRUE(tap.record_telemetry(start + milliseconds(200), armed));
  ASSERT_TRUE(tap.read(buffer.data(), 50));  // at 300 ms
  // Arrived at 320 ms but recorded after the next report (350 ms).
  ASSERT_TRUE(tap.read(buffer.data(), 50));
  // 320 ms would be 220000, but the report at 250000 is already written, so the line is clamped to
  // 250000. The next frame, at 420 ms, is past it and keeps its own time, 320000.
  ASSERT_TRUE(tap.record_telemetry(start + milliseconds(320), armed));
  ASSERT_TRUE(tap.record_telemetry(start + milliseconds(420), armed));
  const std::vector<std::uint8_t> short_frame(armed.begin(), armed.begin() + 8);
  // Half a frame is refused and leaves no line. Unlike a failed write it does not stop the
  // recording: the feed change after it is still recorded.
  EXPECT_FALSE(tap.record_telemetry(start + milliseconds(430), short_frame));
  ASSERT_TRUE(tap.record_feed(start + milliseconds(500), false));
  const std::string line = hex_of(armed);
  EXPECT_EQ(shared.lines, (std::vector<std::string>{"velquarin-recording 2\n", "0 f on\n",
                                                    "100000 t " + line + "\n", "200000 0580\n",
                                                    "250000 0581\n", "250000 t " + line + "\n",
                                                    "320000 t " + line + "\n", "400000 f off\n"}));
  auto parsed = vq::RecordingReader::parse(joined(shared.lines), kName);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Three frames and two feed changes; feed lines are kept in the telemetry list too.
  EXPECT_EQ(parsed->telemetry.size(), 5u);
}

TEST(RecordingTelemetry, AFailedTelemetryWriteFailsTheNextRead) {
  FakeClock clock;
  MemorySink::Shared shared;
  auto inner = std::make_unique<ScriptedSource>(
      clock, std::deque<ScriptedSource::Step>{{milliseconds(1), {5}, {}}});
  vq::RecordingTap tap(std::move(inner), start_writer(shared), clock);
  shared.fail_at = 2;
  ASSERT_FALSE(tap.record_telemetry(clock.now(), machine_frame(0, 1)));
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  // The source has a report ready, yet the read fails with the earlier write error. A caller that
  // ignores the result of record_telemetry still learns of it at its next read.
  auto read = tap.read(buffer.data(), 50);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "failed to write recording mem: No space left on device");
}

// Takes the due telemetry after every read; when each line came, on the fake
// clock since its start, and its due time.
struct TelemetryDelivery {
  microseconds taken;
  microseconds due;
  vq::RecordedTelemetry line;
  friend bool operator==(const TelemetryDelivery&, const TelemetryDelivery&) = default;
};

// Shows both times when a comparison fails; the line itself is not printed.
std::ostream& operator<<(std::ostream& out, const TelemetryDelivery& delivery) {
  return out << delivery.due.count() << "us due, taken " << delivery.taken.count() << "us";
}

TEST(RecordingTelemetry, ReplayHandsOutEachLineAtItsTimeBesideTheReports) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  const auto armed = machine_frame(vq::kMachineArmed, 3);
  const auto tripped = machine_frame(vq::kMachineFailsafe, 3);
  vq::Recording recording;
  // The earliest line is the telemetry at 300,000, so that is the replay's zero: the reports are
  // due at 100 and 300 ms, the telemetry at 0, 0, 220, 300 and 400 ms.
  recording.reports = {rec(400'000, {1}), rec(600'000, {2})};
  recording.telemetry = {feed(300'000, true), tel(300'000, armed), tel(520'000, tripped),
                         tel(600'000, armed), tel(700'000, armed)};
  vq::RecordingReportSource source(recording, {}, clock, sleeper);
  // Five telemetry lines, but the feed change is no frame and is not counted.
  EXPECT_EQ(source.telemetry_frame_count(), 4u);
  // From the telemetry at 300,000 to the one at 700,000: the duration spans lines of both kinds,
  // not just the reports.
  EXPECT_EQ(source.duration(), microseconds(400'000));
  // Nothing before the first read starts the replay.
  EXPECT_TRUE(source.take_due_telemetry(clock.now() + std::chrono::hours(1)).empty());

  std::vector<Delivery> reports;
  std::vector<TelemetryDelivery> telemetry;
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  for (int i = 0; i < 100 && !source.at_end_of_input(); ++i) {
    auto got = source.read(buffer.data(), 50);
    ASSERT_TRUE(got);
    if (*got > 0)
      reports.push_back({clock.since_start(), Bytes(buffer.begin(), buffer.begin() + 1)});
    // Polled after each read, also an empty one, because the source hands out telemetry when asked
    // and not through read itself.
    for (const vq::ReplayedTelemetry& item : source.take_due_telemetry(clock.now())) {
      telemetry.push_back({clock.since_start(),
                           std::chrono::duration_cast<microseconds>(item.due - clock.start()),
                           item.line});
    }
  }
  // Times count from the first line of either kind, here the telemetry.
  EXPECT_EQ(reports,
            (std::vector<Delivery>{{microseconds(100'000), {1}}, {microseconds(300'000), {2}}}));
  // Due at its time after the start; taken by the first poll at or after it,
  // which here is the read's 50 ms timeout at most.
  ASSERT_EQ(telemetry.size(), 4u);  // the last falls after the last report
  // The first read waits out its 50 ms timeout, the first report being due
  // at 100 ms.
  EXPECT_EQ(telemetry[0],
            (TelemetryDelivery{microseconds(50'000), microseconds(0), feed(300'000, true)}));
  EXPECT_EQ(telemetry[1],
            (TelemetryDelivery{microseconds(50'000), microseconds(0), tel(300'000, armed)}));
  // 520,000 less the start at 300,000. The reads after the first report end at 150, 200 and 250
  // ms, so the poll at 250 is the first to find it due.
  EXPECT_EQ(telemetry[2].due, microseconds(220'000));
  EXPECT_EQ(telemetry[2].line, tel(520'000, tripped));
  EXPECT_GE(telemetry[2].taken, telemetry[2].due);
  EXPECT_LE(telemetry[2].taken, telemetry[2].due + milliseconds(50));
  EXPECT_EQ(telemetry[3].due, microseconds(300'000));
  // The rest comes to a later poll; the report reader has ended by then.
  clock.advance(milliseconds(500));
  auto rest = source.take_due_telemetry(clock.now());
  // The line due at 400 ms is still handed out although the source has reported its end at 300:
  // the end refers to reports. Without looping nothing is left afterwards, however late the poll.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].due - clock.start(), microseconds(400'000));
  EXPECT_TRUE(source.take_due_telemetry(clock.now() + std::chrono::hours(1)).empty());
}

TEST(RecordingTelemetry, ALoopedReplayRepeatsTheTelemetryEveryPass) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  const auto armed = machine_frame(vq::kMachineArmed, 3);
  vq::Recording recording;
  recording.reports = {rec(0, {1}), rec(100'000, {2})};
  recording.telemetry = {tel(50'000, armed), tel(130'000, armed)};
  vq::RecordingReportSource source(recording, {.loop = true}, clock, sleeper);
  std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
  // This read starts the replay at the clock's start. The clock is not moved after it; the polls
  // name their own time.
  ASSERT_TRUE(source.read(buffer.data(), 0));
  auto dues_at = [&](milliseconds now) {
    std::vector<microseconds> dues;
    for (const auto& item : source.take_due_telemetry(clock.start() + now)) {
      // Checks kind and frame of the line; the times are checked by comparing the returned dues.
      EXPECT_EQ(item.line, tel(item.line.at.count(), armed));
      dues.push_back(std::chrono::duration_cast<microseconds>(item.due - clock.start()));
    }
    return dues;
  };
  // A pass: 130 ms of lines and the 20 ms loop gap.
  EXPECT_EQ(dues_at(milliseconds(140)),
            (std::vector<microseconds>{microseconds(50'000), microseconds(130'000)}));
  // The second pass starts at 130 + 20 = 150 ms, so its lines are due at 150 + 50 and 150 + 130.
  EXPECT_EQ(dues_at(milliseconds(290)),
            (std::vector<microseconds>{microseconds(200'000), microseconds(280'000)}));
  // Polled late: the newest pass's worth only, each line naming its pass.
  auto late = source.take_due_telemetry(clock.start() + milliseconds(750));
  // Passes 2 and 3 were never polled, and their four lines are dropped. Passes count from zero and
  // last 150 ms, so pass 4 starts at 600 and its lines are due at 650 and 730; pass 5 starts at
  // 750 but has nothing due yet.
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].due - clock.start(), microseconds(650'000));
  EXPECT_EQ(late[1].due - clock.start(), microseconds(730'000));
  EXPECT_EQ(late[0].pass, 4u);
  EXPECT_EQ(late[1].pass, 4u);
}

TEST(RecordingTelemetry, RecordingAReplayKeepsItsTelemetryAndFeed) {
  vqtest::TempDir dir;
  const std::string path = dir.file("session.vqr");
  const auto armed = machine_frame(vq::kMachineArmed, 3);
  {
    // Sends a feed change, a report and a frame through a real file and back. Their times rise, so
    // none is clamped, and the writer is closed at the end of the block before the file is loaded.
    auto writer = vq::RecordingWriter::create(path);
    ASSERT_TRUE(writer) << writer.error().text();
    const Bytes report = {5, 0x80};
    ASSERT_TRUE(writer->write_telemetry(feed(0, true)));
    ASSERT_TRUE(writer->write(microseconds(10), report.data(), report.size()));
    ASSERT_TRUE(writer->write_telemetry(tel(40, armed)));
  }
  auto loaded = vq::load_recording(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->telemetry, (std::vector<vq::RecordedTelemetry>{feed(0, true), tel(40, armed)}));
  EXPECT_EQ(loaded->reports, (std::vector<vq::RecordedReport>{rec(10, {5, 0x80})}));
}

// ---------------------------------------------------------------- demo

TEST(DemoRecording, IsAControllerSessionThatMovesAndArms) {
  // Read from the source tree, so a change to the committed file is held to the limits below.
  auto recording = vq::load_recording(vqtest::source_dir() + "/demo/controller.vqr");
  ASSERT_TRUE(recording) << recording.error().text();
  const std::vector<vq::RecordedReport>* reports = &recording->reports;
  const microseconds duration = reports->back().at - reports->front().at;
  EXPECT_GE(duration, std::chrono::seconds(30));
  EXPECT_LE(duration, std::chrono::seconds(60));
  int arm_changes = 0;
  // Minimum and maximum start at the opposite ends, so the first report replaces both unless it
  // lies at an end itself.
  float aileron_min = 1.0f;
  float aileron_max = -1.0f;
  std::optional<std::uint8_t> last_switches;
  for (std::size_t i = 0; i < reports->size(); ++i) {
    const vq::RecordedReport& report = (*reports)[i];
    auto decoded = vq::decode_report(report.bytes.data(), report.bytes.size());
    ASSERT_TRUE(decoded) << "report " << i;
    aileron_min = std::min(aileron_min, decoded->aileron);
    aileron_max = std::max(aileron_max, decoded->aileron);
    // The exclusive or leaves bit 0 set when it differs from the report before, so switching on
    // and switching off count as one change each. The first report has nothing to compare with and
    // only sets the starting state.
    if (last_switches && ((*last_switches ^ decoded->switches) & 0x01) != 0) ++arm_changes;
    last_switches = decoded->switches;
    if (i > 0) {
      // About 50 reports a second, as the controller sends them.
      const auto gap = report.at - (*reports)[i - 1].at;
      // At 50 reports a second the usual gap is 20 ms; the limits leave room for jitter but catch
      // a pause or a burst in the recording.
      EXPECT_GE(gap, microseconds(5'000)) << "report " << i;
      EXPECT_LE(gap, microseconds(40'000)) << "report " << i;
    }
  }
  // Changes alternate between on and off, so six of them mean the bit was set at least three times
  // and cleared at least three times.
  EXPECT_GE(arm_changes, 6);
  // Compared exactly, so the stick has to reach both ends of the decoded range and not merely come
  // close.
  EXPECT_EQ(aileron_min, -1.0f);
  EXPECT_EQ(aileron_max, 1.0f);
}

}  // namespace

/*
 * Reads, writes and replays recordings, which are text with one timed item per line. Reading runs
 * from load_recording through RecordingReader, which carries the version and the last time from
 * line to line, into parse_recording_line. Writing runs through RecordingWriter, where put alone
 * hands item lines to the sink and moves the last time on. RecordingReportSource plays a recording
 * against a clock, with separate positions for reports and telemetry but one common start.
 * RecordingTap wraps another source and records what it delivers. The reader refuses times that go
 * backwards, so the writer raises them instead of writing them.
 */
#include "controller/recording.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "base/files.h"

namespace vq {
namespace {

using std::chrono::microseconds;

constexpr std::string_view kWhitespace = " \t";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// Longest piece of a bad field quoted back in an error.
constexpr std::size_t kQuoteLimit = 16;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for anything but a hex digit; parse_hex tests every character for that before it
// combines pairs.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A piece of the line for an error message: printable ASCII as it is, other
// bytes as \xNN so the message stays one clean line of text.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kQuoteLimit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  if (text.size() > kQuoteLimit) out += "...";
  out.push_back('"');
  return out;
}

// The meaningful part of a line: without a '\r' before the newline, without
// a comment, without whitespace around it.
std::string_view content_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The mark ends the content wherever it stands, so a comment may also follow the data on a line.
  const std::size_t comment = line.find(kRecordingCommentMark);
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  const std::size_t first = line.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(kWhitespace);
  return line.substr(first, last - first + 1);
}

// Splits off the first whitespace-separated field; rest starts at the next
// field (or is empty).
std::string_view take_field(std::string_view& rest) {
  // min turns npos into the size, so the last field takes all that is left. "12 ab  cd" gives the
  // field "12" and leaves "ab  cd".
  const std::size_t end = std::min(rest.find_first_of(kWhitespace), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  const std::size_t next = rest.find_first_not_of(kWhitespace);
  rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
  return field;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

Result<microseconds> parse_time(std::string_view field) {
  if (!field.empty() && field.front() == '-') return fail("negative time " + quoted(field));
  if (!all_digits(field)) return fail("bad time " + quoted(field));
  std::int64_t value = 0;
  for (char c : field) {
    value = value * 10 + (c - '0');
    // Tested after each digit, so a very long number is refused before it can overflow. This
    // relies on ten times the limit, plus nine, fitting in 64 bits.
    if (value > kRecordingMaxTimeUs) {
      return fail(fmt::format("time {} beyond the longest recording ({} microseconds)",
                              quoted(field), kRecordingMaxTimeUs));
    }
  }
  return microseconds(value);
}

// Only text is folded to lower case; the second argument must already be lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The machine's CRC-16/CCITT-FALSE (poly 1021, init ffff), computed here
// because the frame's own code sits in a layer above this one.
std::uint16_t telemetry_crc(std::span<const std::uint8_t> bytes) {
  // A change here can be tested with the usual check value: the ASCII bytes "123456789" give 29b1.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    // Each byte enters in the upper half, and the eight shifts below take its bits highest first.
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

Result<std::vector<std::uint8_t>> parse_hex(std::string_view field, std::size_t max_length,
                                            std::string_view what) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (hex_value(field[i]) < 0) {
      // i - i % 2 steps back to the start of the pair: in "a1bz" the bad character is at index 3,
      // so the error quotes "bz".
      return fail("bad hex byte " + quoted(field.substr(i - i % 2, 2)));
    }
  }
  if (field.size() % 2 != 0) {
    return fail(fmt::format("odd number of hex digits ({})", field.size()));
  }
  const std::size_t length = field.size() / 2;
  // Judged before the vector is allocated, so an overlong field costs no memory.
  if (length > max_length) {
    return fail(fmt::format("{} of {} bytes, longer than {}", what, length, max_length));
  }
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    // The high digit comes first, as append_hex writes it: "5f" is 5 * 16 + 15 = 95.
    bytes[i] =
        static_cast<std::uint8_t>(hex_value(field[2 * i]) * 16 + hex_value(field[2 * i + 1]));
  }
  return bytes;
}

// The rest of a telemetry line after "TIME t".
Result<RecordedTelemetryFrame> parse_telemetry_frame(std::string_view& rest) {
  if (rest.empty()) return fail("missing telemetry bytes after \"t\"");
  const std::string_view hex_field = take_field(rest);
  if (!rest.empty()) return fail("unexpected text after the telemetry bytes: " + quoted(rest));
  auto bytes = parse_hex(hex_field, kRecordingTelemetryLength, "telemetry");
  if (!bytes) return fail(std::move(bytes).error());
  // parse_hex only limits the length from above. This check also refuses shorter frames, which the
  // copy into the fixed-size array depends on.
  Status checked = check_recorded_telemetry(*bytes);
  if (!checked) return fail(std::move(checked).error());
  RecordedTelemetryFrame frame{};
  std::copy(bytes->begin(), bytes->end(), frame.begin());
  return frame;
}

// The rest of a feed line after "TIME f".
Result<RecordedTelemetryKind> parse_feed(std::string_view& rest) {
  // With nothing after the mark the word is empty, matches neither name and reaches the "missing"
  // error further down.
  const std::string_view word = take_field(rest);
  if (!rest.empty()) return fail("unexpected text after the telemetry feed: " + quoted(rest));
  if (equals_lower(word, kRecordingFeedOn)) return RecordedTelemetryKind::FeedOn;
  if (equals_lower(word, kRecordingFeedOff)) return RecordedTelemetryKind::FeedOff;
  if (word.empty()) return fail("missing telemetry feed after \"f\" (on or off)");
  return fail("unknown telemetry feed " + quoted(word) + " (on or off)");
}

}  // namespace

Status check_recorded_telemetry(std::span<const std::uint8_t> frame) {
  // Has to come first, because the steps below index the first byte and the last two.
  if (frame.size() != kRecordingTelemetryLength) {
    return fail(
        fmt::format("telemetry of {} bytes, not {}", frame.size(), kRecordingTelemetryLength));
  }
  if (frame[0] != kRecordingTelemetryMagic) {
    return fail(fmt::format("not a telemetry frame (first byte {:02x}, not {:02x})", frame[0],
                            kRecordingTelemetryMagic));
  }
  // The last two bytes hold the CRC itself, low byte first, and are not covered by it: 34 12 at
  // the end states 1234.
  const std::size_t covered = kRecordingTelemetryLength - 2;
  const std::uint16_t computed = telemetry_crc(frame.first(covered));
  const auto stated = static_cast<std::uint16_t>(frame[covered] | (frame[covered + 1] << 8));
  if (computed != stated) {
    return fail(
        fmt::format("telemetry CRC {:04x} does not match its bytes ({:04x})", stated, computed));
  }
  return ok();
}

Result<std::optional<RecordingLine>> parse_recording_line(std::string_view line, int version) {
  std::string_view rest = content_of(line);
  // An empty optional is a success: the line held nothing but whitespace or a comment.
  if (rest.empty()) return std::optional<RecordingLine>();
  const std::string_view time_field = take_field(rest);
  if (rest.empty()) {
    // One field alone: a time without bytes, or bytes without a time.
    return fail(all_digits(time_field) ? "missing report bytes after the time" : "missing time");
  }
  const std::string_view second = take_field(rest);
  // The marks count only from version 2 on. In a version 1 recording the same field goes to
  // parse_hex as report bytes.
  const bool telemetry = version >= 2 && equals_lower(second, kRecordingTelemetryMark);
  const bool feed = version >= 2 && equals_lower(second, kRecordingFeedMark);
  // Marked lines may have more fields; their own parsers refuse any surplus.
  if (!telemetry && !feed && !rest.empty()) {
    return fail("unexpected text after the report bytes: " + quoted(rest));
  }

  // The time is parsed after the layout checks, so a line with both faults reports the layout one.
  auto at = parse_time(time_field);
  if (!at) return fail(std::move(at).error());
  if (telemetry) {
    auto frame = parse_telemetry_frame(rest);
    if (!frame) return fail(std::move(frame).error());
    return std::optional<RecordingLine>(
        RecordedTelemetry{*at, RecordedTelemetryKind::Frame, *frame});
  }
  if (feed) {
    auto kind = parse_feed(rest);
    if (!kind) return fail(std::move(kind).error());
    return std::optional<RecordingLine>(RecordedTelemetry{*at, *kind, {}});
  }
  auto bytes = parse_hex(second, kRecordingMaxReportLength, "report");
  if (!bytes) return fail(std::move(bytes).error());
  return std::optional<RecordingLine>(RecordedReport{*at, std::move(*bytes)});
}

Result<int> parse_recording_header(std::string_view line) {
  std::string_view rest = content_of(line);
  const std::string_view magic = take_field(rest);
  if (magic != kRecordingMagic) {
    return fail(fmt::format("not a recording (the first line must be \"{}\")", kRecordingHeader));
  }
  const std::string_view version = take_field(rest);
  if (version.empty()) return fail("missing recording version");
  int number = 0;
  // Compared as text, so "01" is not taken for version 1. A number still at 0 means that no known
  // version matched, so 0 cannot serve as a version.
  for (int known = kRecordingOldestVersion; known <= kRecordingVersion; ++known) {
    if (version == fmt::format("{}", known)) number = known;
  }
  if (number == 0) {
    return fail(
        fmt::format("unsupported recording version {} (this program reads versions {} to {})",
                    quoted(version), kRecordingOldestVersion, kRecordingVersion));
  }
  if (!rest.empty()) return fail("unexpected text after the recording version: " + quoted(rest));
  return number;
}

Result<std::optional<RecordingLine>> RecordingReader::next_line(std::string_view line) {
  ++line_number_;
  auto located = [this](const Error& error) {
    return fail(fmt::format("{}:{}: {}", name_, line_number_, error.text()));
  };
  // The first line must be the header itself; a blank line or a comment ahead of it is refused.
  if (line_number_ == 1) {
    Result<int> header = parse_recording_header(line);
    if (!header) return located(header.error());
    version_ = *header;
    return std::optional<RecordingLine>();
  }
  auto parsed = parse_recording_line(line, version_);
  if (!parsed) return located(parsed.error());
  // Lines without content carry no time and leave last_time_ alone.
  if (*parsed) {
    const microseconds at = std::visit([](const auto& item) { return item.at; }, **parsed);
    // Equal times are allowed, since several items can fall in the same microsecond; only a step
    // back is an error.
    if (last_time_ && at < *last_time_) {
      return located(Error(fmt::format("time {} is before the previous line's {}", at.count(),
                                       last_time_->count())));
    }
    last_time_ = at;
  }
  return parsed;
}

Result<Recording> RecordingReader::parse(std::string_view text, std::string name) {
  // Left in place, the mark would become part of the first field and the header would not match.
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  RecordingReader reader(std::move(name));
  Recording recording;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const bool complete = newline != std::string_view::npos;
    auto line = reader.next_line(text.substr(0, newline));
    if (!line) {
      // A last line without newline may have been cut while being written.
      if (!complete) break;
      // The newline shows that the line was written to its end, so its fault fails the whole
      // recording.
      return fail(std::move(line).error());
    }
    if (*line) {
      if (auto* report = std::get_if<RecordedReport>(&**line)) {
        recording.reports.push_back(std::move(*report));
      } else {
        recording.telemetry.push_back(std::get<RecordedTelemetry>(**line));
      }
    }
    if (!complete) break;
    text.remove_prefix(newline + 1);
  }
  recording.version = reader.version();
  return recording;
}

Result<Recording> load_recording(const std::string& path) {
  Result<std::string> text = read_file_or_reason(path);
  if (!text) return fail(fmt::format("cannot read recording {}: {}", path, text.error().text()));
  auto recording = RecordingReader::parse(*text, path);
  if (!recording) return recording;
  // Also catches a file cut off inside its header: parse forgives that unfinished line and returns
  // empty lists. A recording with telemetry alone is refused here too.
  if (recording->reports.empty()) {
    return fail(fmt::format("{}: the recording holds no reports", path));
  }
  return recording;
}

namespace {

void append_hex(std::string& line, const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The extra byte leaves room for the newline that the callers add.
  line.reserve(line.size() + 2 * length + 1);
  for (std::size_t i = 0; i < length; ++i) {
    line.push_back(kDigits[bytes[i] >> 4]);
    line.push_back(kDigits[bytes[i] & 0x0f]);
  }
}

}  // namespace

std::string format_recording_line(microseconds at, const std::uint8_t* bytes, std::size_t length) {
  std::string line = fmt::format("{} ", at.count());
  append_hex(line, bytes, length);
  line.push_back('\n');
  return line;
}

std::string format_recording_telemetry_line(const RecordedTelemetry& item) {
  switch (item.kind) {
    case RecordedTelemetryKind::FeedOn:
      return fmt::format("{} {} {}\n", item.at.count(), kRecordingFeedMark, kRecordingFeedOn);
    case RecordedTelemetryKind::FeedOff:
      return fmt::format("{} {} {}\n", item.at.count(), kRecordingFeedMark, kRecordingFeedOff);
    case RecordedTelemetryKind::Frame:
      break;
  }
  std::string line = fmt::format("{} {} ", item.at.count(), kRecordingTelemetryMark);
  append_hex(line, item.frame.data(), item.frame.size());
  line.push_back('\n');
  return line;
}

Result<RecordingWriter> RecordingWriter::start(std::unique_ptr<RecordingSink> sink) {
  // The header goes out before a writer exists, so no item line can come ahead of it.
  Status header = sink->write_line(fmt::format("{}\n", kRecordingHeader));
  if (!header) return fail(std::move(header).error());
  return RecordingWriter(std::move(sink));
}

Result<RecordingWriter> RecordingWriter::create(const std::string& path) {
  auto sink = create_recording_file(path);
  if (!sink) return fail(std::move(sink).error());
  return start(std::move(*sink));
}

Status RecordingWriter::write(microseconds at, const std::uint8_t* bytes, std::size_t length) {
  // A failed sink write is final: put stores the error, and every later call returns it without
  // touching the sink.
  if (failure_) return fail(*failure_);
  // An empty report would leave a time alone on its line, which parse_recording_line refuses.
  if (length == 0 || length > kRecordingMaxReportLength) {
    return fail(fmt::format("cannot record a report of {} bytes (1 to {})", length,
                            kRecordingMaxReportLength));
  }
  // A time behind the previous line is raised to it, because the reader would refuse a step back:
  // 500 after 520 is written as 520.
  at = std::max(at, last_time_);
  return put(at, format_recording_line(at, bytes, length));
}

Status RecordingWriter::write_telemetry(const RecordedTelemetry& line) {
  if (failure_) return fail(*failure_);
  if (line.kind == RecordedTelemetryKind::Frame) {
    // A bad frame is turned away before it reaches the sink. The error is not stored in failure_,
    // so later items can still be written.
    Status checked = check_recorded_telemetry(line.frame);
    if (!checked) return fail("cannot record telemetry: " + checked.error().text());
  }
  RecordedTelemetry item = line;
  item.at = std::max(item.at, last_time_);
  return put(item.at, format_recording_telemetry_line(item));
}

Status RecordingWriter::put(microseconds at, const std::string& line) {
  // parse_time refuses times above the same limit, so such a line would make the recording
  // unreadable. The limit itself is still allowed.
  if (at.count() > kRecordingMaxTimeUs) {
    return fail(fmt::format("the recording reached its longest time ({} microseconds)",
                            kRecordingMaxTimeUs));
  }
  Status written = sink_->write_line(line);
  if (!written) {
    failure_ = written.error();
    return written;
  }
  // Moved on only after a successful write, so a refused item does not push later times forward.
  last_time_ = at;
  return ok();
}

RecordingReportSource::RecordingReportSource(Recording recording, ReplayOptions options,
                                             Clock& clock, Sleeper& sleeper)
    : reports_(std::move(recording.reports)),
      telemetry_(std::move(recording.telemetry)),
      options_(options),
      clock_(clock),
      sleeper_(sleeper) {
  std::optional<microseconds> first;
  auto take = [&](microseconds at) {
    first = first ? std::min(*first, at) : at;
    last_ = std::max(last_, at);
  };
  // This relies on each list being in time order: its first and last entries then give its whole
  // range.
  if (!reports_.empty()) {
    take(reports_.front().at);
    take(reports_.back().at);
  }
  if (!telemetry_.empty()) {
    take(telemetry_.front().at);
    take(telemetry_.back().at);
  }
  // The earliest item of either list becomes the origin, so telemetry ahead of the first report
  // keeps its lead. Reports at 1000..5000 and telemetry at 800..5200 give the origin 800 and a
  // duration of 4400.
  origin_ = first.value_or(microseconds(0));
  last_ = std::max(last_, origin_);
}

RecordingReportSource::RecordingReportSource(std::vector<RecordedReport> reports,
                                             ReplayOptions options, Clock& clock, Sleeper& sleeper)
    : RecordingReportSource(Recording{kRecordingVersion, std::move(reports), {}}, options, clock,
                            sleeper) {}

std::chrono::microseconds RecordingReportSource::duration() const {
  return last_ - origin_;
}

std::size_t RecordingReportSource::telemetry_frame_count() const {
  return static_cast<std::size_t>(std::count_if(
      telemetry_.begin(), telemetry_.end(),
      [](const RecordedTelemetry& line) { return line.kind == RecordedTelemetryKind::Frame; }));
}

// Reports alone decide the end; telemetry still waiting does not hold it back.
bool RecordingReportSource::at_end_of_input() const {
  // An empty list ends at once, looped or not: there is nothing to repeat.
  return next_ >= reports_.size() && (!options_.loop || reports_.empty());
}

MonoTime RecordingReportSource::due_time(microseconds at, microseconds offset) const {
  // start_ must be set, which the first read does. With the origin at 800 and no pass offset, an
  // item at 1000 is due 200 microseconds after the start.
  return *start_ + (offset + at - origin_);
}

std::vector<ReplayedTelemetry> RecordingReportSource::take_due_telemetry(MonoTime now) {
  std::deque<ReplayedTelemetry> due;
  // Before the first read there is no start time, so nothing can be due.
  if (!start_ || telemetry_.empty()) return {};
  while (next_telemetry_ < telemetry_.size()) {
    const RecordedTelemetry& line = telemetry_[next_telemetry_];
    const MonoTime at = due_time(line.at, telemetry_pass_offset_);
    // Lines are in time order, so the first one not yet due ends the search; it stays in place for
    // the next call.
    if (at > now) break;
    due.push_back({at, line, telemetry_pass_});
    // A looped replay polled after a long pause: the newest pass's worth.
    if (due.size() > telemetry_.size()) due.pop_front();
    ++next_telemetry_;
    // Without reports the source is at its end even when looped, so the telemetry does not repeat
    // either.
    if (next_telemetry_ == telemetry_.size() && options_.loop && !reports_.empty()) {
      // The same step as in read, so pass n of the telemetry lines up with pass n of the reports
      // although each list wraps by itself. A recording with a single time has duration 0, and the
      // gap alone moves its next pass on.
      telemetry_pass_offset_ += duration() + kReplayLoopGap;
      ++telemetry_pass_;
      next_telemetry_ = 0;
    }
  }
  return {due.begin(), due.end()};
}

Result<std::size_t> RecordingReportSource::read(std::uint8_t* buffer, int timeout_ms) {
  const auto timeout = std::chrono::milliseconds(std::max(timeout_ms, 0));
  const MonoTime now = clock_.now();
  // Replay time begins with the first read, so a delay between opening and reading skips nothing.
  if (!start_) start_ = now;
  if (at_end_of_input()) {
    // Waits out the timeout at the end as well, so that a caller polling in a loop does not spin.
    if (timeout.count() > 0) sleeper_.sleep_until(now + timeout);
    return std::size_t{0};
  }

  const MonoTime due = due_time(reports_[next_].at, pass_offset_);
  if (due > now) {
    const MonoTime deadline = now + timeout;
    // Nothing is consumed on this path. With 30 ms to go and a timeout of 10 ms the call sleeps 10
    // ms and returns 0, and a later call finds the same report. One due exactly at the deadline is
    // still delivered.
    if (due > deadline) {
      if (timeout.count() > 0) sleeper_.sleep_until(deadline);
      return std::size_t{0};
    }
    sleeper_.sleep_until(due);
    // Never ahead of the recording, whatever the sleeper did.
    if (clock_.now() < due) return std::size_t{0};
  }

  const RecordedReport& report = reports_[next_];
  // The caller's buffer must hold kReportBufferSize bytes; a longer report is cut to that.
  const std::size_t length = std::min(report.bytes.size(), kReportBufferSize);
  std::copy_n(report.bytes.begin(), length, buffer);
  ++next_;
  // Without looping, next_ stays at the list's size, which is what at_end_of_input tests.
  if (next_ == reports_.size()) {
    ++passes_;
    if (options_.loop) {
      pass_offset_ += duration() + kReplayLoopGap;
      next_ = 0;
    }
  }
  return length;
}

Result<std::unique_ptr<RecordingReportSource>> open_recording(const std::string& path,
                                                              ReplayOptions options) {
  auto recording = load_recording(path);
  if (!recording) return fail(std::move(recording).error());
  return std::make_unique<RecordingReportSource>(std::move(*recording), options);
}

RecordingTap::RecordingTap(std::unique_ptr<ReportSource> inner, RecordingWriter writer,
                           Clock& clock)
    : inner_(std::move(inner)), writer_(std::move(writer)), clock_(clock) {}

microseconds RecordingTap::since_first(MonoTime at) {
  // Whichever comes first, report, telemetry or feed change, sets time zero for all three.
  // Something stamped earlier but recorded later is held at 0, since negative times cannot be read
  // back.
  if (!first_) first_ = at;
  return std::max(microseconds(0), std::chrono::duration_cast<microseconds>(at - *first_));
}

Status RecordingTap::record_telemetry(MonoTime arrived, std::span<const std::uint8_t> frame) {
  RecordedTelemetry line;
  // Tested before the copy, which would otherwise overrun the fixed-size frame or leave part of it
  // unset.
  if (frame.size() != line.frame.size()) return check_recorded_telemetry(frame);
  std::copy(frame.begin(), frame.end(), line.frame.begin());
  line.at = since_first(arrived);
  return writer_.write_telemetry(line);
}

Status RecordingTap::record_feed(MonoTime at, bool on) {
  return writer_.write_telemetry(RecordedTelemetry{
      since_first(at), on ? RecordedTelemetryKind::FeedOn : RecordedTelemetryKind::FeedOff, {}});
}

Result<std::size_t> RecordingTap::read(std::uint8_t* buffer, int timeout_ms) {
  // A sink failure met while recording telemetry or a feed change surfaces here too, before
  // another report is taken from the inner source.
  if (writer_.failure()) return fail(*writer_.failure());
  Result<std::size_t> count = inner_->read(buffer, timeout_ms);
  // Errors and timeouts pass through unrecorded, and a timeout does not set time zero.
  if (!count || *count == 0) return count;
  // Read after the inner call returns, so the time is that of the arrival and not of the start of
  // the wait.
  const microseconds at = since_first(clock_.now());
  // The cap records an overlong report cut short, where write would refuse it; the caller still
  // gets the full count.
  Status written = writer_.write(at, buffer, std::min(*count, kRecordingMaxReportLength));
  if (!written) return fail(std::move(written).error());
  return count;
}

}  // namespace vq

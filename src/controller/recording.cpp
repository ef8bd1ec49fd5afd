#include "controller/recording.h"

#include <fmt/format.h>

#include <algorithm>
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
    if (value > kRecordingMaxTimeUs) {
      return fail(fmt::format("time {} beyond the longest recording ({} microseconds)",
                              quoted(field), kRecordingMaxTimeUs));
    }
  }
  return microseconds(value);
}

Result<std::vector<std::uint8_t>> parse_hex(std::string_view field) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (hex_value(field[i]) < 0) {
      return fail("bad hex byte " + quoted(field.substr(i - i % 2, 2)));
    }
  }
  if (field.size() % 2 != 0) {
    return fail(fmt::format("odd number of hex digits ({})", field.size()));
  }
  const std::size_t length = field.size() / 2;
  if (length > kRecordingMaxReportLength) {
    return fail(
        fmt::format("report of {} bytes, longer than {}", length, kRecordingMaxReportLength));
  }
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(hex_value(field[2 * i]) * 16 + hex_value(field[2 * i + 1]));
  }
  return bytes;
}

}  // namespace

Result<std::optional<RecordedReport>> parse_recording_line(std::string_view line) {
  std::string_view rest = content_of(line);
  if (rest.empty()) return std::optional<RecordedReport>();
  const std::string_view time_field = take_field(rest);
  if (rest.empty()) {
    // One field alone: a time without bytes, or bytes without a time.
    return fail(all_digits(time_field) ? "missing report bytes after the time" : "missing time");
  }
  const std::string_view hex_field = take_field(rest);
  if (!rest.empty()) return fail("unexpected text after the report bytes: " + quoted(rest));

  auto at = parse_time(time_field);
  if (!at) return fail(std::move(at).error());
  auto bytes = parse_hex(hex_field);
  if (!bytes) return fail(std::move(bytes).error());
  return std::optional<RecordedReport>(RecordedReport{*at, std::move(*bytes)});
}

Status parse_recording_header(std::string_view line) {
  std::string_view rest = content_of(line);
  const std::string_view magic = take_field(rest);
  if (magic != kRecordingMagic) {
    return fail(fmt::format("not a recording (the first line must be \"{}\")", kRecordingHeader));
  }
  const std::string_view version = take_field(rest);
  if (version.empty()) return fail("missing recording version");
  if (version != fmt::format("{}", kRecordingVersion)) {
    return fail(fmt::format("unsupported recording version {} (this program reads version {})",
                            quoted(version), kRecordingVersion));
  }
  if (!rest.empty()) return fail("unexpected text after the recording version: " + quoted(rest));
  return ok();
}

Result<std::optional<RecordedReport>> RecordingReader::next_line(std::string_view line) {
  ++line_number_;
  auto located = [this](const Error& error) {
    return fail(fmt::format("{}:{}: {}", name_, line_number_, error.text()));
  };
  if (line_number_ == 1) {
    Status header = parse_recording_header(line);
    if (!header) return located(header.error());
    return std::optional<RecordedReport>();
  }
  auto parsed = parse_recording_line(line);
  if (!parsed) return located(parsed.error());
  if (*parsed) {
    const microseconds at = (*parsed)->at;
    if (last_time_ && at < *last_time_) {
      return located(Error(fmt::format("time {} is before the previous report's {}", at.count(),
                                       last_time_->count())));
    }
    last_time_ = at;
  }
  return parsed;
}

Result<std::vector<RecordedReport>> RecordingReader::parse(std::string_view text,
                                                           std::string name) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  RecordingReader reader(std::move(name));
  std::vector<RecordedReport> reports;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const bool complete = newline != std::string_view::npos;
    auto line = reader.next_line(text.substr(0, newline));
    if (!line) {
      // A last line without newline may have been cut while being written.
      if (!complete) break;
      return fail(std::move(line).error());
    }
    if (*line) reports.push_back(std::move(**line));
    if (!complete) break;
    text.remove_prefix(newline + 1);
  }
  return reports;
}

Result<std::vector<RecordedReport>> load_recording(const std::string& path) {
  Result<std::string> text = read_file_or_reason(path);
  if (!text) return fail(fmt::format("cannot read recording {}: {}", path, text.error().text()));
  auto reports = RecordingReader::parse(*text, path);
  if (!reports) return reports;
  if (reports->empty()) return fail(fmt::format("{}: the recording holds no reports", path));
  return reports;
}

std::string format_recording_line(microseconds at, const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line = fmt::format("{} ", at.count());
  line.reserve(line.size() + 2 * length + 1);
  for (std::size_t i = 0; i < length; ++i) {
    line.push_back(kDigits[bytes[i] >> 4]);
    line.push_back(kDigits[bytes[i] & 0x0f]);
  }
  line.push_back('\n');
  return line;
}

Result<RecordingWriter> RecordingWriter::start(std::unique_ptr<RecordingSink> sink) {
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
  if (failure_) return fail(*failure_);
  if (length == 0 || length > kRecordingMaxReportLength) {
    return fail(fmt::format("cannot record a report of {} bytes (1 to {})", length,
                            kRecordingMaxReportLength));
  }
  at = std::max(at, last_time_);
  if (at.count() > kRecordingMaxTimeUs) {
    return fail(fmt::format("the recording reached its longest time ({} microseconds)",
                            kRecordingMaxTimeUs));
  }
  Status written = sink_->write_line(format_recording_line(at, bytes, length));
  if (!written) {
    failure_ = written.error();
    return written;
  }
  last_time_ = at;
  return ok();
}

RecordingReportSource::RecordingReportSource(std::vector<RecordedReport> reports,
                                             ReplayOptions options, Clock& clock, Sleeper& sleeper)
    : reports_(std::move(reports)), options_(options), clock_(clock), sleeper_(sleeper) {}

std::chrono::microseconds RecordingReportSource::duration() const {
  if (reports_.empty()) return microseconds(0);
  return reports_.back().at - reports_.front().at;
}

bool RecordingReportSource::at_end_of_input() const {
  // An empty list ends at once, looped or not: there is nothing to repeat.
  return next_ >= reports_.size() && (!options_.loop || reports_.empty());
}

MonoTime RecordingReportSource::due_time(std::size_t index) const {
  return *start_ + (pass_offset_ + reports_[index].at - reports_.front().at);
}

Result<std::size_t> RecordingReportSource::read(std::uint8_t* buffer, int timeout_ms) {
  const auto timeout = std::chrono::milliseconds(std::max(timeout_ms, 0));
  const MonoTime now = clock_.now();
  if (!start_) start_ = now;
  if (at_end_of_input()) {
    if (timeout.count() > 0) sleeper_.sleep_until(now + timeout);
    return std::size_t{0};
  }

  const MonoTime due = due_time(next_);
  if (due > now) {
    const MonoTime deadline = now + timeout;
    if (due > deadline) {
      if (timeout.count() > 0) sleeper_.sleep_until(deadline);
      return std::size_t{0};
    }
    sleeper_.sleep_until(due);
    // Never ahead of the recording, whatever the sleeper did.
    if (clock_.now() < due) return std::size_t{0};
  }

  const RecordedReport& report = reports_[next_];
  const std::size_t length = std::min(report.bytes.size(), kReportBufferSize);
  std::copy_n(report.bytes.begin(), length, buffer);
  ++next_;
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
  auto reports = load_recording(path);
  if (!reports) return fail(std::move(reports).error());
  return std::make_unique<RecordingReportSource>(std::move(*reports), options);
}

RecordingTap::RecordingTap(std::unique_ptr<ReportSource> inner, RecordingWriter writer,
                           Clock& clock)
    : inner_(std::move(inner)), writer_(std::move(writer)), clock_(clock) {}

Result<std::size_t> RecordingTap::read(std::uint8_t* buffer, int timeout_ms) {
  Result<std::size_t> count = inner_->read(buffer, timeout_ms);
  if (!count || *count == 0) return count;
  const MonoTime now = clock_.now();
  if (!first_) first_ = now;
  const auto at = std::chrono::duration_cast<microseconds>(now - *first_);
  Status written = writer_.write(at, buffer, std::min(*count, kRecordingMaxReportLength));
  if (!written) return fail(std::move(written).error());
  return count;
}

}  // namespace vq

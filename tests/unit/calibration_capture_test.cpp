/*
 * Checks calibration profiles end to end: parsing and six-decimal formatting of the text form,
 * saving and loading it as a file, and the capture session that builds a profile from swept input.
 * The file tests work in a temporary directory and look at what is left there as well as at the
 * returned status. The session tests follow one order of calls: start_capture picks an axis,
 * sample_capture widens that axis's window, and apply_capture turns the window into a profile pair
 * and writes it. Cancel, reset and failing saves are tried along that path.
 */
#include "bridge/calibration_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/process.h"

namespace {

using vq::Calibration;
using vq::CalibrationCapture;
using vq::CalibrationSession;
using vq::CaptureAxis;
namespace fs = std::filesystem;

// Serves both as the expected output for a default profile and as the valid base of several parse
// cases. Those append text to it, which relies on the final line feed to put the addition on a
// line of its own.
constexpr char kDefaultFile[] =
    "servo_min=-1.000000\nservo_max=1.000000\nmotor_min=-1.000000\nmotor_max=1.000000\n";

Calibration make(float servo_min, float servo_max, float motor_min, float motor_max) {
  return {servo_min, servo_max, motor_min, motor_max};
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a content
// mismatch in the caller. Binary mode keeps the comparison byte for byte.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Truncates and rewrites the file in place. The stream closes on return, so the text is flushed
// before the code under test opens the path.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// Directory iteration has no specified order, so the names are sorted to make the result
// comparable with a fixed list.
std::vector<std::string> directory_entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CalibrationProfile, DefaultsAndIsDefault) {
  EXPECT_TRUE(Calibration{}.is_default());
  EXPECT_EQ(Calibration{}, make(-1, 1, -1, 1));
  // A difference of one unit in the sixth decimal, the smallest step the saved text can show,
  // already makes a profile non-default.
  EXPECT_FALSE(make(-1, 1, -1, 0.999999f).is_default());
  EXPECT_FALSE(make(-0.7f, 0.9f, -1, 1).is_default());
}

TEST(CalibrationParse, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // An empty optional means the whole text is refused; a profile is not built from the lines
    // that were good.
    std::optional<Calibration> expected;
  };
  // Values are judged as floats: -.5e+1 is read as -5, 1e-60 is too small and becomes zero, while
  // -1e39 lies beyond the float range of about 3.4e38 and is refused. Unknown keys are skipped,
  // yet their lines must still be well formed, so gain=2 passes and gain=abc fails the whole text.
  // The number-forms row ends with a motor minimum of 0.25 above a maximum of 0.1, so parsing does
  // not require the pair to be ordered.
  const Case cases[] = {
      {"as written", kDefaultFile, Calibration{}},
      {"spaces around the equals sign",
       "servo_min = -0.5\nservo_max\t=  0.5 \nmotor_min=-1\nmotor_max=1\n",
       make(-0.5f, 0.5f, -1, 1)},
      {"crlf line ends", "servo_min=-0.5\r\nservo_max=0.5\r\nmotor_min=-1\r\nmotor_max=1\r\n",
       make(-0.5f, 0.5f, -1, 1)},
      {"keys in any order", "motor_max=0.8\nservo_max=0.6\nmotor_min=-0.8\nservo_min=-0.6\n",
       make(-0.6f, 0.6f, -0.8f, 0.8f)},
      {"last line without line feed", "servo_min=-1\nservo_max=1\nmotor_min=-1\nmotor_max=0.5",
       make(-1, 1, -1, 0.5f)},
      {"repeated key overrides",
       "servo_min=-1\nservo_max=1\nmotor_min=-1\nmotor_max=1\nservo_min=-0.25\n",
       make(-0.25f, 1, -1, 1)},
      {"extra key ignored", "servo_min=-1\nservo_max=1\ngain=2\nmotor_min=-1\nmotor_max=1\n",
       Calibration{}},
      {"number forms", "servo_min=-.5e+1\nservo_max=5.\nmotor_min=+0.25\nmotor_max=1E-1\n",
       make(-5.0f, 5.0f, 0.25f, 0.1f)},
      {"underflow becomes zero", "servo_min=-1e-60\nservo_max=1e-60\nmotor_min=-1\nmotor_max=1\n",
       make(-0.0f, 0.0f, -1, 1)},
      {"missing key", "servo_min=-1\nservo_max=1\nmotor_min=-1\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"empty line", "servo_min=-1\nservo_max=1\n\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"blank line at the end", std::string(kDefaultFile) + "\n", std::nullopt},
      {"line without equals", std::string(kDefaultFile) + "comment\n", std::nullopt},
      {"bad value of an unused key", std::string(kDefaultFile) + "gain=abc\n", std::nullopt},
      {"empty value", "servo_min=\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"second equals sign in value", "servo_min==1\nservo_max=1\nmotor_min=-1\nmotor_max=1\n",
       std::nullopt},
      {"two points", "servo_min=1.2.3\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"lone point", "servo_min=.\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"exponent without digits", "servo_min=1e\nservo_max=1\nmotor_min=-1\nmotor_max=1\n",
       std::nullopt},
      {"hexadecimal", "servo_min=0x10\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"infinity word", "servo_min=-inf\nservo_max=inf\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"nan word", "servo_min=nan\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"overflow to infinity", "servo_min=-1e39\nservo_max=1\nmotor_min=-1\nmotor_max=1\n",
       std::nullopt},
      {"huge exponent",
       "servo_min=1e99999999999999999999\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"tiny exponent",
       "servo_min=-1\nservo_max=1\nmotor_min=-0.5e-99999999999999999999\nmotor_max=1\n",
       make(-1, 1, -0.0f, 1)},
      {"trailing garbage", "servo_min=-1x\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
      {"inner space", "servo_min=- 1\nservo_max=1\nmotor_min=-1\nmotor_max=1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = vq::parse_calibration(c.text);
    // Must be an ASSERT: it leaves the test on a mismatch, so below it a parsed value implies an
    // expected one and both can be dereferenced.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(CalibrationFormat, SixDecimalsOneKeyPerLine) {
  EXPECT_EQ(vq::format_calibration(Calibration{}), kDefaultFile);
  EXPECT_EQ(vq::format_calibration(make(-0.7f, 0.9f, -0.125f, 12.5f)),
            "servo_min=-0.700000\nservo_max=0.900000\nmotor_min=-0.125000\nmotor_max=12.500000\n");
  // These values do not all survive six decimals: 1e-7 is written as 0.000000. The round trip is
  // therefore compared as text, which has to be stable after the first formatting, and not as
  // floats.
  const Calibration odd = make(-0.333333f, 0.1234567f, 1e-7f, -3.5f);
  const auto reparsed = vq::parse_calibration(vq::format_calibration(odd));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(vq::format_calibration(*reparsed), vq::format_calibration(odd));
}

TEST(CalibrationFile, SaveThenLoadAndLeaveNoTemporaryFile) {
  vqtest::TempDir dir;
  const std::string path = dir.file(vq::kCalibrationFileName);
  const Calibration profile = make(-0.75f, 0.5f, -0.25f, 1);
  ASSERT_TRUE(vq::save_calibration(profile, path));
  EXPECT_EQ(read_file(path),
            "servo_min=-0.750000\nservo_max=0.500000\nmotor_min=-0.250000\nmotor_max=1.000000\n");
  EXPECT_EQ(vq::load_calibration(path), profile);
  // Listing the whole directory catches a temporary file under whatever name it might have been
  // left.
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{vq::kCalibrationFileName});

  // A second save replaces the content whole.
  ASSERT_TRUE(vq::save_calibration(Calibration{}, path));
  EXPECT_EQ(read_file(path), kDefaultFile);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{vq::kCalibrationFileName});
}

TEST(CalibrationFile, SaveReplacesTheFileInsteadOfRewritingItInPlace) {
  vqtest::TempDir dir;
  const std::string path = dir.file(vq::kCalibrationFileName);
  const std::string old_content = vq::format_calibration(make(-0.5f, 0.5f, -0.5f, 0.5f));
  write_file(path, old_content);
  // A reader holding the old file (here: a second link) still sees it whole.
  ASSERT_EQ(::link(path.c_str(), dir.file("reader").c_str()), 0);
  // Both names refer to one inode here. Writing in place would change the content seen through
  // either name, whereas putting a new file under the path leaves the old inode to the second
  // link.
  ASSERT_TRUE(vq::save_calibration(Calibration{}, path));
  EXPECT_EQ(read_file(path), kDefaultFile);
  EXPECT_EQ(read_file(dir.file("reader")), old_content);
}

// Lowers the file size limit so writes fail with EFBIG (the tests run as root,
// so permissions cannot make a write fail).
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process, so it is ignored before the limit drops; an oversized
  // write then returns EFBIG. Just the soft limit is lowered, because a process may raise that
  // again up to the unchanged hard limit.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the constructor in reverse order. Were the handler put back first, a write in between
  // could still meet the low limit and kill the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the limit and the handler a second time, possibly in the middle of
  // another object's scope.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST(CalibrationFile, FailedWriteKeepsTheOldContentAndCleansUp) {
  vqtest::TempDir dir;
  const std::string path = dir.file(vq::kCalibrationFileName);
  const std::string old_content = vq::format_calibration(make(-0.5f, 0.5f, -0.5f, 0.5f));
  write_file(path, old_content);
  // Declared outside the block so the result outlives the limit. The limit holds for the whole
  // process, so the checks, whose output may itself go to a file, run after it is lifted.
  vq::Status saved = vq::ok();
  {
    // Ten bytes hold no more than "servo_min=" of the 78-byte default text, so the write fails
    // partway and not at opening.
    FileSizeLimit limit(10);
    saved = vq::save_calibration(Calibration{}, path);
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "failed to write " + path + ": File too large");
  EXPECT_EQ(read_file(path), old_content);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{vq::kCalibrationFileName});
}

TEST(CalibrationFile, SaveOntoADirectoryFails) {
  vqtest::TempDir dir;
  const std::string path = dir.file(vq::kCalibrationFileName);
  // A directory occupying the target name makes the save fail even for root. The checks below also
  // want it left in place with nothing beside it.
  ASSERT_TRUE(fs::create_directory(path));
  const vq::Status saved = vq::save_calibration(Calibration{}, path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "failed to write " + path + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{vq::kCalibrationFileName});
}

TEST(CalibrationFile, SaveIntoAMissingDirectoryFails) {
  vqtest::TempDir dir;
  const std::string path = dir.file("absent/" + std::string(vq::kCalibrationFileName));
  const vq::Status saved = vq::save_calibration(Calibration{}, path);
  ASSERT_FALSE(saved);
  // The message names the path the caller asked for, not that of any temporary file.
  EXPECT_EQ(saved.error().text(), "failed to write " + path + ": No such file or directory");
}

TEST(CalibrationFile, LoadFallsBackToDefaults) {
  vqtest::TempDir dir;
  const std::string path = dir.file(vq::kCalibrationFileName);
  EXPECT_EQ(vq::load_calibration(path), Calibration{}) << "missing file";

  write_file(path, "servo_min=-1\nservo_max=1\nmotor_min=-1\n");
  EXPECT_EQ(vq::load_calibration(path), Calibration{}) << "malformed";

  // The servo pair differs from the defaults on purpose: a result of -0.5 and 0.5 proves the file
  // was read, and a default result proves it was rejected.
  const std::string valid = "servo_min=-0.5\nservo_max=0.5\nmotor_min=-1\nmotor_max=1\n";
  write_file(path, valid + "caf\xc3\xa9=1\n");
  EXPECT_EQ(vq::load_calibration(path), make(-0.5f, 0.5f, -1, 1)) << "valid UTF-8 key";
  // The sequences are, in order, a lead byte without its continuation bytes, an overlong form, an
  // encoded surrogate and a two-byte sequence cut short. Each sits in an extra key that would
  // otherwise be ignored, so one bad sequence discards the whole file although the four needed
  // keys are fine.
  for (const char* bad : {"caf\xe9=1\n", "x\xc0\xaf=1\n", "x\xed\xa0\x80=1\n", "x\xc3=1\n"}) {
    write_file(path, valid + bad);
    EXPECT_EQ(vq::load_calibration(path), Calibration{}) << "invalid UTF-8";
  }

  // The file has to go first, since a directory cannot be created under a name already taken by a
  // file.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(vq::load_calibration(path), Calibration{}) << "directory";
}

// --- Capture procedure ------------------------------------------------------

constexpr char kNotApplied[] = "calibration not applied - move the active axis through full range";
// Reported for a window that is too narrow and also when no capture is running at all.
constexpr char kNarrowSweep[] = "calibration capture needs a wider sweep for the selected axis";

// Googletest builds a new fixture for each test, so every test begins with its own directory, a
// default profile, no running axis and empty windows.
class CalibrationCaptureTest : public ::testing::Test {
 protected:
  // Feeds zero to the other axis. If samples leaked across, the motor window would gain a count
  // for each servo value, which the tests would notice.
  void sweep_servo(std::initializer_list<float> values) {
    for (float v : values) vq::sample_capture(session_, v, 0.0f);
  }
  void sweep_motor(std::initializer_list<float> values) {
    for (float v : values) vq::sample_capture(session_, 0.0f, v);
  }

  // Must stay above path_: members are initialised in declaration order, and path_ is built from
  // this directory.
  vqtest::TempDir dir_;
  std::string path_ = dir_.file(vq::kCalibrationFileName);
  CalibrationSession session_;
};

TEST_F(CalibrationCaptureTest, ServoWindowAppliedAndSaved) {
  const auto started = vq::start_capture(session_, CaptureAxis::Servo);
  EXPECT_EQ(started.status, "servo calibration running - sweep steering, then apply");
  EXPECT_FALSE(started.last_error.has_value());
  EXPECT_EQ(session_.capture_axis, CaptureAxis::Servo);

  // The extremes lie in the middle of the sweep, so a window that kept the first and last values
  // would give 0.1 and 0.3 where -0.7 and 0.9 are expected.
  sweep_servo({0.1f, -0.7f, 0.9f, 0.3f});
  EXPECT_EQ(session_.servo_capture.samples, 4u);
  EXPECT_EQ(session_.motor_capture, CalibrationCapture{}) << "only the running axis samples";

  const auto applied = vq::apply_capture(session_, path_);
  EXPECT_EQ(applied.status, "servo calibration applied and saved");
  EXPECT_FALSE(applied.last_error.has_value());
  EXPECT_EQ(session_.calibration, make(-0.7f, 0.9f, -1, 1));
  EXPECT_EQ(session_.capture_axis, CaptureAxis::None);
  EXPECT_EQ(session_.servo_capture, CalibrationCapture{});
  EXPECT_EQ(read_file(path_),
            "servo_min=-0.700000\nservo_max=0.900000\nmotor_min=-1.000000\nmotor_max=1.000000\n");
}

TEST_F(CalibrationCaptureTest, MotorWindowLeavesServoPair) {
  // A servo pair other than the default makes it visible if applying the motor window resets or
  // overwrites it.
  session_.calibration = make(-0.6f, 0.6f, -1, 1);
  EXPECT_EQ(vq::start_capture(session_, CaptureAxis::Motor).status,
            "motor calibration running - sweep throttle, then apply");
  sweep_motor({-0.2f, 0.5f});
  const auto applied = vq::apply_capture(session_, path_);
  EXPECT_EQ(applied.status, "motor calibration applied and saved");
  EXPECT_EQ(session_.calibration, make(-0.6f, 0.6f, -0.2f, 0.5f));
  EXPECT_EQ(vq::load_calibration(path_), session_.calibration);
}

TEST_F(CalibrationCaptureTest, NarrowSweepIsRefusedAndCaptureContinues) {
  (void)vq::start_capture(session_, CaptureAxis::Servo);
  // The span is 0.1 - (-0.1) = 0.2, short of the required 0.25. Refusal leaves the axis running
  // and the samples in place, and writes no file.
  sweep_servo({-0.1f, 0.1f});
  const auto refused = vq::apply_capture(session_, path_);
  EXPECT_EQ(refused.status, kNotApplied);
  EXPECT_EQ(refused.last_error, kNarrowSweep);
  EXPECT_EQ(session_.capture_axis, CaptureAxis::Servo);
  EXPECT_EQ(session_.servo_capture.samples, 2u);
  EXPECT_EQ(session_.calibration, Calibration{});
  EXPECT_FALSE(fs::exists(path_));

  // One more sample is enough because the window was kept: its minimum of -0.1 joins the new 0.5
  // for a span of 0.6.
  sweep_servo({0.5f});
  EXPECT_EQ(vq::apply_capture(session_, path_).status, "servo calibration applied and saved");
  EXPECT_EQ(session_.calibration, make(-0.1f, 0.5f, -1, 1));
}

TEST_F(CalibrationCaptureTest, MinimumSpanBoundary) {
  (void)vq::start_capture(session_, CaptureAxis::Servo);
  // A lone sample is both minimum and maximum, so the span is zero.
  sweep_servo({0.4f});
  EXPECT_EQ(vq::apply_capture(session_, path_).status, kNotApplied) << "single sample";

  (void)vq::start_capture(session_, CaptureAxis::Servo);
  // Restarting dropped the 0.4 sample, so this applies an empty window, whose minimum still lies
  // above its maximum. The refusal keeps the capture running, which is why the next sweep needs no
  // new start.
  EXPECT_EQ(vq::apply_capture(session_, path_).status, kNotApplied) << "no samples";

  // Both values are exact in binary, so the difference is exactly 0.25 with no rounding, and the
  // limit is shown to be inclusive. Had the earlier 0.4 survived the restart, the stored maximum
  // would be 0.4 and not 0.125.
  sweep_servo({-0.125f, 0.125f});
  EXPECT_EQ(vq::apply_capture(session_, path_).status, "servo calibration applied and saved")
      << "span exactly 0.25";
  EXPECT_EQ(session_.calibration, make(-0.125f, 0.125f, -1, 1));
}

TEST_F(CalibrationCaptureTest, ApplyWithoutCaptureChangesNothing) {
  // Fills the window directly, without starting a capture. Its span of 2 would pass the width
  // check, so the refusal comes from there being no running axis.
  session_.motor_capture.add(-1.0f);
  session_.motor_capture.add(1.0f);
  const CalibrationCapture motor_window = session_.motor_capture;
  const auto refused = vq::apply_capture(session_, path_);
  EXPECT_EQ(refused.status, kNotApplied);
  EXPECT_EQ(refused.last_error, kNarrowSweep);
  EXPECT_EQ(session_.capture_axis, CaptureAxis::None);
  EXPECT_EQ(session_.motor_capture, motor_window);
  EXPECT_EQ(session_.calibration, Calibration{});
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CalibrationCaptureTest, StartingServoKeepsAMotorWindowRestartingMotorEmptiesIt) {
  (void)vq::start_capture(session_, CaptureAxis::Motor);
  sweep_motor({-0.4f, 0.6f, 0.1f});
  const CalibrationCapture motor_window = session_.motor_capture;
  ASSERT_EQ(motor_window.samples, 3u);

  (void)vq::start_capture(session_, CaptureAxis::Servo);
  EXPECT_EQ(session_.capture_axis, CaptureAxis::Servo);
  EXPECT_EQ(session_.motor_capture, motor_window);
  // This also passes a motor value of zero, which would raise the motor count from 3 to 4 if the
  // idle axis were sampled.
  sweep_servo({0.2f});
  EXPECT_EQ(session_.motor_capture, motor_window) << "a servo capture does not feed the motor";

  (void)vq::start_capture(session_, CaptureAxis::Motor);
  EXPECT_EQ(session_.motor_capture, CalibrationCapture{});
  // The rule holds in both directions: starting the motor empties the motor window and leaves the
  // single servo sample alone.
  EXPECT_EQ(session_.servo_capture.samples, 1u);
}

TEST_F(CalibrationCaptureTest, CancelEmptiesOnlyTheRunningWindow) {
  (void)vq::start_capture(session_, CaptureAxis::Motor);
  sweep_motor({-0.4f, 0.6f});
  (void)vq::start_capture(session_, CaptureAxis::Servo);
  // Wide enough to be applied, so the unchanged profile checked below shows that cancelling
  // discards the window without using it.
  sweep_servo({-0.9f, 0.9f});
  const auto canceled = vq::cancel_capture(session_);
  EXPECT_EQ(canceled.status, "calibration canceled");
  EXPECT_FALSE(canceled.last_error.has_value());
  EXPECT_EQ(session_.capture_axis, CaptureAxis::None);
  EXPECT_EQ(session_.servo_capture, CalibrationCapture{});
  EXPECT_EQ(session_.motor_capture.samples, 2u);
  EXPECT_EQ(session_.calibration, Calibration{});

  // With no axis running, cancel reports the same status and touches neither the motor window nor
  // the axis, so calling it twice does no harm.
  EXPECT_EQ(vq::cancel_capture(session_).status, "calibration canceled") << "nothing running";
  EXPECT_EQ(session_.motor_capture.samples, 2u);
}

TEST_F(CalibrationCaptureTest, ResetWritesDefaults) {
  session_.calibration = make(-0.2f, 0.3f, -0.4f, 0.5f);
  ASSERT_TRUE(vq::save_calibration(session_.calibration, path_));
  (void)vq::start_capture(session_, CaptureAxis::Servo);
  sweep_servo({0.1f});
  // Added directly because sample_capture would feed just the running servo axis. Unlike cancel,
  // reset has to empty both windows, including one that is not being captured.
  session_.motor_capture.add(0.7f);

  const auto reset = vq::reset_calibration(session_, path_);
  EXPECT_EQ(reset.status, "calibration reset to defaults and saved");
  EXPECT_FALSE(reset.last_error.has_value());
  EXPECT_TRUE(session_.calibration.is_default());
  EXPECT_EQ(session_.capture_axis, CaptureAxis::None);
  EXPECT_EQ(session_.servo_capture, CalibrationCapture{});
  EXPECT_EQ(session_.motor_capture, CalibrationCapture{});
  EXPECT_EQ(read_file(path_), kDefaultFile);
}

TEST_F(CalibrationCaptureTest, SaveFailuresAreReportedButTheProfileIsInForce) {
  // With a directory at the target path, both saves in this test fail while the session logic runs
  // as usual.
  ASSERT_TRUE(fs::create_directory(path_));
  (void)vq::start_capture(session_, CaptureAxis::Servo);
  sweep_servo({-0.5f, 0.5f});
  const auto applied = vq::apply_capture(session_, path_);
  EXPECT_EQ(applied.status, "servo calibration applied, but save failed");
  EXPECT_EQ(applied.last_error, "failed to write " + path_ + ": Is a directory");
  // The new profile takes effect in memory whatever the save returns, and the capture ends as
  // well. Calling apply again would therefore be refused for lack of a running axis and would not
  // retry the write.
  EXPECT_EQ(session_.calibration, make(-0.5f, 0.5f, -1, 1));
  EXPECT_EQ(session_.capture_axis, CaptureAxis::None);

  (void)vq::start_capture(session_, CaptureAxis::Motor);
  // One sample would be too narrow to apply, but reset does not look at the span; it ends the
  // capture and empties the window even though its save fails.
  sweep_motor({0.3f});
  const auto reset = vq::reset_calibration(session_, path_);
  EXPECT_EQ(reset.status, "calibration reset to defaults, but save failed");
  EXPECT_EQ(reset.last_error, "failed to write " + path_ + ": Is a directory");
  EXPECT_TRUE(session_.calibration.is_default());
  EXPECT_EQ(session_.capture_axis, CaptureAxis::None);
  EXPECT_EQ(session_.motor_capture, CalibrationCapture{});
}

TEST(CalibrationCaptureWindow, TracksCountAndExtremes) {
  CalibrationCapture window;
  EXPECT_EQ(window.samples, 0u);
  // Starting from positive infinity for the minimum and negative infinity for the maximum lets the
  // first sample replace both without a special case, as 0.25 does below.
  EXPECT_TRUE(std::isinf(window.min) && window.min > 0);
  EXPECT_TRUE(std::isinf(window.max) && window.max < 0);
  window.add(0.25f);
  EXPECT_EQ(window.min, 0.25f);
  EXPECT_EQ(window.max, 0.25f);
  window.add(-0.5f);
  // Lies between -0.5 and 0.25, so it raises the count to 3 and moves neither extreme.
  window.add(0.0f);
  EXPECT_EQ(window.samples, 3u);
  EXPECT_EQ(window.min, -0.5f);
  EXPECT_EQ(window.max, 0.25f);
}

}  // namespace

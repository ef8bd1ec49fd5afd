// The test support's reader for /proc files, which the tmux pane's destructor
// calls while the processes it lists are exiting: it must never throw, and an
// error after the open must not pass off a partial text as the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/process.h"

namespace vqtest {
namespace {

TEST(ReadFileOrEmpty, WholeFileAcrossManyReads) {
  TempDir dir;
  const std::string path = dir.path() + "/big";
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_GT(text.size(), 3 * 4096u);
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(read_file_or_empty(path), text);
}

TEST(ReadFileOrEmpty, EmptyWhenTheOpenOrTheReadFails) {
  TempDir dir;
  EXPECT_EQ(read_file_or_empty(dir.path() + "/missing"), "");
  // A directory opens, and its read fails (EISDIR).
  EXPECT_EQ(read_file_or_empty(dir.path()), "");
}

// The case that made a tmux pane's destructor end the test program: a
// process gone between the listing of /proc and the read of its stat.
TEST(ReadFileOrEmpty, ProcessThatExitedReadsAsEmpty) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  EXPECT_EQ(read_file_or_empty(stat_path).rfind(std::to_string(child) + " (", 0), 0u);
  // An ifstream opened while the process lives fails its first read once
  // the process is reaped; with a stream iterator that read throws.
  std::ifstream opened_before(stat_path);
  ASSERT_TRUE(opened_before.is_open());
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_ANY_THROW(std::string((std::istreambuf_iterator<char>(opened_before)),
                               std::istreambuf_iterator<char>()));
  EXPECT_EQ(read_file_or_empty(stat_path), "");
}

}  // namespace
}  // namespace vqtest

#include "lib/commands/destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/commands/vetted_path.h"

namespace morla {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "morla-dest-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str(const std::string& rest = "") const { return path_.string() + rest; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VettedPath, AcceptsAbsolutePathsWithoutParentComponentsUnchanged) {
  for (const std::string path : {"/", "/tmp/out.png", "//tmp///out.png", "/tmp/./out.png", "/a/..b/c..d/...png",
                                 "/a/b../out.png", "/trailing/"}) {
    auto vetted = vetted_path(path);
    ASSERT_TRUE(vetted.ok()) << path << ": " << vetted.error();
    EXPECT_EQ(*vetted, path);
  }
}

TEST(VettedPath, RefusesRelativeAndParentComponentPathsInThisOrder) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"", "A full destination path is required"},
      {"out.png", "A full destination path is required"},
      {"./out.png", "A full destination path is required"},
      {"~/out.png", "A full destination path is required"},
      {" /tmp/out.png", "A full destination path is required"},
      {"../tmp/out.png", "A full destination path is required"},
      {"/tmp/../tmp/out.png", "Destination path must not contain '..'"},
      {"/..", "Destination path must not contain '..'"},
      {"/tmp/..", "Destination path must not contain '..'"},
      {"/tmp/../", "Destination path must not contain '..'"},
      {"/tmp//..//x.png", "Destination path must not contain '..'"},
  };
  for (const auto& c : cases) {
    auto vetted = vetted_path(c.path);
    ASSERT_FALSE(vetted.ok()) << "'" << c.path << "'";
    EXPECT_EQ(vetted.error(), c.expected) << "'" << c.path << "'";
  }
}

TEST(SaveDestination, ChecksRunInOrderAndTouchNothing) {
  TempDir dir;
  std::ofstream(dir.path() / "file.txt") << "x";
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_symlink(dir.path(), dir.path() / "link");
  struct Case {
    std::string path;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"out.txt", "A full destination path is required"},  // relative wins over the extension
      {dir.str("/../out.txt"), "Destination path must not contain '..'"},
      {dir.str("/missing/out.txt"), "Output filename must end in .png"},  // extension before folder
      {dir.str("/out"), "Output filename must end in .png"},
      {dir.str("/.png"), "Output filename must end in .png"},
      {dir.str("/out.png.bak"), "Output filename must end in .png"},
      {dir.str("/out.png "), "Output filename must end in .png"},
      {dir.str("/out.pngx"), "Output filename must end in .png"},
      {dir.str("/out."), "Output filename must end in .png"},
      {"/", "Output filename must end in .png"},
      {dir.str("/missing/out.png"), "The destination folder does not exist"},
      {dir.str("/file.txt/out.png"), "The destination folder does not exist"},
      {dir.str("/dangling/out.png"), "The destination folder does not exist"},
      {dir.str("/out.png"), ""},
      {dir.str("/OUT.PNG"), ""},
      {dir.str("/out.pNg"), ""},
      {dir.str("/..png"), ""},
      {dir.str("/a..b.png"), ""},
      {dir.str("/link/out.png"), ""},
      {dir.str("//out.png"), ""},
      {dir.str("/./out.png"), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_save_destination(c.path);
    if (c.expected.empty()) {
      ASSERT_TRUE(checked.ok()) << c.path << ": " << checked.error();
      EXPECT_EQ(*checked, c.path);
    } else {
      ASSERT_FALSE(checked.ok()) << c.path;
      EXPECT_EQ(checked.error(), c.expected) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(SaveDestination, WriteReplacesAnExistingFile) {
  TempDir dir;
  const fs::path target = dir.path() / "out.png";
  std::ofstream(target) << std::string(1000, 'z');
  ASSERT_TRUE(write_png_file(target.string(), {1, 2, 3}).ok());
  EXPECT_EQ(read_file(target), std::string("\x01\x02\x03"));
  ASSERT_TRUE(write_png_file(dir.str("//out.png"), {4}).ok());
  EXPECT_EQ(read_file(target), std::string("\x04"));
}

TEST(SaveDestination, WriteFailuresCarryTheSystemText) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub.png");
  auto written = write_png_file(dir.str("/sub.png"), {1});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Could not save PNG: Is a directory (os error 21)");
}

// Root ignores folder permissions, so when the tests run as root the write runs in a forked
// child that has given up root for the unprivileged user "nobody".
TEST(SaveDestination, AReadOnlyFolderGivesThePermissionText) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string target = dir.str("/out.png");
  std::string error;
  if (::geteuid() != 0) {
    auto written = write_png_file(target, {1, 2});
    ASSERT_FALSE(written.ok());
    error = written.error();
  } else {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(2);
      }
      auto written = write_png_file(target, {1, 2});
      const std::string text = written.ok() ? "(written)" : written.error();
      const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(sent ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up root in this environment";
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(error, "Could not save PNG: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(target));
}

TEST(BatchFolders, PathChecksRunBeforeExistenceChecks) {
  TempDir dir;
  fs::create_directory(dir.path() / "in");
  fs::create_directory(dir.path() / "out");
  std::ofstream(dir.path() / "file.png") << "x";
  const std::string in = dir.str("/in"), out = dir.str("/out"), missing = dir.str("/missing");
  struct Case {
    std::string input, output, expected;
  };
  const Case cases[] = {
      {"in", out, "A full destination path is required"},
      {missing, "out", "A full destination path is required"},
      {dir.str("/in/.."), "out", "Destination path must not contain '..'"},
      {in, dir.str("/../out"), "Destination path must not contain '..'"},
      {missing, dir.str("/missing2"), "The selected input folder does not exist"},
      {dir.str("/file.png"), out, "The selected input folder does not exist"},
      {in, missing, "The selected output folder does not exist"},
      {in, dir.str("/file.png"), "The selected output folder does not exist"},
      {in, out, ""},
      {in, in, ""},
      {dir.str("//in/"), dir.str("/./out//"), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_batch_folders(c.input, c.output);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked.ok()) << c.input << " " << c.output << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.input << " " << c.output;
      EXPECT_EQ(checked.error(), c.expected) << c.input << " " << c.output;
    }
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace morla

#include "lib/commands/destination.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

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

// The file-size limit of the process stands in for a full disk: writes beyond it fail with
// EFBIG ("File too large"), as they would with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    struct rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_DFL);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// A save that fails part-way keeps the file it was meant to replace, byte for byte, and leaves
// no partial, empty or temporary file; a save to a new name that fails leaves nothing at all.
TEST(SaveDestination, AFailedWriteKeepsTheEarlierFileAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path earlier = dir.path() / "result.png";
  std::ofstream(earlier) << "the earlier image";
  const std::vector<uint8_t> png(4096, 0x89);
  {
    FileSizeLimit full(1024);
    ASSERT_TRUE(full.ok());
    auto replaced = write_png_file(earlier.string(), png);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error(), "Could not save PNG: File too large (os error 27)");
    auto created = write_png_file(dir.str("/new.png"), png);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Could not save PNG: File too large (os error 27)");
  }
  EXPECT_EQ(read_file(earlier), "the earlier image");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"result.png"});
}

// A replaced file keeps its permission bits; a new one gets those of a plain create under the
// file-creation mask.
TEST(SaveDestination, PermissionsAreThoseOfAPlainCreateOrOfTheReplacedFile) {
  TempDir dir;
  const mode_t saved_mask = ::umask(027);
  ASSERT_TRUE(write_png_file(dir.str("/new.png"), {1}).ok());
  ::umask(saved_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.str("/new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::ofstream(dir.path() / "kept.png") << "x";
  ASSERT_EQ(::chmod(dir.str("/kept.png").c_str(), 0604), 0);
  ASSERT_TRUE(write_png_file(dir.str("/kept.png"), {2}).ok());
  ASSERT_EQ(::stat(dir.str("/kept.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(dir.path() / "kept.png"), std::string("\x02"));
}

// A destination that is not a regular file is answered at once and left as it was; a named pipe
// without a reader must not block the (main) thread that saves. A link to a regular file stays a
// link, and the file it leads to gets the new image.
TEST(SaveDestination, ADestinationThatIsNoRegularFileFailsAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.str("/pipe.png").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.png");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.str("/socket.png");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/null", dir.path() / "device.png");
  fs::create_symlink(dir.path() / "pipe.png", dir.path() / "to-pipe.png");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.png");

  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"/pipe.png", "Could not save PNG: the destination is a named pipe, not a regular file"},
      {"/to-pipe.png", "Could not save PNG: the destination is a named pipe, not a regular file"},
      {"/socket.png", "Could not save PNG: the destination is a socket, not a regular file"},
      {"/device.png", "Could not save PNG: the destination is a device, not a regular file"},
      {"/folder.png", "Could not save PNG: Is a directory (os error 21)"},
      {"/dangling.png", "Could not save PNG: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.str(c.name);
    auto pending = std::async(std::launch::async, [path] { return write_png_file(path, {1, 2, 3}); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the blocked writer go, so that the test can end.
      const int reader = ::open(dir.str("/pipe.png").c_str(), O_RDONLY | O_NONBLOCK);
      pending.wait();
      if (reader >= 0) ::close(reader);
      ADD_FAILURE() << "the save blocked";
      continue;
    }
    auto written = pending.get();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
  }
  ::close(sock);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.str("/pipe.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "folder.png"), fs::directory_iterator()), 0);

  std::ofstream(dir.path() / "real.png") << "earlier";
  fs::create_symlink("real.png", dir.path() / "link.png");
  ASSERT_TRUE(write_png_file(dir.str("/link.png"), {7, 8}).ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.png"));
  EXPECT_EQ(read_file(dir.path() / "real.png"), std::string("\x07\x08"));
  // Nothing but what the test made is in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 8);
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

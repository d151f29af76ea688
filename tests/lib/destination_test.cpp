#include "lib/commands/destination.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inference/output_file.h"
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

// What a forked child reported through the pipe whose reading end is `fd`, up to its end; closes
// `fd`.
std::string read_report(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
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
// no partial, empty or temporary file; a save to a new name that fails leaves nothing at all. So
// also where the file system cannot make files without a name (through a named temporary file).
TEST(SaveDestination, AFailedWriteKeepsTheEarlierFileAndLeavesNothingBehind) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "through a named temporary file" : "as a save");
    TempDir dir;
    const fs::path earlier = dir.path() / "result.png";
    std::ofstream(earlier) << "the earlier image";
    const std::vector<uint8_t> png(4096, 0x89);
    const auto write = [named, &png](const std::string& path) {
      return named ? replace_file_through_named_temporary(path, png) : write_png_file(path, png);
    };
    const std::string too_large = (named ? "" : "Could not save PNG: ") + std::string("File too large (os error 27)");
    {
      FileSizeLimit full(1024);
      ASSERT_TRUE(full.ok());
      auto replaced = write(earlier.string());
      ASSERT_FALSE(replaced.ok());
      EXPECT_EQ(replaced.error(), too_large);
      auto created = write(dir.str("/new.png"));
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error(), too_large);
    }
    EXPECT_EQ(read_file(earlier), "the earlier image");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"result.png"});
  }
}

// Every kind of destination, written as a save writes it (through a file without a name) and as
// it is written where the file system cannot make such files (through a named temporary file):
// what the write answers, and what stands at the path and beside it afterwards. A new file gets
// the permissions of a plain create under the file-creation mask; a replaced file keeps its own;
// a file that may not be written (here: without any write permission bit, which the superuser
// could write all the same) is not replaced. A link to a regular file stays a link, and the file
// it leads to is treated as the destination. A destination that is not a regular file is
// answered at once and left as it was; a named pipe without a reader must not block the (main)
// thread that saves.
TEST(SaveDestination, EachKindOfDestination) {
  constexpr const char* kDenied = "Permission denied (os error 13)";
  const struct {
    const char* name;
    const char* error;     // empty: written
    const char* leads_to;  // for a link: the file (in the folder) whose content and mode count
    mode_t mode;           // of the file at the path (or the one it leads to) afterwards; 0: none
  } cases[] = {
      {"/new.png", "", nullptr, 0640},  // 0666 under the mask 027
      {"/writable.png", "", nullptr, 0604},
      {"/protected.png", kDenied, nullptr, 0444},
      {"/to-writable.png", "", "/writable-target.png", 0604},
      {"/to-protected.png", kDenied, "/protected-target.png", 0444},
      {"/pipe.png", "the destination is a named pipe, not a regular file", nullptr, 0600},
      {"/to-pipe.png", "the destination is a named pipe, not a regular file", "/pipe.png", 0600},
      {"/socket.png", "the destination is a socket, not a regular file", nullptr, 0},
      {"/device.png", "the destination is a device, not a regular file", nullptr, 0},
      {"/folder.png", "Is a directory (os error 21)", nullptr, 0},
      {"/dangling.png", "No such file or directory (os error 2)", nullptr, 0},
  };
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "through a named temporary file" : "as a save");
    TempDir dir;
    for (const auto& [name, mode] : {std::pair{"/writable.png", 0604}, {"/protected.png", 0444},
                                     {"/writable-target.png", 0604}, {"/protected-target.png", 0444}}) {
      std::ofstream(dir.str(name)) << "earlier";
      ASSERT_EQ(::chmod(dir.str(name).c_str(), static_cast<mode_t>(mode)), 0);
    }
    fs::create_symlink("writable-target.png", dir.path() / "to-writable.png");
    fs::create_symlink(dir.path() / "protected-target.png", dir.path() / "to-protected.png");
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
    const auto made = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());

    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = dir.str(c.name);
      const bool was_link = fs::is_symlink(path);
      auto pending = std::async(std::launch::async, [path, named] {
        const mode_t saved_mask = ::umask(027);
        Status written = named ? replace_file_through_named_temporary(path, std::vector<uint8_t>{1, 2, 3})
                               : write_png_file(path, {1, 2, 3});
        ::umask(saved_mask);
        return written;
      });
      if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked writer go, so that the test can end.
        const int reader = ::open(dir.str("/pipe.png").c_str(), O_RDONLY | O_NONBLOCK);
        pending.wait();
        if (reader >= 0) ::close(reader);
        ADD_FAILURE() << "the write blocked";
        continue;
      }
      const Status written = pending.get();
      const bool should_write = *c.error == '\0';
      if (should_write) {
        EXPECT_TRUE(written.ok()) << written.error();
      } else {
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), (named ? "" : "Could not save PNG: ") + std::string(c.error));
      }
      EXPECT_EQ(fs::is_symlink(path), was_link);
      if (c.mode != 0) {
        const std::string file = c.leads_to == nullptr ? path : dir.str(c.leads_to);
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (S_ISREG(st.st_mode)) {
          EXPECT_EQ(read_file(file), should_write ? "\x01\x02\x03" : "earlier");
        }
      }
    }
    ::close(sock);
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder.png"));
    // Nothing but what the test made and the one new file is in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), made + 1);
  }
}

// True when `folder` is on a tmpfs.
bool on_tmpfs(const fs::path& folder) {
  struct statfs info {};
  return ::statfs(folder.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// Whether `name` is the hidden name that a complete replacement of `destination` has between its
// link and its rename: ".{destination}.{16 lower-case hex digits}.tmp".
bool is_hidden_replacement(const std::string& name, const std::string& destination) {
  const std::string prefix = "." + destination + ".", suffix = ".tmp";
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a process killed in the middle of saving leaves, on the disk of the temporary folder and
// on a tmpfs: the file it replaces whole (its earlier or its new content), a new file whole or
// absent, and at most one hidden file beside them: the complete replacement, when the kill came
// in the instant between giving it its hidden name and renaming it over the file it replaces.
// Nothing else. A child saves in a loop, replacing one file and creating another, and is killed
// (SIGKILL) at a random moment.
TEST(SaveDestination, AKillDuringASaveLeavesNothingBehind) {
  std::vector<fs::path> roots{fs::temp_directory_path()};
  if (on_tmpfs("/dev/shm") && !on_tmpfs(roots.front())) roots.emplace_back("/dev/shm");
  const std::vector<uint8_t> first(size_t{4} << 20, 0x11), second(size_t{4} << 20, 0x22),
      fresh(size_t{4} << 20, 0x33);
  const std::string first_text(first.begin(), first.end()), second_text(second.begin(), second.end()),
      fresh_text(fresh.begin(), fresh.end());
  std::mt19937 rng(std::random_device{}());
  for (const fs::path& root : roots) {
    SCOPED_TRACE(root.string());
    std::string pattern = (root / "morla-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string replaced = (dir / "result.png").string(), created = (dir / "new.png").string();
    for (int kill = 0; kill < 10; ++kill) {
      SCOPED_TRACE(kill);
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        for (int i = 0;; ++i) {
          if (!write_png_file(replaced, i % 2 == 0 ? first : second)) ::_exit(2);
          if (i == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(3);
          if (!write_png_file(created, fresh) || ::unlink(created.c_str()) != 0) ::_exit(2);
        }
      }
      ::close(ready[1]);
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ::close(ready[0]);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself: " << status;

      const std::string now = read_file(replaced);
      EXPECT_TRUE(now == first_text || now == second_text) << now.size() << " bytes";
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
      EXPECT_NE(std::find(names.begin(), names.end(), "result.png"), names.end());
      int leftovers = 0;
      for (const auto& name : names) {
        if (name == "result.png") continue;
        const std::string content = read_file(dir / name);
        if (name == "new.png") {
          EXPECT_TRUE(content == fresh_text) << "new.png: " << content.size() << " bytes";
        } else {
          ++leftovers;
          EXPECT_TRUE(is_hidden_replacement(name, "result.png")) << "left behind: " << name;
          EXPECT_TRUE(content == first_text || content == second_text) << name << ": " << content.size() << " bytes";
        }
        // The next round starts from result.png alone.
        fs::remove(dir / name);
      }
      EXPECT_LE(leftovers, 1);
    }
    fs::remove_all(dir);
  }
}

// Where /proc is not mounted (a sandbox, a chroot), a file without a name cannot be given one: a
// new file and a replaced one are written through a named temporary file instead, whole, with the
// replaced file's permissions, and nothing else is left in the folder. A forked child enters a
// mount namespace of its own with an empty tmpfs over /proc, saves, and reports what the saves
// answered. (The test's process runs no other thread at the fork: each test runs in a process of
// its own.)
TEST(SaveDestination, SavesWhereProcIsNotMounted) {
  TempDir dir;
  const int probe = ::open(dir.str().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "this file system makes no files without a name: " << std::strerror(errno);
  ::close(probe);
  const std::string created = dir.str("/new.png"), replaced = dir.str("/result.png");
  std::ofstream(replaced) << "earlier";
  ASSERT_EQ(::chmod(replaced.c_str(), 0604), 0);
  const std::vector<uint8_t> fresh{1, 2, 3}, newer{4, 5};

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const auto say = [&report](const std::string& text) {
      return ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    const char* failed = nullptr;
    if (::unshare(CLONE_NEWNS) != 0) {
      failed = "unshare";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failed = "make the mounts private";  // so that the tmpfs stays in this namespace
    } else if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      failed = "mount a tmpfs over /proc";
    }
    if (failed != nullptr) ::_exit(say(std::string(failed) + ": " + std::strerror(errno)) ? 2 : 3);
    if (::access("/proc/self/fd", F_OK) == 0) ::_exit(4);
    const Status made = replace_file(created, fresh);
    const Status remade = replace_file(replaced, newer);
    ::_exit(say((made ? "(written)" : made.error()) + "\n" + (remade ? "(written)" : remade.error())) ? 0 : 3);
  }
  ::close(report[1]);
  const std::string text = read_report(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the saving child did not end by itself: " << status;
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace without /proc here: " << text;
  ASSERT_NE(WEXITSTATUS(status), 4) << "/proc/self/fd was still reachable under the empty /proc";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not report";

  EXPECT_EQ(text, "(written)\n(written)");
  EXPECT_EQ(read_file(created), "\x01\x02\x03");
  EXPECT_EQ(read_file(replaced), "\x04\x05");
  struct stat st {};
  ASSERT_EQ(::stat(replaced.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.png", "result.png"}));
}

// The text of saving at `path` as an unprivileged user, "(written)" on success: when the tests run
// as root (whom the system lets write anything), in a forked child that has given up root for
// the user "nobody". Nothing when root cannot be given up here.
std::optional<std::string> save_as_unprivileged(const std::string& path) {
  if (::geteuid() != 0) {
    auto written = write_png_file(path, {1, 2});
    return written.ok() ? "(written)" : written.error();
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child < 0) return "(no child)";
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    auto written = write_png_file(path, {1, 2});
    const std::string text = written.ok() ? "(written)" : written.error();
    const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  const std::string text = read_report(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "(child failed)";
  if (WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0 ? text : "(child failed)";
}

// What the system does not let the user write gives its permission text and stays as it was: a
// new file in a folder the user may not write, and another user's file that the user may not
// write in a folder the user may write (a rename there would replace it all the same). The
// user's own file beside it is replaced.
TEST(SaveDestination, WhatTheUserMayNotWriteGivesThePermissionText) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directory(dir.path() / "locked");
  ASSERT_EQ(::chmod(dir.str("/locked").c_str(), 0555), 0);
  fs::create_directory(dir.path() / "open");
  ASSERT_EQ(::chmod(dir.str("/open").c_str(), 0777), 0);
  for (const char* name : {"/open/theirs.png", "/open/mine.png"}) {
    std::ofstream(dir.str(name)) << "earlier";
    ASSERT_EQ(::chmod(dir.str(name).c_str(), 0644), 0);
  }
  if (root) {
    ASSERT_EQ(::chown(dir.str("/open/mine.png").c_str(), 65534, 65534), 0);
  }

  const std::string denied = "Could not save PNG: Permission denied (os error 13)";
  const struct {
    const char* name;
    std::string expected;
    const char* content;  // afterwards; nullptr: no file
    bool needs_root;      // another user's file can only be made by root
  } cases[] = {
      {"/locked/out.png", denied, nullptr, false},
      {"/open/theirs.png", denied, "earlier", true},
      {"/open/mine.png", "(written)", "\x01\x02", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const std::optional<std::string> text = save_as_unprivileged(dir.str(c.name));
    if (!text) GTEST_SKIP() << "cannot give up root in this environment";
    EXPECT_EQ(*text, c.expected);
    if (c.content == nullptr) {
      EXPECT_FALSE(fs::exists(dir.str(c.name)));
    } else {
      EXPECT_EQ(read_file(dir.str(c.name)), c.content);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "locked"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "open"), fs::directory_iterator()), 2);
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

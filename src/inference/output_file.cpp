// All-or-nothing result files; see output_file.h.
#include "inference/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "models/display.h"

namespace morla {
namespace {

// For the calls whose failure changes nothing that matters.
void ignore_failure(int) {}

// What kind of file stands at a path that is not a regular file, for the failure text.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// The file to write, as found before anything is written.
struct Destination {
  std::string target;  // the path, or the file a symbolic link at the path leads to
  std::string folder;  // the target's folder with its trailing "/"; empty for the working folder
  std::string name;    // the target's own name
  bool replaces = false;
  struct stat existing {};  // the file at the target, when `replaces`
};

// The error number that forbids replacing the existing file `target`, or 0. The system decides
// for the caller (the effective user, access control lists, read-only mounts, immutable files);
// and a file without any write permission bit is write-protected for everyone: the superuser, and
// any process allowed to override file permissions, passes the system's check for every file, and
// would otherwise replace such a file without a word.
int replace_refusal(const std::string& target, const struct stat& existing) {
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  return (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? EACCES : 0;
}

Result<Destination> examine(const std::string& path) {
  // A NUL byte would cut the text short and name another file; no such name can be created.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);

  Destination d;
  d.target = path;
  if (::lstat(path.c_str(), &d.existing) == 0) {
    if (S_ISLNK(d.existing.st_mode)) {
      // Replace the file the link leads to, so that the link stays the user's link.
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return os_error(errno);
      d.target = resolved;
      std::free(resolved);
      if (::stat(d.target.c_str(), &d.existing) != 0) return os_error(errno);
    }
    if (S_ISDIR(d.existing.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(d.existing.st_mode)) {
      return fail(std::string("the destination is ") + kind_of(d.existing.st_mode) + ", not a regular file");
    }
    if (const int refused = replace_refusal(d.target, d.existing)) return os_error(refused);
    d.replaces = true;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  const size_t slash = d.target.rfind('/');
  d.folder = slash == std::string::npos ? std::string() : d.target.substr(0, slash + 1);
  d.name = d.target.substr(d.folder.size());
  // "x.png/" names a folder, which a file cannot be created as.
  if (d.name.empty()) return os_error(EISDIR);
  return d;
}

// A name for a temporary file that no other writer picks: random bits, a process-wide counter in
// case the system has no random bits to give.
std::string temporary_name(const Destination& d) {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(std::time(nullptr)) ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  bits ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(bits));
  // The destination's own name, shortened so that the whole stays within a file name's limit.
  return d.folder + "." + d.name.substr(0, 200) + suffix;
}

// Closes the descriptor when it goes out of scope.
struct Descriptor {
  Descriptor() = default;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

Status write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<size_t>(put);
  }
  return ok_status();
}

// Gives the new file what an overwrite in place would have kept, writes the bytes and flushes
// them to the disk.
Status fill(int fd, const Destination& d, std::span<const uint8_t> bytes) {
  if (d.replaces) {
    // Only the superuser may give a file away; otherwise it stays ours, as the owner of a new
    // file. Neither is a reason to keep the old image: a file system without permissions refuses
    // both.
    if (d.existing.st_uid != ::geteuid() || d.existing.st_gid != ::getegid()) {
      ignore_failure(::fchown(fd, d.existing.st_uid, d.existing.st_gid));
    }
    ignore_failure(::fchmod(fd, d.existing.st_mode & 07777));
  }
  if (Status written = write_all(fd, bytes); !written) return written;
  // A full disk or a network file system may only report the failure here.
  if (::fsync(fd) != 0) return os_error(errno);
  return ok_status();
}

// Makes the new name itself durable; the file is complete whatever this says.
void sync_folder(const Destination& d) {
  const int dir = ::open(d.folder.empty() ? "." : d.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ignore_failure(::fsync(dir));
    ::close(dir);
  }
}

// A file without a name in the destination's folder: -1 with `errno` set when there is none.
// 0666 before the file-creation mask, as a plain create of the destination would have.
int open_unnamed(const Destination& d) {
  return ::open(d.folder.empty() ? "." : d.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// Whether an error of `open_unnamed` says that the file system (or the kernel) makes no files
// without a name: a kernel that does not know O_TMPFILE reads it as O_DIRECTORY (EISDIR).
bool unnamed_files_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// The path through which a file without a name can be linked to one: its descriptor's entry
// under /proc.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the unnamed file behind `fd` can be given a name. Only its entry under /proc leads to
// it, and a sandbox or a chroot may have no /proc (or something else mounted there).
bool nameable(int fd) {
  struct stat through_proc {}, own {};
  return ::stat(descriptor_path(fd).c_str(), &through_proc) == 0 && ::fstat(fd, &own) == 0 &&
         through_proc.st_dev == own.st_dev && through_proc.st_ino == own.st_ino;
}

// Fills the unnamed file and gives it the destination's name. Until then a kill or a failure
// leaves nothing: the system drops a file without a name when its last descriptor closes.
Status write_unnamed(int descriptor, const Destination& d, std::span<const uint8_t> bytes) {
  Descriptor file(descriptor);
  if (Status filled = fill(file.fd, d, bytes); !filled) return filled;
  const std::string self = descriptor_path(file.fd);
  if (!d.replaces) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, d.target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      sync_folder(d);
      return ok_status();
    }
    // Another writer made the file meanwhile: it is replaced, the last writer's file stays.
    if (errno != EEXIST) return os_error(errno);
  }
  // A link cannot take the place of an existing file, and a rename needs a name to start from:
  // the complete file gets a hidden name that is renamed over the destination at once. Only
  // between these two calls would a kill leave the hidden file behind, a complete copy (it was
  // flushed before it got the name).
  std::string hidden;
  for (int attempt = 0;; ++attempt) {
    hidden = temporary_name(d);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 16) return os_error(errno);
  }
  if (::rename(hidden.c_str(), d.target.c_str()) != 0) {
    const int error = errno;
    ::unlink(hidden.c_str());
    return os_error(error);
  }
  sync_folder(d);
  return ok_status();
}

// The named temporary file: closed and removed when it goes out of scope unless it was renamed
// into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }

  // Closes the file; the error that a deferred write reports, if any (an interrupted close has
  // still closed it).
  int close_now() {
    const int rc = ::close(fd);
    fd = -1;
    return rc != 0 && errno != EINTR ? errno : 0;
  }

  std::string path;  // empty once renamed into place
  int fd = -1;
};

// Fills a hidden temporary file and renames it over the destination. A kill while it is written
// leaves it behind, so this serves only where files without a name cannot be made or named.
Status write_named(const Destination& d, std::span<const uint8_t> bytes) {
  TemporaryFile temporary;
  for (int attempt = 0;; ++attempt) {
    std::string candidate = temporary_name(d);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      temporary.fd = fd;
      temporary.path = std::move(candidate);
      break;
    }
    if (errno != EEXIST || attempt == 16) return os_error(errno);
  }
  if (Status filled = fill(temporary.fd, d, bytes); !filled) return filled;
  if (const int error = temporary.close_now()) return os_error(error);
  if (::rename(temporary.path.c_str(), d.target.c_str()) != 0) return os_error(errno);
  temporary.path.clear();
  sync_folder(d);
  return ok_status();
}

}  // namespace

Status replace_file(const std::string& path, std::span<const uint8_t> bytes) {
  Result<Destination> destination = examine(path);
  if (!destination) return std::move(destination).take_error();
  const int unnamed = open_unnamed(*destination);
  if (unnamed >= 0) {
    if (nameable(unnamed)) return write_unnamed(unnamed, *destination, bytes);
    // Decided before a byte is written, so that nothing is written twice.
    ::close(unnamed);
  } else if (!unnamed_files_unsupported(errno)) {
    return os_error(errno);
  }
  return write_named(*destination, bytes);
}

Status replace_file_through_named_temporary(const std::string& path, std::span<const uint8_t> bytes) {
  Result<Destination> destination = examine(path);
  if (!destination) return std::move(destination).take_error();
  return write_named(*destination, bytes);
}

}  // namespace morla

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

// A name for the temporary file that no other writer picks: random bits, a process-wide counter
// in case the system has no random bits to give.
std::string temporary_name(const std::string& folder, const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(std::time(nullptr)) ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  bits ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(bits));
  // The destination's own name, shortened so that the whole stays within a file name's limit.
  return folder + "." + name.substr(0, 200) + suffix;
}

// The temporary file: closed and removed when it goes out of scope unless it was put in place.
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

}  // namespace

Status replace_file(const std::string& path, std::span<const uint8_t> bytes) {
  // A NUL byte would cut the text short and name another file; no such name can be created.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);

  // What is there now decides where the new file goes and which permissions it gets.
  std::string target = path;
  struct stat existing {};
  bool replaces = false;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      // Replace the file the link leads to, so that the link stays the user's link.
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return os_error(errno);
      target = resolved;
      std::free(resolved);
      if (::stat(target.c_str(), &existing) != 0) return os_error(errno);
    }
    if (S_ISDIR(existing.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(existing.st_mode)) {
      return fail(std::string("the destination is ") + kind_of(existing.st_mode) + ", not a regular file");
    }
    replaces = true;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = target.substr(folder.size());
  // "x.png/" names a folder, which a file cannot be created as.
  if (name.empty()) return os_error(EISDIR);

  TemporaryFile temporary;
  for (int attempt = 0;; ++attempt) {
    std::string candidate = temporary_name(folder, name);
    // 0666 before the file-creation mask, as a plain create of the destination would have.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      temporary.fd = fd;
      temporary.path = std::move(candidate);
      break;
    }
    if (errno != EEXIST || attempt == 16) return os_error(errno);
  }
  if (replaces) {
    // What an overwrite in place would have kept. Only the superuser may give a file away;
    // otherwise it stays ours, as the owner of a new file.
    // Neither is a reason to keep the old image: a file system without permissions refuses both.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      ignore_failure(::fchown(temporary.fd, existing.st_uid, existing.st_gid));
    }
    ignore_failure(::fchmod(temporary.fd, existing.st_mode & 07777));
  }
  if (Status written = write_all(temporary.fd, bytes); !written) return written;
  // A full disk or a network file system may only report the failure here.
  if (::fsync(temporary.fd) != 0) return os_error(errno);
  if (const int error = temporary.close_now()) return os_error(error);
  if (::rename(temporary.path.c_str(), target.c_str()) != 0) return os_error(errno);
  temporary.path.clear();

  // Make the new name itself durable; the file is complete whatever this says.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ignore_failure(::fsync(dir));
    ::close(dir);
  }
  return ok_status();
}

}  // namespace morla

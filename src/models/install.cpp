#include "models/install.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "models/display.h"

namespace morla {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The body goes from the network to the file in pieces of at most this size.
constexpr long kTransferBufferSize = 262144;
// `checksum` reads the file in pieces of this size.
constexpr size_t kDigestBufferSize = 1048576;

// A file descriptor closed on every path.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor now, reporting a failure (which may carry a delayed write error).
  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
    return ok_status();
  }

 private:
  int fd_;
};

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return ok_status();
}

// One lock per model file, so that two installs of the same model never share the temporary
// file or race to replace the model. The locks are never destroyed (one per model): a download's
// worker thread may still hold one while the process exits, after the static objects are gone.
std::mutex& model_lock(const fs::path& model_file) {
  static std::mutex* const guard = new std::mutex;
  static auto* const locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> hold(*guard);
  std::unique_ptr<std::mutex>& lock = (*locks)[model_file.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  CURL* curl = nullptr;
  std::string url;
  fs::path temp_path;
  FileHandle file;
  std::chrono::seconds timeout{30};
  Clock::time_point last_activity = Clock::now();
  std::optional<Error> failure;  // why a callback stopped the transfer
};

std::string effective_url(const Transfer& transfer) {
  char* url = nullptr;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    return url;
  }
  return transfer.url;
}

long response_status(const Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// A client or server error status (400 to 599); any other final status is a response to read.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

Error status_error(const Transfer& transfer, long status) {
  const char* kind = status < 500 ? "client" : "server";
  return fail("HTTP status " + std::string(kind) + " error (" + std::to_string(status) +
              ") for url (" + effective_url(transfer) + ")");
}

// Creates (or truncates) the temporary file; called once the response is known to be a success.
Status open_temp_file(Transfer& transfer) {
  const int fd = ::open(transfer.temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  transfer.file.reset(fd);
  return ok_status();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_activity = Clock::now();
  const size_t bytes = size * count;
  if (!transfer.file.is_open()) {
    // The first piece of the final response's body: an error status ends the transfer here,
    // before any file exists.
    if (const long status = response_status(transfer); is_error_status(status)) {
      transfer.failure = status_error(transfer, status);
      return 0;
    }
    if (Status opened = open_temp_file(transfer); !opened) {
      transfer.failure = std::move(opened).take_error();
      return 0;
    }
  }
  if (Status written = write_all(transfer.file.get(), data, bytes); !written) {
    transfer.failure = std::move(written).take_error();
    return 0;
  }
  return bytes;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// Called by libcurl about once a second, also while nothing arrives: ends a transfer that has
// waited longer than the time-out for its response or for the next piece of the body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (Clock::now() - transfer.last_activity > transfer.timeout) {
    transfer.failure = fail("Operation timed out: no data received for " +
                            std::to_string(transfer.timeout.count()) + " seconds (" +
                            effective_url(transfer) + ")");
    return 1;
  }
  return 0;
}

Status init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return fail(std::string("Could not start the HTTPS client: ") + curl_easy_strerror(result));
  return ok_status();
}

// Sets the client up for one GET of `transfer.url`.
Status configure(CURL* curl, Transfer& transfer, const DownloadOptions& options, char* error_buffer) {
  const auto timeout_ms = static_cast<long>(std::chrono::milliseconds(options.timeout).count());
  const bool ok =
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_URL, transfer.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kTransferBufferSize) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      (options.ca_file.empty() ||
       curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK);
  if (!ok) return fail("Could not set up the HTTPS client");
  return ok_status();
}

// Downloads `url` into `temp_path` and flushes it to disk. The file is created only once the
// response is known to be a success; on an error status no file exists afterwards.
Status download(const std::string& url, const fs::path& temp_path, const DownloadOptions& options) {
  if (Status ready = init_curl_once(); !ready) return ready;
  CurlHandle curl(curl_easy_init());
  if (!curl) return fail("Could not start the HTTPS client");
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.url = url;
  transfer.temp_path = temp_path;
  transfer.timeout = options.timeout;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (Status configured = configure(curl.get(), transfer, options, error_buffer); !configured) {
    return configured;
  }

  transfer.last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(curl.get());
  if (transfer.failure) return *transfer.failure;
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return fail(text + " (" + effective_url(transfer) + ")");
  }
  if (const long status = response_status(transfer); is_error_status(status)) {
    return status_error(transfer, status);
  }
  if (!transfer.file.is_open()) {
    // A successful response with an empty body: the file is created all the same.
    if (Status opened = open_temp_file(transfer); !opened) return opened;
  }
  if (::fsync(transfer.file.get()) != 0) return os_error(errno);
  return transfer.file.close();
}

Result<ModelInfo> install_included(const AppPaths& paths, const ModelDefinition& model) {
  auto list = available_models(paths);
  if (!list) return std::move(list).take_error();
  for (const ModelInfo& info : *list) {
    if (info.id == model.id) return info;
  }
  return fail("Model unavailable");
}

Result<ModelInfo> install_downloaded(const AppPaths& paths, const ModelDefinition& model,
                                     const DownloadOptions& options) {
  auto path = model_path(paths, model);
  if (!path) return std::move(path).take_error();
  const fs::path& target = *path;
  std::lock_guard<std::mutex> hold(model_lock(target));

  if (is_installed_file(target)) {
    auto digest = checksum(target, model.digest_algorithm);
    if (!digest) return std::move(digest).take_error();
    if (*digest == model.expected_md5) return model_info(model, true);
    // A different file stays untouched until a verified download replaces it.
  }

  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail("Invalid model directory");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(display(ec));

  const fs::path temp = fs::path(target).replace_extension("onnx.partial");
  if (Status fetched = download(std::string(*model.download_url), temp, options); !fetched) {
    return std::move(fetched).take_error();
  }
  auto digest = checksum(temp, model.digest_algorithm);
  if (!digest) return std::move(digest).take_error();
  if (*digest != model.expected_md5) {
    fs::remove(temp, ec);  // a failure to remove it is ignored
    return fail("Model checksum mismatch. Expected " + std::string(model.expected_md5) +
                ", received " + *digest);
  }
  fs::rename(temp, target, ec);
  if (ec) return fail(display(ec));
  return model_info(model, true);
}

}  // namespace

Result<ModelInfo> install(const AppPaths& paths, std::string_view quality) {
  auto model = definition(quality);
  if (!model) return std::move(model).take_error();
  return install(paths, **model, DownloadOptions{});
}

Result<ModelInfo> install(const AppPaths& paths, const ModelDefinition& model,
                          const DownloadOptions& options) {
  if (!model.download_url) return install_included(paths, model);
  return install_downloaded(paths, model, options);
}

Result<std::string> checksum(const fs::path& file) { return checksum(file, DigestAlgorithm::md5); }

Result<std::string> checksum(const fs::path& file, DigestAlgorithm algorithm) {
  FileHandle input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.is_open()) return os_error(errno);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* kind = algorithm == DigestAlgorithm::md5 ? EVP_md5() : EVP_sha256();
  if (!context || kind == nullptr || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) {
    return fail("Could not start the digest computation");
  }
  std::vector<unsigned char> buffer(kDigestBufferSize);
  for (;;) {
    const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(count)) != 1) {
      return fail("Could not compute the digest");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("Could not compute the digest");

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

}  // namespace morla

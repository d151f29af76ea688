#include "models/install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <sstream>
#include <thread>

#include "models/catalogue.h"
#include "models/test_files.h"

extern char** environ;

namespace morla {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

std::string digest_of(const std::string& bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr);
  std::string text;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

std::string md5_of(const std::string& bytes) { return digest_of(bytes, EVP_md5()); }

// A payload that spans several transfer pieces and is not a multiple of any of them.
std::string sample_payload() {
  std::string bytes(700'001, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return bytes;
}

// tests/models/https_server.py on a free port of 127.0.0.1, with its own certificate authority.
// The server ends when its standard input closes, so it never outlives the test.
class HttpsServer {
 public:
  explicit HttpsServer(const fs::path& workdir) : workdir_(workdir) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script = std::string(MORLA_SOURCE_DIR) + "/tests/models/https_server.py";
    const std::string dir = workdir.string();
    char* argv[] = {const_cast<char*>(MORLA_PYTHON), const_cast<char*>(script.c_str()),
                    const_cast<char*>(dir.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, MORLA_PYTHON, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    if (spawned != 0) throw std::runtime_error("could not start the test server");
    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(from_child[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer() {
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool running() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  fs::path ca_file() const { return workdir_ / "ca.pem"; }
  void serve(const std::string& name, const std::string& bytes) const {
    write_file(workdir_ / "files" / name, bytes);
  }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::istringstream log(read_file(workdir_ / "requests.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path workdir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << "the test HTTPS server did not start";
    paths_.resource_dir = dir_.path() / "app";
    paths_.local_data_dir = dir_.path() / "data";
    server_.serve("model.onnx", payload_);
    options_.ca_file = server_.ca_file();
  }

  // A downloadable model served by the test server under `path`, expecting `digest`.
  ModelDefinition model(const std::string& path, std::string digest = "",
                        DigestAlgorithm algorithm = DigestAlgorithm::md5) {
    urls_.push_back(server_.url(path));
    digests_.push_back(digest.empty() ? md5_of(payload_) : std::move(digest));
    ModelDefinition m;
    m.download_url = urls_.back();
    m.id = "test";
    m.display_name = "Test";
    m.model_name = "Test Net";
    m.expected_file = "test-model.onnx";
    m.size_label = "~1 MB";
    m.expected_md5 = digests_.back();
    m.input_size = 64;
    m.digest_algorithm = algorithm;
    return m;
  }

  // Installs from `path`, where the server falls silent, and expects the client to give up
  // after one 30-second wait with its time-out text naming the address, no model file in place.
  void expect_time_out(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    auto info = install(paths_, model(path), options_);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().find("timed out"), std::string::npos) << info.error();
    EXPECT_NE(info.error().find(server_.url(path)), std::string::npos) << info.error();
    EXPECT_GE(waited, std::chrono::seconds(30));
    EXPECT_LT(waited, std::chrono::seconds(45));
    EXPECT_FALSE(fs::exists(model_file()));
  }

  fs::path model_file() const { return dir_.path() / "data/models/test-model.onnx"; }
  fs::path temp_file() const { return dir_.path() / "data/models/test-model.onnx.partial"; }

  TempDir dir_;
  TempDir server_dir_;
  HttpsServer server_{server_dir_.path()};
  AppPaths paths_;
  DownloadOptions options_;
  std::string payload_ = sample_payload();
  std::list<std::string> urls_, digests_;  // stable storage for the definitions' texts
};

TEST(Checksum, DigestsOfKnownContents) {
  TempDir dir;
  const std::string big(3 * 1048576 + 5, 'a');  // several 1 MiB reads and a short one
  struct Case {
    std::string bytes;
    std::string md5;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1'000'000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      {big, md5_of(big)},
  };
  for (const Case& c : cases) {
    write_file(dir.path() / "f", c.bytes);
    auto digest = checksum(dir.path() / "f");
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(*digest, c.md5) << c.bytes.size() << " bytes";
  }
  write_file(dir.path() / "f", "abc");
  EXPECT_EQ(*checksum(dir.path() / "f", DigestAlgorithm::sha256),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_EQ(checksum(dir.path() / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(checksum(dir.path()).error(), "Is a directory (os error 21)");
}

TEST_F(Install, IncludedModelsAreOnlyLookedUp) {
  write_file(dir_.path() / "app/resources/models/u2netp.onnx", "x");
  auto fast = install(paths_, "fast");
  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_EQ(fast->id, "fast");
  EXPECT_TRUE(fast->installed);
  auto logo = install(paths_, "logo");  // its file is missing: reported, not an error
  ASSERT_TRUE(logo.ok()) << logo.error();
  EXPECT_EQ(logo->id, "logo");
  EXPECT_FALSE(logo->installed);
  EXPECT_FALSE(fs::exists(dir_.path() / "data")) << "nothing is created for an included model";

  EXPECT_EQ(install(paths_, "Max").error(), "Unknown quality mode: Max");
  AppPaths no_data = paths_;
  no_data.local_data_dir = Error{"no data folder"};
  EXPECT_EQ(install(no_data, "fast").error(), "no data folder");
  EXPECT_EQ(install(no_data, "balanced").error(), "no data folder");
}

TEST_F(Install, DownloadCreatesTheModelsFolderAndVerifies) {
  const ModelDefinition m = model("/files/model.onnx");
  ASSERT_FALSE(fs::exists(dir_.path() / "data"));
  auto info = install(paths_, m, options_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(info->installed);
  EXPECT_EQ(info->id, "test");
  EXPECT_EQ(info->expected_file, "test-model.onnx");
  EXPECT_EQ(read_file(model_file()), payload_);
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/files/model.onnx"}));

  // Installed and verified: a second install sends no request.
  info = install(paths_, m, options_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(info->installed);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Install, RedirectIsFollowedToThePublishedFile) {
  auto info = install(paths_, model("/redirect/model.onnx"), options_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(read_file(model_file()), payload_) << "the redirect's own body is not part of the file";
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/redirect/model.onnx", "/files/model.onnx"}));
}

TEST_F(Install, Sha256RowsAreVerifiedTheSameWay) {
  const std::string sha = digest_of(payload_, EVP_sha256());
  auto info = install(paths_, model("/files/model.onnx", sha, DigestAlgorithm::sha256), options_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(read_file(model_file()), payload_);

  fs::remove(model_file());
  const std::string wrong(64, 'e');
  auto mismatch = install(paths_, model("/files/model.onnx", wrong, DigestAlgorithm::sha256), options_);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "Model checksum mismatch. Expected " + wrong + ", received " + sha);
  EXPECT_FALSE(fs::exists(model_file()));
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(Install, WrongDigestKeepsTheOldFileAndLeavesNoTemporaryFile) {
  write_file(model_file(), "an older, damaged copy");
  const std::string expected(32, '0');
  auto info = install(paths_, model("/files/model.onnx", expected), options_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(),
            "Model checksum mismatch. Expected " + expected + ", received " + md5_of(payload_));
  EXPECT_EQ(read_file(model_file()), "an older, damaged copy");
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(Install, DamagedFileIsReplacedByAVerifiedDownload) {
  write_file(model_file(), payload_.substr(0, 1000));  // a truncated copy
  auto info = install(paths_, model("/files/model.onnx"), options_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(read_file(model_file()), payload_);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Install, ErrorStatusFailsBeforeAnyFileIsCreated) {
  write_file(model_file(), "old");
  for (const std::string path :
       {"/files/absent.onnx", "/status/400", "/status/403", "/status/500", "/status/599"}) {
    auto info = install(paths_, model(path), options_);
    ASSERT_FALSE(info.ok()) << path;
    const std::string status = path.starts_with("/files") ? "404" : path.substr(8);
    EXPECT_NE(info.error().find(status), std::string::npos) << info.error();
    EXPECT_NE(info.error().find(server_.url(path)), std::string::npos) << info.error();
    EXPECT_FALSE(fs::exists(temp_file())) << path;
    EXPECT_EQ(read_file(model_file()), "old");
  }
}

TEST_F(Install, OnlyStatusesFrom400To599AreErrors) {
  // A status beyond 599 is neither a client nor a server error: its body is downloaded and then
  // refused by the digest check, which leaves no temporary file and the old model in place.
  write_file(model_file(), "old");
  auto info = install(paths_, model("/status/600"), options_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Model checksum mismatch. Expected " + md5_of(payload_) + ", received " +
                              md5_of("status body\n"));
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_EQ(read_file(model_file()), "old");
}

TEST_F(Install, BrokenConnectionNeverPutsAFileInPlace) {
  // A leftover temporary file longer than the model: the next download must truncate it.
  write_file(temp_file(), std::string(payload_.size() + 4096, 'z'));
  auto closed = install(paths_, model("/close/model.onnx"), options_);
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().find(server_.url("/close/model.onnx")), std::string::npos) << closed.error();
  EXPECT_FALSE(fs::exists(model_file()));

  // The certificate of an unknown authority is refused: verification stays on.
  auto untrusted = install(paths_, model("/files/model.onnx"), DownloadOptions{});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  EXPECT_FALSE(fs::exists(model_file()));

  // Nothing listens on the port any more once a server is gone.
  auto refused = install(paths_, [&] {
    ModelDefinition m = model("/files/model.onnx");
    urls_.push_back("https://127.0.0.1:1/model.onnx");
    m.download_url = urls_.back();
    return m;
  }(), options_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("https://127.0.0.1:1/model.onnx"), std::string::npos) << refused.error();

  auto retried = install(paths_, model("/files/model.onnx"), options_);
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(read_file(model_file()), payload_);
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(Install, BlockedDataFolderFailsWithTheSystemsText) {
  // A data folder below a regular file cannot be created (this holds for root too).
  write_file(dir_.path() / "plain-file", "");
  AppPaths blocked = paths_;
  blocked.local_data_dir = dir_.path() / "plain-file/data";
  auto info = install(blocked, model("/files/model.onnx"), options_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(server_.requests().empty());

  // A folder where the model file should be: the verified download cannot replace it.
  fs::create_directories(model_file() / "inside");
  info = install(paths_, model("/files/model.onnx"), options_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(model_file() / "inside"));
}

TEST_F(Install, TwoInstallsOfOneModelAtOnceDownloadItOnce) {
  const ModelDefinition m = model("/slow/model.onnx?pieces=4&gap=0.2");
  Result<ModelInfo> first = Error{""}, second = Error{""};
  std::thread a([&] { first = install(paths_, m, options_); });
  std::thread b([&] { second = install(paths_, m, options_); });
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(read_file(model_file()), payload_);
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// These wait for real: the client's 30-second limit applies to each wait, not to the whole.
TEST_F(Install, ServerThatNeverAnswersTimesOut) {
  // The connection and TLS are up, the request is sent, and the response never starts.
  expect_time_out("/hold/model.onnx");
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(Install, StalledTransferTimesOut) { expect_time_out("/stall/model.onnx"); }

TEST_F(Install, SlowSteadyTransferLongerThanTheTimeOutSucceeds) {
  // Nine pieces four seconds apart: 32 seconds in all, on average far below one byte a second
  // over any 30-second window only if the limit were on the whole transfer.
  auto info = install(paths_, model("/slow/model.onnx?pieces=9&gap=4"), options_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(read_file(model_file()), payload_);
}

}  // namespace
}  // namespace morla

// Finished segments reach every backup destination byte for byte, through the
// built program and libraries: recserver recording to a folder and an FTP
// server; an FTP server that goes away and comes back; destinations that
// cannot work, while recording goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lib/ArchiveManager/Archive/testing/ArchiveHost.h"
#include "Lib/ArchiveManager/Archive/testing/HostOptions.h"
#include "Lib/ArchiveManager/Storage/BackupThread.h"
#include "Lib/Platform/ArchiveAttribute.h"
#include "Lib/Platform/Clock.h"
#include "Lib/Platform/DynamicLibrary.h"
#include "Lib/Platform/Registry.h"
#include "Lib/Platform/TimeZone.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TestSupport.h"

namespace logrum::archive {
namespace {

namespace fs = std::filesystem;
using logrum::testing::FtpServer;

// Eight times real time from noon: a one-minute segment takes 7.5 s.
constexpr char kClockSpec[] = "start=2026-01-10T12:00:00,speed=8";
constexpr char kDevices[] = "Tone=tone:440,660";
constexpr char kLogrum2[] = "Software\\Norvane Systems\\Logrum2";
// Only a broken system waits this long for what should come in seconds.
constexpr auto kPatience = std::chrono::seconds(90);
const int kAnchor = 0;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls a condition on the file system or an archive (they have no events
// to wait on) until it holds or patience runs out.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The archive's finished segments (day folder/name), oldest first.
std::vector<std::string> Segments(const std::string& archive) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(archive, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".mp3") files.push_back(fs::relative(it->path(), archive));
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Name(const std::string& relative) { return fs::path(relative).filename(); }

// Everything an archive wrote in its log folder.
std::string LogText(const std::string& folder) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".log") text += ReadAll(entry.path());
  }
  return text;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class BackupEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/logrum-backup-e2e-XXXXXX";
    root_ = ::mkdtemp(pattern);
    remote_ = root_ + "/remote";
    fs::create_directories(remote_ + "/news");
    FtpServer::Options options;
    options.root = remote_;
    options.port = logrum::testing::FreeLoopbackPort();
    server_ = std::make_unique<FtpServer>(options);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }
  std::string FtpString(const std::string& password = "secret", const std::string& folder = "news",
                        int port = 0) {
    return "ftp://station:" + ScramblePassword(password, "station") + "@127.0.0.1:" +
           std::to_string(port != 0 ? port : server_->options().port) + "/" + folder;
  }
  // The segment is in the backup folder (with its day folder) and on the
  // server, both byte for byte.
  bool BackedUp(const std::string& archive, const std::string& backup,
                const std::string& relative) {
    const std::string original = ReadAll(archive + "/" + relative);
    return !original.empty() && ReadAll(backup + "/" + relative) == original &&
           ReadAll(remote_ + "/news/" + Name(relative)) == original;
  }

  std::string root_, remote_;
  std::unique_ptr<FtpServer> server_;
};

// ---- recserver, as a station runs it.

class Program {
 public:
  explicit Program(const std::string& home) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open((home + "/recserver.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 2);
      ::setenv("LOGRUM2_HOME", home.c_str(), 1);
      ::setenv("LOGRUM2_VIRTUAL_DEVICES", kDevices, 1);
      ::setenv("LOGRUM2_CLOCK", kClockSpec, 1);
      const std::string program = platform::CodeFolder(&kAnchor) + "/../bin/recserver";
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) Stop();
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class RecserverBackupTest : public BackupEndToEndTest {
 protected:
  void Put(platform::Registry* store, const std::string& key, const std::string& name,
           uint32_t type, const std::string& data) {
    ASSERT_TRUE(store->CreateKey(platform::RegRoot::kLocalMachine, key, "cls?").ok());
    ASSERT_TRUE(store->SetValue(platform::RegRoot::kLocalMachine, key, name, type, data).ok());
  }
  void PutInt(platform::Registry* store, const std::string& key, const std::string& name,
              uint32_t v) {
    Put(store, key, name, platform::kRegDword,
        std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                    static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)});
  }
  void PutString(platform::Registry* store, const std::string& key, const std::string& name,
                 const std::string& text) {
    Put(store, key, name, platform::kRegString, text + std::string(1, '\0'));
  }
  // An auto-started archive recording one-minute segments with a backup string.
  void AddArchive(platform::Registry* store, const std::string& name,
                  const std::string& backup_string) {
    const std::string key = std::string(kLogrum2) + "\\Archives\\" + name;
    fs::create_directories(root_ + "/" + name);
    PutString(store, key, "ArchivePath", root_ + "/" + name);
    PutString(store, key, "LogPath", root_ + "/" + name + "-log");
    PutString(store, key, "SourceName", "Studio");
    PutString(store, key, "BackupString", backup_string);
    PutInt(store, key, "SegmentSizeMinutes", 1);
    PutInt(store, key, "AutoStart", 1);
  }
};

TEST_F(RecserverBackupTest, EverySegmentReachesTheFolderAndTheFtpServer) {
  const std::string home = root_ + "/state";
  fs::create_directories(home);
  const std::string backup = root_ + "/backup";
  // A stalled FTP server: accepts and never answers.
  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stalled, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(stalled, reinterpret_cast<sockaddr*>(&address), &length);
  {
    std::unique_ptr<platform::Registry> store;
    ASSERT_TRUE(platform::Registry::Open(home + "/registry.db3", &store).ok());
    PutInt(store.get(), std::string(kLogrum2) + "\\Server", "ServerPort",
           logrum::testing::FreeLoopbackPort());
    PutString(store.get(), std::string(kLogrum2) + "\\AudioDevices2", "Studio", "3Tone");
    AddArchive(store.get(), "News", "folder://" + backup + "\\|" + FtpString());
    // Every way a destination can be wrong, the stalled server last.
    AddArchive(store.get(), "Bad",
               "ftp://station:00@127.0.0.1|" + FtpString("wrong") + "|" +
                   FtpString("secret", "missing") + "|" +
                   FtpString("secret", "news", ntohs(address.sin_port)));
  }
  const std::string news = root_ + "/News";
  const std::string bad = root_ + "/Bad";

  Program program(home);
  // Two finished segments reach both destinations (the third is being recorded).
  ASSERT_TRUE(Eventually([&] {
    const auto segments = Segments(news);
    return segments.size() >= 3 && BackedUp(news, backup, segments[0]) &&
           BackedUp(news, backup, segments[1]);
  })) << ReadAll(home + "/recserver.err") << LogText(root_ + "/News-log");
  // The bad archive records on regardless.
  ASSERT_TRUE(Eventually([&] { return Segments(bad).size() >= 3; }));
  EXPECT_EQ(program.Stop(), 0);
  ::close(stalled);

  const auto segments = Segments(news);
  ASSERT_GE(segments.size(), 3u);
  for (const std::string& relative : segments) {
    const std::string path = news + "/" + relative;
    // Each segment is either backed up everywhere with its attribute
    // cleared, or (the one closed by the stop) keeps its attribute.
    if (platform::HasArchiveAttribute(path)) {
      EXPECT_EQ(relative, segments.back());
    } else {
      EXPECT_TRUE(BackedUp(news, backup, relative)) << relative;
    }
  }
  EXPECT_FALSE(platform::HasArchiveAttribute(news + "/" + segments[0]));
  EXPECT_FALSE(platform::HasArchiveAttribute(news + "/" + segments[1]));
  EXPECT_TRUE(fs::exists(remote_ + "/news"));
  for (const auto& entry : fs::directory_iterator(remote_ + "/news")) {
    EXPECT_EQ(entry.path().extension(), ".mp3");  // no temporary left
  }

  const std::string news_log = LogText(root_ + "/News-log");
  EXPECT_EQ(Count(news_log, "INFO: Begin backup thread!"), 1);
  EXPECT_NE(news_log.find("INFO: ftp://station:****@127.0.0.1:"), std::string::npos);
  EXPECT_EQ(news_log.find("secret"), std::string::npos);
  EXPECT_EQ(news_log.find("ERROR"), std::string::npos) << news_log;

  const std::string bad_log = LogText(root_ + "/Bad-log");
  EXPECT_NE(bad_log.find("ERROR: Unable to parse FTP string 'ftp://station:****@127.0.0.1'!"),
            std::string::npos)
      << bad_log;
  EXPECT_NE(bad_log.find("login as 'station' refused"), std::string::npos) << bad_log;
  EXPECT_NE(bad_log.find("cannot change to folder 'missing'"), std::string::npos) << bad_log;
  EXPECT_EQ(bad_log.find("secret"), std::string::npos);
  for (const std::string& relative : Segments(bad)) {
    EXPECT_TRUE(platform::HasArchiveAttribute(bad + "/" + relative)) << relative;
  }
}

// ---- archsvc.so in this process: the archive's own status and messages.

class Listener : public ArchiveLogListener {
 public:
  void Log(int32_t level, const char* text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, text);
  }
  std::vector<int32_t> LevelsOf(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<int32_t> levels;
    for (const auto& [level, text] : lines_) {
      if (text.find(part) != std::string::npos) levels.push_back(level);
    }
    return levels;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int32_t, std::string>> lines_;
};

TEST_F(BackupEndToEndTest, FtpServerAwayThenBackEverySegmentArrivesInOrder) {
  const std::string lib = std::string(LOGRUM2_BUILD_DIR) + "/lib";
  testing::ArchiveHost host;
  std::string error;
  ASSERT_TRUE(host.Load(lib, &error)) << error;
  ASSERT_TRUE(host.DefineSource(0, "Studio"));

  const std::string backup = root_ + "/backup";
  testing::HostOptions options;
  options.log_path = root_ + "/logs";
  options.archive_path = root_ + "/archive";
  options.source_name = "Studio";
  options.live_bitrate_k = 0;
  options.segment_minutes = 1;
  options.backup_string = "folder://" + backup + "|" + FtpString();
  testing::HostSkimSwitch skim_switch;
  Listener listener;
  IArchive* archive = host.manager()->CreateArchive("News");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(archive->Open(&options, &skim_switch, nullptr, true, &listener));
  const std::string folder = options.archive_path;

  // The first segment arrives; then the server goes away.
  ASSERT_TRUE(Eventually([&] {
    const auto s = Segments(folder);
    return s.size() >= 2 && BackedUp(folder, backup, s[0]);
  }));
  server_->Stop();

  // The next two wait: the status counts them, the folder copies are made,
  // and the failure is told once at level 2.
  auto copied = [&](const std::string& relative) {
    const std::string original = ReadAll(folder + "/" + relative);
    return !original.empty() && ReadAll(backup + "/" + relative) == original;
  };
  std::vector<std::string> waiting;
  ASSERT_TRUE(Eventually([&] {
    waiting = Segments(folder);
    return archive->GetBackupWaitingCount() >= 2 && waiting.size() >= 4 && copied(waiting[1]) &&
           copied(waiting[2]);
  }));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(platform::HasArchiveAttribute(folder + "/" + waiting[i])) << waiting[i];
    EXPECT_FALSE(fs::exists(remote_ + "/news/" + Name(waiting[i])));
  }
  EXPECT_EQ(listener.LevelsOf("is failing!"), std::vector<int32_t>{2});
  char status[256];
  archive->GetStatusText(status, sizeof status);
  EXPECT_NE(std::string(status).find("Segments waiting for backup: "), std::string::npos) << status;

  // Back again: the waiting segments arrive, oldest first, and are cleared.
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(Eventually([&] {
    return archive->GetBackupWaitingCount() == 0 && BackedUp(folder, backup, waiting[1]) &&
           BackedUp(folder, backup, waiting[2]);
  }));
  EXPECT_LE(fs::last_write_time(remote_ + "/news/" + Name(waiting[1])),
            fs::last_write_time(remote_ + "/news/" + Name(waiting[2])));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(platform::HasArchiveAttribute(folder + "/" + waiting[i])) << waiting[i];
  }
  EXPECT_EQ(listener.LevelsOf("is failing!"), std::vector<int32_t>{2});
  EXPECT_EQ(listener.LevelsOf("works again"), std::vector<int32_t>{2});

  archive->Close();
  EXPECT_EQ(archive->GetBackupWaitingCount(), 0);
  archive->Release();
  host.Unload();
}

}  // namespace
}  // namespace logrum::archive

int main(int argc, char** argv) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  setenv("LOGRUM2_CLOCK", logrum::archive::kClockSpec, 1);
  setenv("LOGRUM2_VIRTUAL_DEVICES", logrum::archive::kDevices, 1);
  logrum::platform::ReloadActiveZone();
  logrum::platform::DefaultClock();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

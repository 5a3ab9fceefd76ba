// The backup thread: what BackupString means, what lands where, when the
// archive attribute is cleared, and how failed copies wait and come back.
// FTP copies go to a real server (pyftpdlib on loopback) through the real
// sender; the retry timing runs on the manual test clock with a sender that
// fails on demand.
#include "Lib/ArchiveManager/Storage/BackupThread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Lib/ArchiveManager/Storage/tests/RecordingFixture.h"
#include "Lib/ArchiveManager/Time/SegmentName.h"
#include "Lib/FtpUpload/FtpSender.h"
#include "Lib/Platform/ArchiveAttribute.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TestSupport.h"

namespace logrum::archive {
namespace {

namespace fs = std::filesystem;
using testing::Local;
using testing::MessageLog;
using testing::TempDir;
using testing::TestClock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real sender, as ftpxfer.so would run it.
class RealSender : public FtpSender {
 public:
  platform::Status SendFile(const ftp::FtpSendRequest& record) override {
    ftp::SendRequest request;
    if (!ftp::FromRecord(&record, &request)) {
      return platform::Status::Error(platform::Status::kInvalidArgument, "bad request record");
    }
    return ftp::SendFile(request);
  }
};

// Fails while `down` is set; records each call's file and the clock.
class ScriptedSender : public FtpSender {
 public:
  platform::Status SendFile(const ftp::FtpSendRequest& record) override {
    std::lock_guard lock(mu);
    calls.push_back({fs::path(record.pszLocalFile).filename(), TestClock().NowUs()});
    if (down) return platform::Status::Error(platform::Status::kIoError, "connection refused");
    return platform::Status::Ok();
  }
  struct Call {
    std::string file;
    int64_t at_us;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
  bool down = false;
};

// ---- The destination rules, as a table.

struct SplitCase {
  const char* text;
  std::vector<std::string> destinations;
};

TEST(BackupStringTest, SplitsByTheRules) {
  const SplitCase cases[] = {
      {"", {}},
      {"folder:///mnt/b\\|ftp://u:00@h:0/x", {"folder:///mnt/b", "ftp://u:00@h:0/x"}},
      {"folder:///a\\\\", {"folder:///a\\"}},  // only one backslash goes
      {"folder:///a|", {"folder:///a"}},        // an empty last one is dropped
      {"folder:///a||folder:///b", {"folder:///a", "", "folder:///b"}},  // a middle one stays
      {"|", {""}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitBackupString(c.text), c.destinations) << c.text;
  }
}

struct FtpCase {
  const char* text;
  bool parses;
  FtpDestination expected;
};

TEST(BackupStringTest, ParsesFtpDestinations) {
  const FtpCase cases[] = {
      {"ftp://u:00@h:0/x", true, {false, "u", "00", "h", 21, "x"}},
      {"ftp://u:00@h:/x", true, {false, "u", "00", "h", 21, "x"}},
      {"ftp://user:abcd@10.0.0.2:2121/logs/news", true,
       {false, "user", "abcd", "10.0.0.2", 2121, "logs/news"}},
      {"ftp://u:@h:21/", true, {false, "u", "", "h", 21, ""}},
      {"ftps://u:00@h:990/x", true, {true, "u", "00", "h", 990, "x"}},
      {"ftp://u:00@h:21", false, {}},  // no "/" after the port
      {"ftp://u00@h:21/x", false, {}},
      {"ftp://u:00h:21/x", false, {}},
      {"ftp://u:00@h/x", false, {}},
      {"ftp://u:00@h:70000/x", false, {}},
      {"folder:///x", false, {}},
  };
  for (const FtpCase& c : cases) {
    FtpDestination d;
    ASSERT_EQ(ParseFtpDestination(c.text, &d), c.parses) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(d.tls, c.expected.tls) << c.text;
    EXPECT_EQ(d.user, c.expected.user) << c.text;
    EXPECT_EQ(d.scrambled_password, c.expected.scrambled_password) << c.text;
    EXPECT_EQ(d.host, c.expected.host) << c.text;
    EXPECT_EQ(d.port, c.expected.port) << c.text;
    EXPECT_EQ(d.folder, c.expected.folder) << c.text;
  }
}

TEST(BackupStringTest, PasswordsUnscrambleWithTheUserAsKey) {
  for (const char* password : {"secret", "p", "Zw9!@:|x long pass", ""}) {
    for (const char* user : {"station", "a", ""}) {
      const std::string scrambled = ScramblePassword(password, user);
      EXPECT_EQ(scrambled.size(), 2 * std::strlen(password));
      EXPECT_EQ(UnscramblePassword(scrambled, user), password) << password << " / " << user;
    }
  }
  // Upper-case digits read the same; other characters count as 0.
  const std::string scrambled = ScramblePassword("secret", "station");
  std::string upper = scrambled;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(UnscramblePassword(upper, "station"), "secret");
  EXPECT_EQ(UnscramblePassword("abc", "station"), "");  // odd length
  EXPECT_EQ(UnscramblePassword("zz", ""), UnscramblePassword("00", ""));
  // The wrong key gives another password.
  EXPECT_NE(UnscramblePassword(scrambled, "other"), "secret");
}

TEST(BackupStringTest, DisplayHidesThePassword) {
  EXPECT_EQ(DisplayDestination("ftp://u:0a0b@h:21/x"), "ftp://u:****@h:21/x");
  EXPECT_EQ(DisplayDestination("ftps://u:0a0b@h:21/x"), "ftps://u:****@h:21/x");
  EXPECT_EQ(DisplayDestination("ftp://u:0a0b@h"), "ftp://u:****@h");
  EXPECT_EQ(DisplayDestination("folder:///a:b@c"), "folder:///a:b@c");
}

// ---- The thread.

class BackupThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = temp_.path() + "/archive";
    fs::create_directories(archive_);
    backup_ = temp_.path() + "/backup";
    remote_ = temp_.path() + "/remote";
    fs::create_directories(remote_ + "/news");
    TestClock().SetUs(1768046400LL * 1000000);
  }
  void TearDown() override {
    if (thread_) thread_->Stop();
    thread_.reset();
  }
  // A finished segment at 2026-01-10 hh:mm:00 with some bytes.
  std::string Segment(int hour, int minute, const std::string& content = "") {
    const CZoneTime t = Local(2026, 1, 10, hour, minute, 0);
    const std::string path = SegmentFileName(archive_, t, ".mp3");
    fs::create_directories(fs::path(path).parent_path());
    std::string bytes = content;
    if (bytes.empty()) {
      for (int i = 0; i < 5000 + hour * 60 + minute; ++i) bytes += static_cast<char>(i * 7);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  void Begin(const std::string& backup_string, FtpSender* sender, BackupTiming timing = {}) {
    thread_ = std::make_unique<BackupThread>(archive_, "mp3", backup_string, nullptr, &log_,
                                             sender, timing);
    thread_->Start();
    ASSERT_TRUE(log_.WaitFor("INFO: Begin backup thread!"));
  }
  // Queues the segment of hh:mm and waits until the thread has handled it.
  void Back(int hour, int minute) {
    const uint64_t before = thread_->handled();
    thread_->EnqueueBackup(Local(2026, 1, 10, hour, minute, 0));
    ASSERT_TRUE(thread_->WaitHandled(before + 1, 30000));
  }
  std::string FtpString(uint16_t port, const std::string& password = "secret",
                        const std::string& folder = "news", const char* scheme = "ftp") {
    return std::string(scheme) + "://station:" + ScramblePassword(password, "station") +
           "@127.0.0.1:" + std::to_string(port) + "/" + folder;
  }
  bool NoPasswordLogged() {
    for (const std::string& text : log_.Texts()) {
      if (text.find("secret") != std::string::npos) return false;
      if (text.find(ScramblePassword("secret", "station")) != std::string::npos) return false;
    }
    return true;
  }
  bool StartServer(bool tls = false) {
    logrum::testing::FtpServer::Options options;
    options.root = remote_;
    options.port = logrum::testing::FreeLoopbackPort();
    if (tls) options.tls_folder = temp_.path() + "/tls";
    server_ = std::make_unique<logrum::testing::FtpServer>(options);
    return server_->Start();
  }
  uint16_t port() const { return server_->options().port; }

  TempDir temp_;
  std::string archive_, backup_, remote_;
  MessageLog log_;
  std::unique_ptr<logrum::testing::FtpServer> server_;
  std::unique_ptr<BackupThread> thread_;
};

TEST_F(BackupThreadTest, CopiesToAFolderAndAnFtpServerAndClearsTheAttribute) {
  ASSERT_TRUE(StartServer());
  RealSender sender;
  Begin("folder://" + backup_ + "\\|" + FtpString(port()), &sender);
  const std::string first = Segment(12, 0);
  const std::string second = Segment(13, 0);
  ASSERT_TRUE(platform::HasArchiveAttribute(first));
  Back(12, 0);
  Back(13, 0);

  for (const std::string& path : {first, second}) {
    const std::string name = fs::path(path).filename();
    // The folder copy keeps the day folder; the FTP copy lands in the folder.
    EXPECT_EQ(ReadAll(backup_ + "/2026.01.10/" + name), ReadAll(path)) << name;
    EXPECT_EQ(ReadAll(remote_ + "/news/" + name), ReadAll(path)) << name;
    EXPECT_FALSE(platform::HasArchiveAttribute(path)) << name;
  }
  EXPECT_FALSE(fs::exists(backup_ + "/2026.01.10/" + fs::path(first).filename().string() + ".part"));
  EXPECT_EQ(fs::directory_iterator(remote_ + "/news")->path().extension(), ".mp3");
  EXPECT_EQ(thread_->GetWaitingCount(), 0u);

  const std::string relative = "2026.01.10/" + fs::path(first).filename().string();
  EXPECT_EQ(log_.LevelsOf("INFO: Backup '" + relative + "' -> 'folder://" + backup_ + "'!\n"),
            std::vector<int32_t>{3});
  EXPECT_TRUE(log_.Contains("INFO: ftp://station:****@127.0.0.1:" + std::to_string(port()) +
                            "/news!\n"));
  EXPECT_TRUE(NoPasswordLogged());
  EXPECT_TRUE(log_.LevelsOf("ERROR").empty()) << log_.Texts().back();
}

TEST_F(BackupThreadTest, EmptyBackupStringCopiesNothingAndKeepsTheAttribute) {
  Begin("", nullptr);
  const std::string path = Segment(12, 0);
  Back(12, 0);
  EXPECT_TRUE(platform::HasArchiveAttribute(path));
  EXPECT_TRUE(thread_->destinations().empty());
  EXPECT_FALSE(fs::exists(backup_));

  // A segment that is not there is said so.
  Back(14, 0);
  EXPECT_EQ(log_.LevelsOf("' was not found!\n").size(), 1u);
  EXPECT_TRUE(log_.Contains("ERROR: File '" + archive_));
}

TEST_F(BackupThreadTest, BadDestinationsSayWhyAndKeepTheAttribute) {
  ASSERT_TRUE(StartServer());
  fs::create_directories(backup_);
  std::ofstream(backup_ + "/plain-file") << "x";
  // A stalled server: accepts connections and never answers.
  const logrum::testing::SilentListener listener;
  ASSERT_TRUE(listener.ok());

  struct Case {
    std::string destination;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://station:" + ScramblePassword("secret", "station") + "@127.0.0.1:21",
       "ERROR: Unable to parse FTP string 'ftp://station:****@127.0.0.1:21'!\n"},
      {FtpString(port(), "wrong"), "login as 'station' refused"},
      {FtpString(port(), "secret", "missing"), "cannot change to folder 'missing'"},
      {FtpString(listener.port()), "timeout"},
      {"folder://" + backup_ + "/plain-file/sub", "ERROR: CreateDirectory(" + backup_ + "/plain-file/sub/2026.01.10) failed!"},
      {"folder://" + backup_ + "/plain-file/sub", "ERROR: CopyFile failed! 'Not a directory"},
      {"nfs://elsewhere", "ERROR: Unknown backup destination 'nfs://elsewhere'!\n"},
  };
  RealSender sender;
  BackupTiming timing;
  timing.stall_timeout_ms = 1000;
  timing.connect_timeout_ms = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::string path = Segment(12, 0);
    Begin(c.destination, &sender, timing);
    Back(12, 0);
    EXPECT_TRUE(log_.Contains(c.message)) << log_.Texts().back();
    EXPECT_TRUE(platform::HasArchiveAttribute(path));
    thread_->Stop();
  }
  EXPECT_TRUE(fs::is_empty(remote_ + "/news"));
  EXPECT_TRUE(NoPasswordLogged());
}

TEST_F(BackupThreadTest, FtpsWithTheServersCertificate) {
  ASSERT_TRUE(StartServer(true));
  RealSender sender;
  BackupTiming timing;
  timing.ca_file = server_->ca_file();
  Begin(FtpString(port(), "secret", "news", "ftps"), &sender, timing);
  const std::string path = Segment(12, 0);
  Back(12, 0);
  EXPECT_EQ(ReadAll(remote_ + "/news/" + fs::path(path).filename().string()), ReadAll(path));
  EXPECT_FALSE(platform::HasArchiveAttribute(path));
  EXPECT_TRUE(log_.Contains("INFO: ftps://station:****@127.0.0.1:"));
}

// Folder copy succeeds, FTP fails: the folder copies go on at once, the FTP
// copies wait in order and come back with a doubling back-off.
TEST_F(BackupThreadTest, FailedCopiesWaitInOrderAndAreRetriedWithBackOff) {
  ScriptedSender sender;
  sender.down = true;
  Begin("folder://" + backup_ + "|" + FtpString(2121), &sender);
  const std::string first = Segment(12, 0);
  const std::string second = Segment(13, 0);
  const std::string third = Segment(14, 0);
  const int64_t t0 = TestClock().NowUs();

  Back(12, 0);
  EXPECT_EQ(log_.LevelsOf("' is failing!").size(), 1u);
  EXPECT_EQ(log_.LevelsOf("' is failing!"), std::vector<int32_t>{2});
  EXPECT_TRUE(log_.Contains("WARNING: Backup to 'ftp://station:****@127.0.0.1:2121/news' is failing!"));
  EXPECT_TRUE(log_.Contains("ERROR: FTP upload of '2026.01.10/"));
  // New segments are not held up: their folder copies are made, and their
  // FTP copies queue behind the waiting one without an attempt.
  Back(13, 0);
  Back(14, 0);
  EXPECT_TRUE(fs::exists(backup_ + "/2026.01.10/" + fs::path(third).filename().string()));
  EXPECT_EQ(sender.Calls().size(), 1u);
  EXPECT_EQ(thread_->GetWaitingCount(), 3u);
  for (const std::string& path : {first, second, third}) {
    EXPECT_TRUE(platform::HasArchiveAttribute(path));
  }

  // Retries at 30 s, then 60, 120, 240, 480, 900, 900 s after each failure.
  const int64_t delays_s[] = {30, 60, 120, 240, 480, 900, 900};
  int64_t at = t0;
  for (int64_t delay : delays_s) {
    const uint64_t handled = thread_->handled();
    TestClock().AdvanceUs(delay * 1000000 - 1000000);
    thread_->Wake();
    EXPECT_FALSE(thread_->WaitHandled(handled + 1, 300)) << "early at " << delay;
    TestClock().AdvanceUs(1000000);
    thread_->Wake();
    ASSERT_TRUE(thread_->WaitHandled(handled + 1, 10000)) << delay;
    at += delay * 1000000;
    EXPECT_EQ(sender.Calls().back().at_us, at);
    EXPECT_EQ(sender.Calls().back().file, fs::path(first).filename());
  }
  EXPECT_EQ(log_.LevelsOf("' is failing!").size(), 1u);  // once, not per attempt

  // The server answers again: everything waiting arrives, oldest first.
  sender.down = false;
  const size_t before = sender.Calls().size();
  TestClock().AdvanceUs(900LL * 1000000);
  thread_->Wake();
  ASSERT_TRUE(log_.WaitFor("works again"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_->GetWaitingCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    thread_->WaitHandled(thread_->handled() + 1, 1000);
  }
  ASSERT_EQ(thread_->GetWaitingCount(), 0u);
  const auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls[before].file, fs::path(first).filename());
  EXPECT_EQ(calls[before + 1].file, fs::path(second).filename());
  EXPECT_EQ(calls[before + 2].file, fs::path(third).filename());
  EXPECT_EQ(log_.LevelsOf("INFO: Backup to 'ftp://station:****@127.0.0.1:2121/news' works again."),
            std::vector<int32_t>{2});
  for (const std::string& path : {first, second, third}) {
    EXPECT_FALSE(platform::HasArchiveAttribute(path)) << path;
  }
}

// Closing the archive does not wait for a server that stalls mid-call.
TEST_F(BackupThreadTest, StopEndsATransferToAStalledServer) {
  const logrum::testing::SilentListener listener;
  ASSERT_TRUE(listener.ok());

  RealSender sender;
  BackupTiming timing;
  timing.stall_timeout_ms = 300000;
  Begin(FtpString(listener.port()), &sender, timing);
  const std::string path = Segment(12, 0);
  thread_->EnqueueBackup(Local(2026, 1, 10, 12, 0, 0));
  ASSERT_TRUE(log_.WaitFor("INFO: ftp://station:****@"));
  const auto began = std::chrono::steady_clock::now();
  thread_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // Cut short by the close, not refused: the close counts it, nothing else.
  EXPECT_TRUE(log_.Contains("WARNING: 1 segment(s) not backed up at close"));
  EXPECT_FALSE(log_.Contains("is failing!"));
  EXPECT_FALSE(log_.Contains("ERROR"));
  EXPECT_TRUE(platform::HasArchiveAttribute(path));
}

// A segment recycled while it waited is dropped from the wait, with a line.
TEST_F(BackupThreadTest, WaitingSegmentThatDisappearsIsDropped) {
  ScriptedSender sender;
  sender.down = true;
  Begin(FtpString(2121), &sender);
  const std::string path = Segment(12, 0);
  Back(12, 0);
  EXPECT_EQ(thread_->GetWaitingCount(), 1u);
  fs::remove(path);
  const uint64_t handled = thread_->handled();
  TestClock().AdvanceUs(30LL * 1000000);
  thread_->Wake();
  ASSERT_TRUE(thread_->WaitHandled(handled + 1, 10000));
  EXPECT_EQ(thread_->GetWaitingCount(), 0u);
  EXPECT_TRUE(log_.Contains("' was not found!"));
  thread_->Stop();
  EXPECT_TRUE(log_.Contains("INFO: Exit backup thread!\n"));
}

}  // namespace
}  // namespace logrum::archive

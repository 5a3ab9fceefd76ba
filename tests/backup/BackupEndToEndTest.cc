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
#include "Lib/Platform/Registry.h"
#include "Lib/Platform/TimeZone.h"
#include "tests/support/FtpServer.h"
#include "tests/support/InProcessArchive.h"
#include "tests/support/Recserver.h"
#include "tests/support/SystemTest.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSupport.h"

namespace logrum::archive {
namespace {

namespace fs = std::filesystem;
using logrum::testing::FtpServer;

// Eight times real time from noon: a one-minute segment takes 7.5 s.
constexpr char kClockSpec[] = "start=2026-01-10T12:00:00,speed=8";
constexpr char kDevices[] = "Tone=tone:440,660";
// Only a broken system waits this long for what should come in seconds.
constexpr auto kPatience = std::chrono::seconds(90);
using logrum::testing::kLogrum2Key;
using logrum::testing::ReadFileText;

bool Eventually(const std::function<bool()>& condition) {
  return logrum::testing::Eventually(condition, kPatience);
}

// The archive's segments (day folder/name), oldest first.
std::vector<std::string> Segments(const std::string& archive) {
  std::vector<std::string> files;
  for (const std::string& file : logrum::testing::SegmentFiles(archive)) {
    files.push_back(fs::relative(file, archive));
  }
  return files;
}

std::string Name(const std::string& relative) { return fs::path(relative).filename(); }

// Everything an archive wrote in its log folder.
std::string LogText(const std::string& folder) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".log") text += ReadFileText(entry.path());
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
    remote_ = root_ + "/remote";
    fs::create_directories(remote_ + "/news");
    FtpServer::Options options;
    options.root = remote_;
    options.port = logrum::testing::FreeLoopbackPort();
    server_ = std::make_unique<FtpServer>(options);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { server_.reset(); }
  std::string FtpString(const std::string& password = "secret", const std::string& folder = "news",
                        int port = 0) {
    return "ftp://station:" + ScramblePassword(password, "station") + "@127.0.0.1:" +
           std::to_string(port != 0 ? port : server_->options().port) + "/" + folder;
  }
  // The segment is in the backup folder (with its day folder) and on the
  // server, both byte for byte.
  bool BackedUp(const std::string& archive, const std::string& backup,
                const std::string& relative) {
    const std::string original = ReadFileText(archive + "/" + relative);
    return !original.empty() && ReadFileText(backup + "/" + relative) == original &&
           ReadFileText(remote_ + "/news/" + Name(relative)) == original;
  }

  logrum::testing::TempDir temp_{"backup-e2e"};
  std::string root_ = temp_.path(), remote_;
  std::unique_ptr<FtpServer> server_;
};

// ---- recserver, as a station runs it.

class RecserverBackupTest : public BackupEndToEndTest {
 protected:
  void PutInt(platform::Registry* store, const std::string& key, const std::string& name,
              uint32_t v) {
    logrum::testing::PutDword(*store, key, name, v);
  }
  void PutString(platform::Registry* store, const std::string& key, const std::string& name,
                 const std::string& text) {
    logrum::testing::PutString(*store, key, name, text);
  }
  // An auto-started archive recording one-minute segments with a backup string.
  void AddArchive(platform::Registry* store, const std::string& name,
                  const std::string& backup_string) {
    const std::string key = std::string(kLogrum2Key) + "\\Archives\\" + name;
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
  const logrum::testing::SilentListener stalled(8);
  ASSERT_TRUE(stalled.ok());
  {
    std::unique_ptr<platform::Registry> store;
    ASSERT_TRUE(platform::Registry::Open(home + "/registry.db3", &store).ok());
    PutInt(store.get(), std::string(kLogrum2Key) + "\\Server", "ServerPort",
           logrum::testing::FreeLoopbackPort());
    PutString(store.get(), std::string(kLogrum2Key) + "\\AudioDevices2", "Studio", "3Tone");
    AddArchive(store.get(), "News", "folder://" + backup + "\\|" + FtpString());
    // Every way a destination can be wrong, the stalled server last.
    AddArchive(store.get(), "Bad",
               "ftp://station:00@127.0.0.1|" + FtpString("wrong") + "|" +
                   FtpString("secret", "missing") + "|" +
                   FtpString("secret", "news", stalled.port()));
  }
  const std::string news = root_ + "/News";
  const std::string bad = root_ + "/Bad";

  logrum::testing::RecserverProcess program(
      {home, kDevices, {std::string("LOGRUM2_CLOCK=") + kClockSpec}});
  // Two finished segments reach both destinations (the third is being recorded).
  ASSERT_TRUE(Eventually([&] {
    const auto segments = Segments(news);
    return segments.size() >= 3 && BackedUp(news, backup, segments[0]) &&
           BackedUp(news, backup, segments[1]);
  })) << program.Text()
      << LogText(root_ + "/News-log");
  // The bad archive records on regardless.
  ASSERT_TRUE(Eventually([&] { return Segments(bad).size() >= 3; }));
  EXPECT_EQ(program.Stop(), 0);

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

TEST_F(BackupEndToEndTest, FtpServerAwayThenBackEverySegmentArrivesInOrder) {
  testing::ArchiveHost host;
  ASSERT_NO_FATAL_FAILURE(logrum::testing::LoadBuiltLibraries(host, "Studio"));

  const std::string backup = root_ + "/backup";
  testing::HostOptions options;
  logrum::testing::PlaceArchive(&options, root_, "Studio");
  options.live_bitrate_k = 0;
  options.segment_minutes = 1;
  options.backup_string = "folder://" + backup + "|" + FtpString();
  testing::HostSkimSwitch skim_switch;
  logrum::testing::ArchiveLogLines listener;
  IArchive* archive = nullptr;
  ASSERT_NO_FATAL_FAILURE(
      logrum::testing::OpenArchive(host, "News", options, skim_switch, &listener, &archive));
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
    const std::string original = ReadFileText(folder + "/" + relative);
    return !original.empty() && ReadFileText(backup + "/" + relative) == original;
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
  logrum::testing::SetUpVirtualStation("CET-1CEST,M3.5.0,M10.5.0/3", logrum::archive::kClockSpec,
                                       logrum::archive::kDevices);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

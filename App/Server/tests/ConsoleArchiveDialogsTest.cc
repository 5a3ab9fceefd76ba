// The archive options, schedule event, folder and FTP server dialogs through
// the console's HTTP API, as a page (or anything that bypasses the page)
// reaches them: every check with its text, the questions, versioned edits and
// what a save leaves in the configuration store.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "App/Server/ArchiveDialog.h"
#include "App/Server/AudioDeviceTable.h"
#include "App/Server/ConsoleServer.h"
#include "App/Server/GpioBinding.h"
#include "App/Server/tests/ConfigFixture.h"
#include "App/Server/tests/ConsoleFixture.h"
#include "Lib/ArchiveManager/Storage/BackupThread.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSupport.h"

namespace logrum::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FakeArchive final : public ArchiveBinding {
 public:
  explicit FakeArchive(bool* open) : open_(open) {}
  ~FakeArchive() override { *open_ = false; }
  bool Open(logrum::ArchiveOptions*, logrum::SkimSwitch*, void*) override { return *open_ = true; }
  void Close() override { *open_ = false; }
  bool IsActive() override { return *open_; }
  double GetTotalStorageMB() override { return 1000; }
  double GetUsedStorageMB() override { return 1; }
  int32_t GetFirstSegmentTime() override { return 0; }
  int32_t GetLastSegmentTime() override { return 0; }
  void Log(const char*) override {}

 private:
  bool* open_;
};

// The GPIO device "Gpio" offers switches 1 and 2; every other device none.
bool OpenDevice(int32_t* handle, const char*, const char* device, uint8_t* valid) {
  *handle = 7;
  *valid = std::string(device) == "Gpio" ? 0xC0 : 0;
  return true;
}
void CloseDevice(uint32_t) {}

GpioEntryPoints FakeGpio() {
  GpioEntryPoints entries;
  entries.OpenDevice = &OpenDevice;
  entries.CloseDevice = &CloseDevice;
  return entries;
}

class ArchiveDialogsTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    PutString(ServerKeyPath(), "ConsoleFolders", temp_.path());
    for (const char* name : {"News", "Idle"}) {
      const std::string folder = temp_.MakeSub(std::string("a_") + name);
      PutString(ArchiveKeyPath(name), "ArchivePath", folder);
      PutString(ArchiveKeyPath(name), "SourceName", "Mic");
    }
    PutString(UserKeyPath("ann"), "UserName", "ann");
    ASSERT_TRUE(store_->CreateKey(kLM, UserRightsKeyPath("ann"), kNewKeyClass).ok());
    devices_.sources().SetString("Mic", "3Card");
    devices_.sources().SetString("Switched", "3Gpio");
    devices_.sources().SetString("Left", "2Card");
    model_ = std::make_unique<MainWindowModel>(
        store_.get(), &sink_,
        [this](const std::string& name) { return std::make_unique<FakeArchive>(&open_[name]); },
        &gpio_, &devices_);
    model_->Load();

    ConsoleServer::Context context;
    context.model = model_.get();
    context.fallback = &sink_;
    context.state_folder = temp_.path();
    ASSERT_NO_FATAL_FAILURE(console_.Start(context));
    ASSERT_NO_FATAL_FAILURE(console_.OpenSession());
  }
  void TearDown() override {
    console_.Stop();
    model_.reset();
    ConfigFixture::TearDown();
  }

  std::string Stored(const std::string& key, const std::string& name) {
    platform::RegValue value;
    if (!store_->GetValue(kLM, key, name, &value).ok()) return "<missing>";
    return value.type == platform::kRegDword
               ? std::to_string(static_cast<uint8_t>(value.data[0]) |
                                static_cast<uint8_t>(value.data[1]) << 8)
               : value.data.substr(0, value.data.find('\0'));
  }

  std::pair<int, json> Get(const std::string& path) {
    ConsoleAnswer answer = console_.Get(path);
    return {answer.status, std::move(answer.body)};
  }
  std::pair<int, json> Post(const std::string& path, const json& body) {
    ConsoleAnswer answer = console_.Post(path, body);
    return {answer.status, std::move(answer.body)};
  }
  // The Add dialog's values for a new continuous archive on Mic.
  json NewValues(const std::string& name) {
    json values = Get("/api/dialogs/archives/new").second["values"];
    values["name"] = name;
    values["source"] = "Mic";
    values["folder"] = temp_.Sub("talk");
    return values;
  }

  GpioBinding gpio_{FakeGpio()};
  AudioDeviceTable devices_{nullptr, nullptr};
  std::map<std::string, bool> open_;
  std::unique_ptr<MainWindowModel> model_;
  TestConsole console_;
};

// Each check of the dialogs once, with the text a page shows: refusals (422)
// and questions (200). A request that bypasses the page meets the same.
TEST_F(ArchiveDialogsTest, EveryCheckAnswersWithItsText) {
  fs::create_directories(temp_.Sub("a_News"));
  std::ofstream(temp_.Sub("plain-file")) << "x";
  fs::create_directory_symlink("/usr", temp_.Sub("out"));
  const std::string talk = temp_.Sub("talk");
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    json answers;
    int status;
    std::string key;  // "error" or "question"
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no name",
       [](json& v) { v["name"] = ""; },
       {},
       422,
       "error",
       "Please enter an archive name!"},
      {"name in use, other case",
       [](json& v) { v["name"] = "nEWS"; },
       {},
       422,
       "error",
       "This archive name has already been used! Please choose another archive name."},
      {"name with a backslash",
       [](json& v) { v["name"] = "a\\b"; },
       {},
       422,
       "error",
       "An archive name may not contain '\\' or '/' and has at most 255 characters."},
      {"event without a day",
       [](json& v) {
         v["schedule"] =
             json::array({{{"description", "x"}, {"time", 60}, {"action", 0}, {"days", 0}}});
       },
       {},
       422,
       "error",
       kNoDaySelected},
      {"unknown source",
       [](json& v) { v["source"] = "Nope"; },
       {},
       422,
       "error",
       "The audio source 'Nope' is not defined."},
      {"skimming without switches",
       [](json& v) { v["record_mode"] = 1; },
       {},
       422,
       "error",
       "(No switch inputs have been defined!) Only continuous logging is available for this "
       "source."},
      {"switch the source lacks",
       [](json& v) {
         v["source"] = "Switched";
         v["record_mode"] = 1;
         v["switches"] = 0x04;
       },
       {},
       422,
       "error",
       "Switch 3 is not available on this source."},
      {"pre-delay",
       [](json& v) { v["pre_delay"] = "soon"; },
       {},
       422,
       "error",
       "The activation pre-delay must be a number of seconds."},
      {"post-delay",
       [](json& v) { v["post_delay"] = "later"; },
       {},
       422,
       "error",
       "The activation post-delay must be a number of seconds."},
      {"stereo rate on one channel",
       [](json& v) {
         v["source"] = "Left";
         v["off_bitrate"] = 27;
       },
       {},
       422,
       "error",
       "The bitrate '128 kbps, 44100 Hz, stereo' is stereo; the source 'Left' has one channel."},
      {"disk space",
       [](json& v) { v["disk_space"] = "lots"; },
       {},
       422,
       "error",
       "Please enter the disk space to use as a number, with M or G for megabytes or gigabytes "
       "(kilobytes without)."},
      {"days",
       [](json& v) { v["days"] = "forever"; },
       {},
       422,
       "error",
       "Please enter the number of days to keep, or <all>."},
      {"segment duration",
       [](json& v) { v["segment_duration"] = "1h"; },
       {},
       422,
       "error",
       "Please enter the segment duration as hh:mm."},
      {"unknown backup",
       [](json& v) { v["backup"] = {"smb://x"}; },
       {},
       422,
       "error",
       "Unknown backup location 'smb://x'."},
      {"FTP password never tested",
       [](json& v) { v["backup"] = {"ftp://u:****@h:21/d"}; },
       {},
       422,
       "error",
       "The password of 'ftp://u:****@h:21/d' is not known here. Add the FTP server again and test "
       "it."},
      {"folder outside the roots",
       [](json& v) { v["folder"] = "/etc/logrum"; },
       {},
       422,
       "error",
       "The folder '/etc/logrum' lies outside the folders this server may use (" + temp_.path() +
           ")."},
      {"folder with ..",
       [this](json& v) { v["folder"] = temp_.path() + "/x/../../etc"; },
       {},
       422,
       "error",
       "A folder path may not contain '.' or '..' parts: '" + temp_.path() + "/x/../../etc'."},
      {"folder through a link out",
       [this](json& v) { v["folder"] = temp_.Sub("out/share"); },
       {},
       422,
       "error",
       "The folder '" + temp_.Sub("out/share") +
           "' leads through a link to '/usr/share', "
           "outside the folders this server may use (" +
           temp_.path() + ")."},
      {"a file, not a folder",
       [this](json& v) { v["folder"] = temp_.Sub("plain-file/x"); },
       {},
       422,
       "error",
       "'" + temp_.Sub("plain-file") + "' is not a folder."},
      {"missing folder",
       [](json&) {},
       {},
       200,
       "question",
       "Directory '" + talk + "' does not exist! Create it?"},
      {"folder of another archive",
       [this](json& v) { v["folder"] = temp_.Sub("a_News") + "/"; },
       {},
       422,
       "error",
       "Directory '" + temp_.Sub("a_News") +
           "' is already used by archive News. Please choose "
           "another directory."},
      {"no bitrate",
       [](json& v) { v["off_bitrate"] = 0; },
       {{"create-folder", true}},
       200,
       "question",
       "The bitrate is set to zero. No audio will record. Would you like to change this?"},
      {"smart skimming, first zero",
       [](json& v) {
         v["source"] = "Switched";
         v["record_mode"] = 2;
         v["switches"] = 1;
         v["off_bitrate"] = 0;
       },
       {{"create-folder", true}},
       200,
       "question",
       "The first bitrate is set to zero. No audio will record when the skim inputs are OFF. Would "
       "you "
       "like to change this?"},
      {"smart skimming, second zero",
       [](json& v) {
         v["source"] = "Switched";
         v["record_mode"] = 2;
         v["switches"] = 2;
         v["on_bitrate"] = 0;
       },
       {{"create-folder", true}},
       200,
       "question",
       "The second bitrate is set to zero. No audio will record when the skim inputs are ON. Would "
       "you "
       "like to change this?"},
      {"all fine: the rights question",
       [](json&) {},
       {{"create-folder", true}},
       200,
       "question",
       "Grant all users access rights to the new archive?"},
  };
  for (const Case& c : cases) {
    json values = NewValues("Talk");
    c.edit(values);
    auto [status, body] =
        Post("/api/dialogs/archives", {{"values", values}, {"answers", c.answers}});
    EXPECT_EQ(status, c.status) << c.what << ": " << body.dump();
    EXPECT_EQ(body.value(c.key, ""), c.text) << c.what << ": " << body.dump();
  }
  EXPECT_EQ(model_->FindRow("Talk"), -1);  // nothing was added on the way

  // The other dialogs' checks.
  auto [status, body] =
      Post("/api/dialogs/schedule-event",
           {{"event", {{"description", "x"}, {"time", "08:00:00"}, {"action", 0}, {"days", 0}}}});
  EXPECT_EQ(body.value("error", ""), kNoDaySelected);
  std::tie(status, body) = Post("/api/dialogs/folders", {{"path", temp_.Sub("new")}});
  EXPECT_EQ(body.value("question", ""),
            "Directory \"" + temp_.Sub("new") + "\" does not exist! Create it?");
  std::tie(status, body) = Post("/api/dialogs/folders", {{"path", temp_.Sub(std::string(300, 'n'))},
                                                         {"answers", {{"create", true}}}});
  EXPECT_EQ(body.value("error", ""), "Unable to create directory!");
  std::tie(status, body) = Post("/api/dialogs/ftp-test", {{"server", "127.0.0.1"},
                                                          {"port", testing::FreeLoopbackPort()},
                                                          {"folder", ""},
                                                          {"user", "u"},
                                                          {"password", "p"}});
  EXPECT_EQ(body.value("error", ""), "Unable to send test file to FTP server!");

  // Edit while active: read-only.
  open_["News"] = true;
  auto view = Get("/api/dialogs/archives/News").second;
  EXPECT_EQ(view["caption"], "Archive Options [READ ONLY]");
  EXPECT_EQ(view["read_only"], true);
  std::tie(status, body) = Post("/api/dialogs/archives/News",
                                {{"values", view["values"]}, {"version", view["version"]}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("error", ""),
            "Archive Options [READ ONLY]: the archive is active. Stop it to change its options.");
}

TEST_F(ArchiveDialogsTest, AddCreatesTheFolderGrantsRightsAndSavesInStoreForm) {
  json values = NewValues("Talk");
  values["source"] = "Switched";
  values["record_mode"] = 1;  // skimming: the Off settings become zeros
  values["switches"] = 0x03;
  values["level"] = 0;
  values["pre_delay"] = "1.25";
  values["on_bitrate"] = 27;
  values["live_bitrate"] = 9;
  values["disk_space"] = "1.5 G";
  values["days"] = "<all>";
  values["segment_duration"] = "25:00";
  values["segment_align"] = 1;
  values["enable_scheduler"] = true;
  values["schedule"] = {
      {{"description", "Late"}, {"time", "23:00:00"}, {"action", 1}, {"days", 0x60}},
      {{"description", "Morning"}, {"time", 8 * 3600}, {"action", 0}, {"days", 0x1F}}};
  values["backup"] = {"folder://" + temp_.MakeSub("copies")};
  // The page's question loop: each answer is sent with the next request.
  json answers = json::object();
  std::vector<std::string> asked;
  for (int round = 0; round < 5; ++round) {
    auto [status, body] = Post("/api/dialogs/archives", {{"values", values}, {"answers", answers}});
    ASSERT_EQ(status, 200) << body.dump();
    if (!body.contains("question")) break;
    asked.push_back(body["key"]);
    answers[body["key"].get<std::string>()] = true;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"create-folder", "grant"}));
  EXPECT_TRUE(fs::is_directory(temp_.Sub("talk")));
  ASSERT_GE(model_->FindRow("Talk"), 0);
  EXPECT_EQ(model_->users().Find("ann")->Rights("Talk"), 3);

  const std::string key = ArchiveKeyPath("Talk");
  EXPECT_EQ(Stored(key, "SourceName"), "Switched");
  EXPECT_EQ(Stored(key, "RecordMode"), "1");
  EXPECT_EQ(Stored(key, "SkimSource"), "qrx,0x03,0");
  EXPECT_EQ(Stored(key, "PreDelay"), "1250");
  EXPECT_EQ(Stored(key, "OnBitrateK"), "128");
  EXPECT_EQ(Stored(key, "OffBitrateK"), "0");
  EXPECT_EQ(Stored(key, "OffSampleRate"), "0");
  EXPECT_EQ(Stored(key, "LiveSampleRate"), "22050");
  EXPECT_EQ(model_->archives().Find("Talk")->Integer("DiskSpaceToUseKB"), 1500000);
  EXPECT_EQ(Stored(key, "MaxDays"), "0");
  EXPECT_EQ(Stored(key, "SegmentSizeMinutes"), "1500");
  EXPECT_EQ(Stored(key, "ArchivePath"), temp_.Sub("talk"));
  EXPECT_EQ(Stored(key, "LogPath"), temp_.Sub("talk") + "/Log");
  EXPECT_EQ(Stored(key, "RecordToDisk"), "1");
  EXPECT_EQ(Stored(key, "EnableScheduler"), "1");
  EXPECT_EQ(Stored(key, "BackupString"), "folder://" + temp_.Sub("copies"));
  EXPECT_EQ(Stored(ScheduleKeyPath("Talk"), "EventCount"), "2");
  EXPECT_EQ(Stored(ScheduleKeyPath("Talk"), "Desc001"), "Morning");  // sorted by time

  // The dialog shows it back in its text forms; 25:00 shows as 24:00 but an
  // unchanged field keeps the stored 1500.
  auto view = Get("/api/dialogs/archives/Talk").second;
  EXPECT_EQ(view["values"]["segment_duration"], "24:00");
  EXPECT_EQ(view["values"]["pre_delay"], "1.2 sec");
  EXPECT_EQ(view["values"]["days"], "<all>");
  EXPECT_EQ(view["caption"], "Archive Options");
  auto [status, body] = Post("/api/dialogs/archives/Talk",
                             {{"values", view["values"]}, {"version", view["version"]}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(Stored(key, "SegmentSizeMinutes"), "1500");
  EXPECT_EQ(Stored(key, "PreDelay"), "1250");
  EXPECT_EQ(body["version"], view["version"]);
}

TEST_F(ArchiveDialogsTest, AStaleSaveIsRefusedWithTheCurrentValues) {
  auto first = Get("/api/dialogs/archives/News").second;
  auto second = Get("/api/dialogs/archives/News").second;
  ASSERT_EQ(first["version"], second["version"]);
  json mine = first["values"];
  mine["days"] = "30";
  auto [status, body] =
      Post("/api/dialogs/archives/News", {{"values", mine}, {"version", first["version"]}});
  ASSERT_EQ(status, 200) << body.dump();

  json theirs = second["values"];
  theirs["disk_space"] = "2 G";
  std::tie(status, body) =
      Post("/api/dialogs/archives/News", {{"values", theirs}, {"version", second["version"]}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], kStaleEdit);
  EXPECT_EQ(body["current"]["days"], "30 days");
  EXPECT_EQ(body["current"]["disk_space"], "1000.000 MB");
  EXPECT_EQ(model_->archives().Find("News")->Integer("DiskSpaceToUseKB"), 1000000);
  // Saved again on the current version, it goes through.
  json again = body["current"];
  again["disk_space"] = "2 G";
  std::tie(status, body) =
      Post("/api/dialogs/archives/News", {{"values", again}, {"version", body["version"]}});
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(Stored(ArchiveKeyPath("News"), "MaxDays"), "30");
  EXPECT_EQ(model_->archives().Find("News")->Integer("DiskSpaceToUseKB"), 2000000);
  // No version at all is stale too.
  std::tie(status, body) = Post("/api/dialogs/archives/News", {{"values", again}});
  EXPECT_EQ(status, 409);
}

// Values and schedule go to the store in one transaction: a failure in the
// schedule's part leaves the archive's values as they were, in the store and
// in memory.
TEST_F(ArchiveDialogsTest, ASaveThatFailsHalfWayLeavesNothingSaved) {
  // The statements of the values' part alone, counted on the same key once
  // it holds every value (so that each write is an update, as in the edit).
  int values_writes = 0;
  ASSERT_TRUE(model_->archives().Find("News")->Save(ArchiveKeyPath("News")));
  store_->SetWriteHookForTesting([&](int count) { values_writes = count; });
  ASSERT_TRUE(model_->archives().Find("News")->Save(ArchiveKeyPath("News")));
  ASSERT_GT(values_writes, 0);
  auto view = Get("/api/dialogs/archives/News").second;
  json values = view["values"];
  values["days"] = "40";
  values["schedule"] = {{{"description", "Open"}, {"time", 3600}, {"action", 0}, {"days", 1}}};
  store_->SetWriteHookForTesting([&](int count) {
    if (count > values_writes) throw std::runtime_error("disk gone");
  });
  auto [status, body] =
      Post("/api/dialogs/archives/News", {{"values", values}, {"version", view["version"]}});
  store_->SetWriteHookForTesting(nullptr);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body.value("error", ""), ConfigMessageText(kMsgRegistryAccess));
  EXPECT_EQ(Stored(ArchiveKeyPath("News"), "MaxDays"), "356");
  EXPECT_FALSE(KeyExists(ScheduleKeyPath("News")));
  EXPECT_EQ(Get("/api/dialogs/archives/News").second["values"], view["values"]);
}

TEST_F(ArchiveDialogsTest, TheFtpTestKeepsThePasswordOnTheServer) {
  const std::string remote = temp_.MakeSub("remote/up");
  testing::FtpServer::Options options;
  options.root = temp_.Sub("remote");
  options.port = testing::FreeLoopbackPort();
  testing::FtpServer server(options);
  ASSERT_TRUE(server.Start());
  json test = {{"server", "127.0.0.1"},
               {"port", options.port},
               {"folder", "up"},
               {"user", "station"},
               {"password", "secret"}};
  auto [status, body] = Post("/api/dialogs/ftp-test", test);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["message"], "Successfully sent test file to FTP server!");
  const std::string shown = "ftp://station:****@127.0.0.1:" + std::to_string(options.port) + "/up";
  EXPECT_EQ(body["entry"], shown);
  EXPECT_TRUE(fs::exists(remote + "/ftptest.tmp"));

  auto view = Get("/api/dialogs/archives/Idle").second;
  json values = view["values"];
  values["backup"] = {shown};
  std::tie(status, body) =
      Post("/api/dialogs/archives/Idle", {{"values", values}, {"version", view["version"]}});
  ASSERT_EQ(status, 200) << body.dump();
  const std::string scrambled = archive::ScramblePassword("secret", "station");
  EXPECT_EQ(Stored(ArchiveKeyPath("Idle"), "BackupString"),
            "ftp://station:" + scrambled + "@127.0.0.1:" + std::to_string(options.port) + "/up");
  // The page sees "****" only, and saving that again keeps the password.
  auto again = console_.client().Get("/api/dialogs/archives/Idle", {{"Cookie", console_.cookie()}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.find(scrambled), std::string::npos);
  EXPECT_EQ(again->body.find("secret"), std::string::npos);
  view = json::parse(again->body);
  EXPECT_EQ(view["values"]["backup"], json::array({shown}));
  std::tie(status, body) = Post("/api/dialogs/archives/Idle",
                                {{"values", view["values"]}, {"version", view["version"]}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_NE(Stored(ArchiveKeyPath("Idle"), "BackupString").find(scrambled), std::string::npos);
}

TEST_F(ArchiveDialogsTest, TheFolderBrowserStaysInsideItsRoots) {
  temp_.MakeSub("music/old");
  fs::create_directory_symlink("/usr", temp_.Sub("out"));
  auto view = Get("/api/dialogs/folders?path=" + temp_.Sub("music")).second;
  EXPECT_EQ(view["path"], temp_.Sub("music"));
  EXPECT_EQ(view["parent"], temp_.path());
  EXPECT_EQ(view["folders"], json::array({{{"name", "old"}, {"writable", true}}}));
  // Outside, through a link, or not there: the nearest place inside.
  EXPECT_EQ(Get("/api/dialogs/folders?path=/etc").second["path"], temp_.path());
  EXPECT_EQ(Get("/api/dialogs/folders?path=" + temp_.Sub("out/share")).second["path"],
            temp_.path());
  EXPECT_EQ(Get("/api/dialogs/folders?path=" + temp_.Sub("music/new/deeper")).second["path"],
            temp_.Sub("music"));
  EXPECT_TRUE(Get("/api/dialogs/folders?path=" + temp_.path()).second["parent"].is_null());

  auto [status, body] = Post("/api/dialogs/folders",
                             {{"path", temp_.Sub("music/new")}, {"answers", {{"create", false}}}});
  EXPECT_EQ(body["stay"], true);
  EXPECT_FALSE(fs::exists(temp_.Sub("music/new")));
  std::tie(status, body) = Post(
      "/api/dialogs/folders", {{"path", temp_.Sub("music/new/")}, {"answers", {{"create", true}}}});
  EXPECT_EQ(body["path"], temp_.Sub("music/new"));
  EXPECT_TRUE(fs::is_directory(temp_.Sub("music/new")));
  // Changes need the token like every other change.
  auto refused = console_.client().Post("/api/dialogs/folders", {{"Cookie", console_.cookie()}},
                                        json{{"path", temp_.path()}}.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST(ArchiveDialogTextTest, PreviewDurationAndEventTexts) {
  EXPECT_EQ(SegmentPreview(15, false), "n/a");
  EXPECT_EQ(SegmentPreview(0, true), "n/a");
  const std::string twenty = SegmentPreview(20, true);
  EXPECT_EQ(twenty.substr(0, 22), "0:00, 0:20, 0:40, 1:00");
  EXPECT_EQ(twenty.substr(twenty.size() - 16), "23:40. 0:00, ...");
  EXPECT_NE(SegmentPreview(90, true).find("0:00, 1:30, 3:00"), std::string::npos);
  EXPECT_EQ(ParseSegmentDuration("25:00"), 1500);
  EXPECT_EQ(ParseSegmentDuration(" 90"), 90);
  EXPECT_EQ(ParseSegmentDuration("1:"), std::nullopt);
  EXPECT_EQ(FormatSegmentDuration(1500), "24:00");
  EXPECT_EQ(FormatSegmentDuration(15), "0:15");
  EXPECT_EQ(EventTimeText(0), "12:00:00 AM");
  EXPECT_EQ(EventTimeText(13 * 3600 + 5), "01:00:05 PM");
  EXPECT_EQ(EventDaysText(0x41), "Mo Su ");
  EXPECT_EQ(BitrateText(7), "32 kbps, 11025 Hz, stereo");
  EXPECT_EQ(BitrateText(0), "<off>");
  EXPECT_EQ(FindBitrate(32, 22050, 1), 9);
  EXPECT_EQ(FindBitrate(33, 22050, 1), -1);
}

}  // namespace
}  // namespace logrum::server

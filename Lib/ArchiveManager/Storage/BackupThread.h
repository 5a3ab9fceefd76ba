// BackupThread: copies every finished segment of an archive to the
// archive's backup destinations, one file at a time, in the order the
// segments finished, so that recording never waits for a copy.
//
// Destinations come from the archive's BackupString, separated by "|":
//   "folder://<folder>"                     a local or mounted folder; the
//                                           copy keeps the day folder
//   "ftp://user:pass@host:port/folder"      an FTP server; the copy lands in
//   "ftps://user:pass@host:port/folder"     the folder without the day folder;
//                                           ftps requires explicit TLS with the
//                                           server's certificate checked
// The password is the scrambled text the configuration writes (its key is
// the user name). One backslash ending a destination is dropped; an empty
// last destination is dropped, empty ones between "|" stay (and fail).
//
// A file copied to every destination has its archive attribute cleared
// (Lib/Platform/ArchiveAttribute.h); otherwise it keeps it.
//
// Failed copies are not given up: a segment that a destination refused
// waits, in order, and is retried while the archive is open, 30 s after the
// failure and then at doubling intervals up to 15 min. While a destination
// has segments waiting, new segments queue behind them for that destination
// instead of being tried, so a dead server costs a new segment at most one
// attempt, and everything arrives in order once it answers again. The first
// failure of a destination and its recovery each post one level 2 message.
//
// Folder copies are written under a temporary name beside the target,
// synced, and renamed, so a pulled or full backup disk never holds half a
// segment under a segment's name.
//
// Thread safety: EnqueueBackup, GetWaitingCount and Wake from any thread;
// Start and Stop from the owner's thread. The copying runs on the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Lib/ArchiveManager/Storage/StorageAdapters.h"
#include "Lib/ArchiveManager/Time/ZoneTime.h"
#include "Lib/FtpUpload/include/FtpXfer.h"
#include "Lib/Kit/AppThread.h"
#include "Lib/Kit/EventLogMT.h"
#include "Lib/Kit/Mutex.h"
#include "Lib/Platform/Status.h"

namespace logrum::archive {

class AudioDatabaseSql;

// Sends one file to an FTP server (the binding of ftpxfer.so); fails with the
// reason when the file was not stored.
class FtpSender {
 public:
  virtual platform::Status SendFile(const ftp::FtpSendRequest& request) = 0;

 protected:
  ~FtpSender() = default;
};

// The destinations of a BackupString, by the rules above.
std::vector<std::string> SplitBackupString(std::string_view text);

struct FtpDestination {
  bool tls = false;  // "ftps://"
  std::string user;
  std::string scrambled_password;
  std::string host;
  int32_t port = 21;   // 0 or no digits give 21
  std::string folder;  // may be empty: the login folder
};
// Parses "ftp://" or "ftps://" destinations; false when a separator is missing
// or the port is above 65535.
bool ParseFtpDestination(std::string_view destination, FtpDestination* out);

// The password of the configuration's scrambled text (two hexadecimal digits
// per byte) with the user name as key; odd or empty text gives "".
std::string UnscramblePassword(std::string_view text, std::string_view key);
// The configuration's scrambling (what the server program writes).
std::string ScramblePassword(std::string_view password, std::string_view key);

// A destination as the log may show it: an FTP password becomes "****".
std::string DisplayDestination(std::string_view destination);

struct BackupTiming {
  int64_t first_retry_us = 30LL * 1000000;
  int64_t max_retry_us = 15LL * 60 * 1000000;
  uint32_t connect_timeout_ms = 20000;  // FTP connect
  uint32_t stall_timeout_ms = 60000;    // FTP: no progress this long ends the transfer
  std::string ca_file;                  // FTPS: extra authorities (tests); empty: the system's
};

class BackupThread : public kit::AppThread, public BackupQueue {
 public:
  // ext gets a leading "." when it has none. database is not used for
  // copying; poster and ftp may be null (without ftp every FTP copy fails).
  // Retry times follow the process clock (platform::DefaultClock).
  BackupThread(std::string folder, std::string ext, std::string_view backup_string,
               AudioDatabaseSql* database, kit::EventPoster* poster, FtpSender* ftp,
               BackupTiming timing = {});
  ~BackupThread() override;  // Stop

  // Queues a finished segment; dropped while the thread is stopped.
  void EnqueueBackup(const CZoneTime& start) override;
  void Start();
  // Ends the thread; queued and waiting segments are not copied (they keep
  // their archive attribute for the next scan).
  void Stop();

  // Segments not yet copied everywhere that the thread still works on:
  // queued plus waiting for a retry.
  uint32_t GetWaitingCount() const { return waiting_count_.load(std::memory_order_acquire); }
  const std::vector<std::string>& destinations() const { return destinations_; }
  // Makes the thread look at its retry times again at once (after the clock
  // was moved).
  void Wake();
  // Segments handled so far (each new segment and each retry attempt counts
  // one); waits (real time) until at least `count`. For tests and status.
  bool WaitHandled(uint64_t count, int timeout_ms);
  uint64_t handled() const { return handled_.load(std::memory_order_acquire); }

 protected:
  void Body() override;

 private:
  enum class Kind { kFolder, kFtp, kBad };
  struct Destination {
    std::string text;
    Kind kind = Kind::kBad;
    std::string folder;  // kFolder
    FtpDestination ftp;  // kFtp
    std::string password;
    bool failing = false;
    int64_t delay_us = 0;
    int64_t next_try_us = 0;
  };
  struct Waiting {
    CZoneTime time;
    std::vector<bool> pending;  // per destination
    bool kept = false;          // a destination failed for good: the attribute stays
  };

  void BackUpNew(const CZoneTime& time);
  // One retry attempt when one is due; false when none was due.
  bool RetryOne();
  int64_t NextRetryUs() const;
  bool IsQueuedFor(size_t index) const;
  bool CopyTo(size_t index, const std::string& path, const std::string& relative);
  bool CopyToFolder(const Destination& d, const std::string& path, const std::string& relative);
  bool CopyToFtp(const Destination& d, const std::string& path, const std::string& relative);
  void Succeeded(size_t index);
  void Failed(size_t index);
  bool Locate(const CZoneTime& time, std::string* path, std::string* relative);
  void Finished(const std::string& path, bool all_copied);
  void UpdateCount();
  void MarkHandled();
  void Post(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const std::string folder_;
  const std::string ext_;
  kit::EventPoster* const poster_;
  FtpSender* const ftp_;
  const BackupTiming timing_;
  std::vector<std::string> destinations_;
  std::vector<Destination> parsed_;  // thread only after Start

  mutable kit::Mutex mu_;
  std::condition_variable cv_;
  std::deque<CZoneTime> queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = true;
  bool wake_ GUARDED_BY(mu_) = false;

  std::deque<Waiting> waiting_;  // thread only
  int32_t abort_ = 0;  // set (atomically) by Stop: an FTP transfer in progress ends
  std::atomic<size_t> waiting_size_{0};  // waiting_.size(), published by the thread
  std::atomic<uint32_t> waiting_count_{0};
  std::atomic<uint64_t> handled_{0};
  std::mutex handled_mu_;
  std::condition_variable handled_cv_;
};

}  // namespace logrum::archive

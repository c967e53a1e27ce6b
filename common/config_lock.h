// The advisory lock that serialises read-modify-write cycles of config.json
// between its writers: the desktop app's saves and the bridge's address
// write-back. Both re-read the file under the lock and change only their own
// members, so that neither undoes the other's newer write.
//
// The lock is flock(2) on a separate file beside config.json (the file itself
// is replaced by rename on every write, so its inode cannot carry a lock).
// flock locks belong to an open file description: two holders in one process
// exclude each other as two processes do. Not copyable; the lock is released
// when the object is destroyed.
#pragma once

#include <string>

namespace quillor {

class ConfigFileLock {
 public:
  /// Blocks until the lock on `lockPath` is held. When the lock file cannot
  /// be opened or locked, held() is false and the caller goes on unlocked
  /// (a save is better than none); error() says why.
  explicit ConfigFileLock(const std::string& lockPath);
  ConfigFileLock(const ConfigFileLock&) = delete;
  ConfigFileLock& operator=(const ConfigFileLock&) = delete;
  ~ConfigFileLock();

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace quillor

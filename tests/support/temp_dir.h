// TempDir: a fresh folder for one test, removed with everything in it when
// the test ends.
#pragma once

#include <string>
#include <vector>

namespace quillor::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
/// The fields of `s` separated by NUL bytes (as a fake tool records its
/// arguments and environment); a trailing NUL ends the last field.
std::vector<std::string> splitNul(const std::string& s);
/// The lines of `s`; a trailing newline ends the last line.
std::vector<std::string> splitLines(const std::string& s);
/// Writes a whole file (creating or truncating it) with `mode`.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
/// Writes an executable /bin/sh script running `body` at `path` (a fake
/// program for a test); returns the path.
std::string writeScript(const std::string& path, const std::string& body);
/// writeScript at dir.file(name).
std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body);

}  // namespace quillor::testing

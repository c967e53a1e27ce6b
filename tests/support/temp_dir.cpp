/*
 * Gives each test its own folder, created by mkdtemp under the system temp directory and removed
 * recursively when the TempDir is destroyed. Also provides file helpers: whole-file reads,
 * splitting on NUL or newline, writing with an exact mode, and writing executable /bin/sh scripts.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillor::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillor-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder, so the
  // string must be writable and its edited contents become the path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a\0b\0" gives {"a","b"}, "a\0\0b" gives {"a","","b"}, and an empty string gives no fields.
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> splitNul(const std::string& s) { return splitOn(s, '\0'); }

std::vector<std::string> splitLines(const std::string& s) { return splitOn(s, '\n'); }

void writeFile(const std::string& path, const std::string& content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

std::string writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
  return writeScript(dir.file(name), body);
}

}  // namespace quillor::testing

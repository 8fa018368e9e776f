// Collects what the process writes to standard error while it lives (for log-line checks).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velqa::test {

// Points descriptor 2 at a temporary file while the object lives, so that text() and count() can
// reread it at any moment, then restores the saved descriptor and deletes the file.
class StderrCapture {
 public:
  StderrCapture() {
    // Sends text buffered earlier to the old target.
    std::fflush(stderr);
    char path[] = "/tmp/velqa-stderr-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    // Advancing by one counts overlapping hits: "aa" occurs twice in "aaa".
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace velqa::test

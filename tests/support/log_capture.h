#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "utils/log.h"

namespace vmtools::testing {

// Sends the plain log to a temporary file for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/kivo-log-XXXXXX";
    fd = ::mkostemp(name, O_CLOEXEC);
    ::unlink(name);
    utils::SetLogDescriptor(fd);
  }
  ~LogCapture() {
    utils::SetLogDescriptor(STDERR_FILENO);
    ::close(fd);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
  }

  // The log with each entry's "YYYY/MM/DD HH:MM:SS " stamp removed.
  std::string Unstamped() const {
    std::string text = Text();
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string line = text.substr(pos, end - pos);
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
          line[19] == ' ') {
        line.erase(0, 20);
      }
      out += line;
      pos = end;
    }
    return out;
  }

 private:
  int fd = -1;
};

// Sets an environment variable for the life of the object, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* envName, const char* value) : name(envName) {
    if (const char* old = ::getenv(envName)) {  // NOLINT(concurrency-mt-unsafe)
      previous = old;
      hadPrevious = true;
    }
    if (value == nullptr) {
      ::unsetenv(envName);
    } else {
      ::setenv(envName, value, 1);
    }
  }
  ~ScopedEnv() {
    if (hadPrevious) {
      ::setenv(name.c_str(), previous.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  std::string previous;
  bool hadPrevious = false;
};

}  // namespace vmtools::testing

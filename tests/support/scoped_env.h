#pragma once

#include <string>

namespace testkit {

// Sets an environment variable (unsets it for nullptr) for the life of the object, restoring
// what was there afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* envName, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  std::string previous;
  bool hadPrevious = false;
};

}  // namespace testkit

#include "support/scoped_env.h"

#include <stdlib.h>

namespace testkit {

// The environment is changed only while no other thread of the test reads it.
ScopedEnv::ScopedEnv(const char* envName, const char* value) : name(envName) {
  if (const char* old = ::getenv(envName)) {  // NOLINT(concurrency-mt-unsafe)
    previous = old;
    hadPrevious = true;
  }
  if (value == nullptr) {
    ::unsetenv(envName);  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::setenv(envName, value, 1);  // NOLINT(concurrency-mt-unsafe)
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadPrevious) {
    ::setenv(name.c_str(), previous.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  }
}

}  // namespace testkit

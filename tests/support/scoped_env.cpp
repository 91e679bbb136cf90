#include "support/scoped_env.h"

#include <stdlib.h>

namespace testkit {

ScopedEnv::ScopedEnv(const char* envName, const char* value) : name(envName) {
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

ScopedEnv::~ScopedEnv() {
  if (hadPrevious) {
    ::setenv(name.c_str(), previous.c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace testkit

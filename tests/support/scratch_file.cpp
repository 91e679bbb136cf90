/*
 * Creates a temporary file and unlinks it at once, so the open descriptor alone keeps its contents
 * alive.
 */
#include "support/scratch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/files.h"
#include "support/text.h"

namespace testkit {

ScratchFile::ScratchFile() {
  // mkostemp writes the chosen name over the X's, so this must be a writable array.
  char name[] = "/tmp/kivo-test-file-XXXXXX";
  fd.Reset(::mkostemp(name, O_CLOEXEC));
  ::unlink(name);
}

std::string ScratchFile::Text() const { return ReadDescriptor(fd.Get()); }

std::vector<std::string> ScratchFile::Lines() const { return testkit::Lines(Text()); }

}  // namespace testkit

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The record on disk. The daemon writes it as root in a folder that everyone can read.
namespace vmtools::status {

// Makes `dir`, the folder the daemon writes into as root and every user reads from (the
// record's, and the daemon's lock), when missing. It must be a folder of this user's, not a link
// put in its place; it gets mode 0755.
vmcommon::Result<void> PrepareRunFolder(const std::string& dir);

// Replaces the file at `path` with `text`, so that a reader sees the old record or the new one,
// never a part: a temporary file beside it, synced, renamed over it. The folder is made when
// missing; it must be a folder of this user's, not a link put in its place, and gets mode 0755,
// the file 0644. Errors name the path and the reason.
vmcommon::Result<void> WriteRecordFile(const std::string& path, std::string_view text);

// The record file's text; nullopt when there is no file. Errors when it cannot be read or is
// not a regular file of a record's size.
[[gnu::cold]] vmcommon::Result<std::optional<std::string>> ReadRecordFile(const std::string& path);

}  // namespace vmtools::status

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Everything a descriptor's file holds, read from its start whatever the descriptor's offset.
std::string ReadDescriptor(int fd);

// Replaces a file's content, creating its folders first.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// The permission bits of a path itself (a link is not followed); 0 when it does not exist.
mode_t ModeOf(const std::filesystem::path& path);

}  // namespace testkit

// Whole files, and files only their owner may read: the device token and
// the device secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kavri {

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces the whole file at `path` with `bytes`, mode 0600 from the first
// moment: a private temporary file in the same folder is written, flushed
// and renamed over `path`, so a failure at any step leaves the earlier file
// as it was. Fails with the file system's message.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kavri

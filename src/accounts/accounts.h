// This device's accounts: stored sessions, sign-in, sign-out, device secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/chat.h"
#include "common/result.h"

namespace kavri {

// The session stored under `origin` in sessions.json, or none; every
// failure counts as none.
std::optional<Session> load_session(const std::filesystem::path& data_dir, const std::string& origin);

// This device's secret from device.key in the data folder: the file's text
// trimmed of white space when any is left, otherwise a new secret (standard
// base64 of 32 random bytes) written to the file for the owner only.
Result<std::string> device_secret(const std::filesystem::path& data_dir);

}  // namespace kavri

// The desktop around the program: the person's XDG folders (the data
// folder, the downloads folder), saved downloads, web links handed to the
// default browser and saved files shown in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/command.h"
#include "common/result.h"

namespace kavri {

// ---------------------------------------------------------------- saved files

// Percent-decoding of a header value: "%XX" becomes its byte, everything
// else stays; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The last path element of `name`, without control characters, ":" or
// leading dots, at most 180 characters; "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// folder/name when free, else "stem (n).ext" for the first free n in 1..999,
// else none.
std::optional<std::filesystem::path> unique_path(const std::filesystem::path& folder, const std::string& name);

// Saves bytes in `folder` under the cleaned, numbered form of the encoded
// `x-name` header (none: "file"); never replaces or follows anything that
// exists. Answers the saved file's path; a failed write leaves no file.
Result<std::filesystem::path> save_into(const std::filesystem::path& folder, const std::optional<std::string>& x_name,
                                        std::string_view bytes);

// ---------------------------------------------------------------- folders

// The application's folder in the user's XDG data directory, created with
// any missing parents.
Result<std::filesystem::path> make_data_folder(const std::filesystem::path& xdg_data_home);

// The person's XDG downloads folder, or none.
std::optional<std::filesystem::path> downloads_folder();

// ---------------------------------------------------------------- drawing

// Whether pages are better painted without the web engine's GL compositing:
// true when no GPU render node in `dri` (/dev/dri) can be opened, or when
// `always_software` (LIBGL_ALWAYS_SOFTWARE) is set to anything but "0".
// There the engine's GL is Mesa's software renderer, and compositing in it
// costs several cores while a call's pictures move: a 1:1 video call took
// 3.2 times the CPU of Chromium's, against 1.0 times painted without it.
bool paint_without_gpu(const std::filesystem::path& dri, const char* always_software);

// ---------------------------------------------------------------- desktop

// The desktop side of links and saved files; tests replace them.
struct Desktop {
    // Opens a web address with the desktop's default handler.
    std::function<Status(const std::string& address)> open_uri;
    // Shows a saved file in the file manager (never opens or runs it).
    std::function<void(const std::filesystem::path& file)> show_file;
};
Desktop& desktop();

// ---------------------------------------------------------------- commands

// Raw bytes and header x-name: saves into the downloads folder and shows
// the file; answers "Downloads/" and the saved name.
void save_download_command(Context& ctx, Call call, Responder respond);
// {url}: opens an http or https address with the desktop's default handler.
Result<Reply> open_external_command(Context& ctx, const Call& call);

}  // namespace kavri

// Per-user places of the desktop program on Linux: the application data
// folder ($XDG_DATA_HOME/<identifier>, $HOME/.local/share/<identifier> when
// XDG_DATA_HOME is unset or not absolute) and the temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/outcome.h"

namespace velt::platform {

// The data folder for `identifier`; it is not created here.
Res<std::filesystem::path> app_data_dir(const std::string& identifier);

// The user's temporary folder: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

}  // namespace velt::platform

#pragma once

#include <optional>
#include <string>

namespace ostral::devstack {

// The regular file at `relative` under the folder `root`, with links resolved on both sides,
// when it is still inside the folder; nullopt otherwise (missing, not a regular file, or a link
// or ".." that leads out of the folder).
std::optional<std::string> regularFileUnder(const std::string& root, const std::string& relative);

} // namespace ostral::devstack

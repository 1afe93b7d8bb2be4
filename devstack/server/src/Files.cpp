/*
 * Resolves `relative` under `root` with realpath on both sides, and returns the result only when
 * it is a regular file strictly inside the resolved root.
 */
#include "Files.h"

#include <glib.h>

#include <climits>
#include <cstdlib>

namespace ostral::devstack {

std::optional<std::string> regularFileUnder(const std::string& root, const std::string& relative) {
    char rootBuffer[PATH_MAX];
    char fileBuffer[PATH_MAX];
    if (root.empty() || realpath(root.c_str(), rootBuffer) == nullptr) {
        return std::nullopt;
    }
    const std::string resolvedRoot = rootBuffer;
    const std::string joined = resolvedRoot + "/" + relative;
    if (realpath(joined.c_str(), fileBuffer) == nullptr) {
        return std::nullopt;
    }
    const std::string file = fileBuffer;
    // The prefix must include the slash, so for root /srv/site a file in /srv/site2 is refused,
    // and so is the root itself.
    if (file.compare(0, resolvedRoot.size() + 1, resolvedRoot + "/") != 0 ||
        !g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) {
        return std::nullopt;
    }
    return file;
}

} // namespace ostral::devstack

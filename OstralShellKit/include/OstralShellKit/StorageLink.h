#pragma once

#include <string>
#include <string_view>

namespace ostral {

// The address a storage link of the backend is downloaded from. The page hands over links in the
// form the bridge accepts (https on the backend's host, no port); the shell fetches them from the
// backend it is configured with, so a link on that backend's host takes the backend's scheme and
// port, and keeps its path and query. A company's backend is https without a port, so its links
// are fetched as they stand; a local backend on http and a port of its own is reached too. A link
// on any other host, or one that does not parse, is returned unchanged.
std::string storageDownloadURL(std::string_view link, std::string_view backendURL);

} // namespace ostral

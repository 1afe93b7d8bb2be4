#pragma once

#include "Http.h"

#include <string>
#include <string_view>

namespace ostral::devstack {

// The demo portal's web site: the files of one folder, the page's connection settings and the
// official client's browser bundle. The server serves it on a listener of its own (the portal
// origin), apart from the backend's endpoints.
struct PortalSite {
    std::string root;       // the folder of the page, resolved (no links, no trailing slash)
    std::string supabaseJs; // the official client's browser bundle, served as /vendor/supabase.js
    std::string backendUrl; // "http://127.0.0.1:<port>", the backend the page talks to
    std::string anonKey;
};

// The text of /config.js: `window.OSTRAL_DEMO_CONFIG = {backendUrl, anonKey};`.
std::string portalConfigScript(const PortalSite& site);

// Answers one request for the site. `encodedPath` is the path as sent, still percent-encoded, so
// that an encoded slash or backslash can be told from a real one and refused. GET and HEAD only;
// a path of no file that names no extension gets index.html (the page routes on real paths).
// Nothing outside the folder is ever served: "." and ".." segments, hidden names and links that
// lead out of the folder are refused.
HttpResponse handlePortal(const PortalSite& site, std::string_view method,
                          std::string_view encodedPath);

} // namespace ostral::devstack

/*
 * Tests storageDownloadURL, which rewrites a storage link so it is fetched from the configured
 * backend when the link's host matches the backend's host. The link's path and query are kept.
 * Links to other hosts, and text or backend values that do not parse as URLs, come back unchanged.
 */
#include <OstralShellKit/StorageLink.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostral {
namespace {

TEST(StorageLink, LinksOnTheBackendsHostAreFetchedFromTheBackend) {
    struct Case {
        std::string name;
        std::string link;
        std::string backend;
        std::string fetched;
    };
    // The percent-escaped space and the query both appear unchanged in every expected result, so
    // the rewrite must not decode or re-encode them.
    const std::string signedPath = "/storage/v1/object/sign/documents/a%20b.pdf?token=x.y.z";
    const std::vector<Case> cases = {
        {"a company's backend: the link as it stands", "https://abc.backend.example" + signedPath,
         "https://abc.backend.example", "https://abc.backend.example" + signedPath},
        {"a local backend on http and a port of its own", "https://127.0.0.1" + signedPath,
         "http://127.0.0.1:54321", "http://127.0.0.1:54321" + signedPath},
        {"the host compared without case", "https://ABC.Backend.Example" + signedPath,
         "http://abc.backend.example:8000", "http://ABC.Backend.Example:8000" + signedPath},
        {"a backend URL with a path of its own keeps the link's path",
         "https://127.0.0.1" + signedPath, "http://127.0.0.1:54321/",
         "http://127.0.0.1:54321" + signedPath},
        {"another host is left alone", "https://elsewhere.example" + signedPath,
         "http://127.0.0.1:54321", "https://elsewhere.example" + signedPath},
        {"text that is no URL is left alone", "not a link", "http://127.0.0.1:54321", "not a link"},
        {"a backend URL that is no URL leaves the link alone", "https://127.0.0.1" + signedPath,
         "::", "https://127.0.0.1" + signedPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storageDownloadURL(c.link, c.backend), c.fetched);
    }
}

} // namespace
} // namespace ostral

#pragma once

#include <Support/GObjectPtr.h>

#include <libsoup/soup.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostral::testing {

// The two origins the page server answers on: the portal the shell trusts, and a foreign site
// that must not get the portal's rights.
enum class Site { portal, foreign };

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

// What the server answers for one path.
struct Response {
    unsigned status = SOUP_STATUS_OK;
    std::string body;
    std::string contentType = std::string(kHtml);
    Headers headers;

    bool operator==(const Response&) const = default;
};

// An HTTP server for web view tests on two origins, http://127.0.0.1:PORT (the portal) and
// http://127.0.0.2:PORT (foreign), each on a port of its own that the system picks. It serves
// what the test registered for a path and answers 404 to every other path, and it remembers
// which paths each origin was asked for, so a test can tell whether a page was fetched.
//
// It answers GET and HEAD (405 to other methods), looks pages up by path without the query,
// and marks every response "Cache-Control: no-store" so that a web view asks again each time.
// It runs on the thread-default main context that is current when it is built and answers only
// while that context is iterated; a WebKit test iterates the global default context anyway.
class PageServer {
public:
    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // "http://127.0.0.1:PORT" and "http://127.0.0.2:PORT", without a trailing slash; empty when
    // the server could not listen (the constructor has failed the test then).
    std::string portalOrigin() const { return origin(Site::portal); }
    std::string foreignOrigin() const { return origin(Site::foreign); }
    std::string origin(Site site) const;
    // The origin followed by `path`, which starts with "/".
    std::string url(Site site, std::string_view path) const;

    // Registers what `path` answers on `site`, replacing what it answered before.
    void page(Site site, std::string path, std::string body,
              std::string contentType = std::string(kHtml), Headers headers = {});
    // Makes `path` answer `status` (302 unless told) with a Location header of `location`.
    void redirect(Site site, std::string path, std::string location,
                  unsigned status = SOUP_STATUS_FOUND);
    void respond(Site site, std::string path, Response response);

    // The targets `site` was asked for so far, oldest first: the path, and "?query" after it
    // when the request had one. Unknown paths and refused methods are listed too.
    std::vector<std::string> requests(Site site) const;
    // Whether `site` was asked for `path` (with any query or none).
    bool requested(Site site, std::string_view path) const;

private:
    struct Origin {
        support::GObjectPtr<SoupServer> server;
        std::string origin;
        std::map<std::string, Response, std::less<>> responses;
        std::vector<std::string> requests;
    };

    static void handle(SoupServer* server, SoupServerMessage* message, const char* path,
                       GHashTable* query, gpointer data);
    static void listen(Origin& origin, const char* address);

    Origin& at(Site site) { return *origins_[static_cast<std::size_t>(site)]; }
    const Origin& at(Site site) const { return *origins_[static_cast<std::size_t>(site)]; }

    std::array<std::unique_ptr<Origin>, 2> origins_;
};

} // namespace ostral::testing

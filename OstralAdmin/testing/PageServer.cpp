/*
 * Answers HTTP on two loopback origins, each with its own SoupServer. The constructor makes both
 * Origin records and has each one listen on its own address at a port the system picks. A single
 * static handler receives the Origin as user data: it logs the request target and answers from
 * that origin's response map. page, redirect and respond write into the map, and requests and
 * requested read the log. The destructor detaches the handler before the servers are released.
 */
#include "PageServer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostral::testing {

PageServer::PageServer() {
    origins_[static_cast<std::size_t>(Site::portal)] = std::make_unique<Origin>();
    origins_[static_cast<std::size_t>(Site::foreign)] = std::make_unique<Origin>();
    // Two loopback addresses make two origins that differ in host as well as in port, the way a
    // portal and another site do; Linux answers on all of 127.0.0.0/8 without setup.
    listen(at(Site::portal), "127.0.0.1");
    listen(at(Site::foreign), "127.0.0.2");
}

PageServer::~PageServer() {
    for (auto& origin : origins_) {
        // Without the handler, a request that is still being read cannot reach this object.
        soup_server_remove_handler(origin->server.get(), nullptr);
        soup_server_disconnect(origin->server.get());
    }
}

void PageServer::listen(Origin& origin, const char* address) {
    origin.server =
        support::adoptGObject(static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, nullptr)));
    soup_server_add_handler(origin.server.get(), nullptr, &PageServer::handle, &origin, nullptr);
    // Port 0 lets the system choose a free port, which is read back from the server's URIs below.
    auto socketAddress = support::adoptGObject(g_inet_socket_address_new_from_string(address, 0));
    support::GErrorPtr error;
    if (!soup_server_listen(origin.server.get(), socketAddress.get(),
                            static_cast<SoupServerListenOptions>(0), error.out())) {
        // The origin then stays an empty string, so origin() and url() give empty or path-only
        // results.
        ADD_FAILURE() << "the page server cannot listen on " << address << ": "
                      << support::errorMessage(error);
        return;
    }
    GSList* uris = soup_server_get_uris(origin.server.get());
    if (uris) {
        // The first URI's port is used; the server listens on a single address.
        const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
        origin.origin = std::string("http://") + address + ":" + std::to_string(port);
    }
    // The list holds a reference on each GUri, so each is unreffed as the list is freed.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

void PageServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                        gpointer data) {
    auto& origin = *static_cast<Origin*>(data);
    const char* query = g_uri_get_query(soup_server_message_get_uri(message));
    // Logged before the method check and the lookup, so refused methods and unknown paths also
    // appear; "/a" with query "x=1" is logged as "/a?x=1".
    origin.requests.push_back(query ? std::string(path) + "?" + query : std::string(path));

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    // Set before any branch, so 405 and 404 answers carry it too.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");

    const std::string_view method = soup_server_message_get_method(message);
    if (method != "GET" && method != "HEAD") {
        soup_message_headers_replace(headers, "Allow", "GET, HEAD");
        soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return;
    }

    // The lookup uses the path without its query; the std::less<> comparator lets a string_view
    // key be looked up without building a string.
    const auto found = origin.responses.find(std::string_view(path));
    if (found == origin.responses.end()) {
        const std::string body = std::string("No page at ") + path + "\n";
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                         body.data(), body.size());
        return;
    }
    const Response& response = found->second;
    soup_server_message_set_status(message, response.status, nullptr);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    soup_server_message_set_response(message, response.contentType.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
}

std::string PageServer::origin(Site site) const {
    return at(site).origin;
}

std::string PageServer::url(Site site, std::string_view path) const {
    return at(site).origin + std::string(path);
}

void PageServer::page(Site site, std::string path, std::string body, std::string contentType,
                      Headers headers) {
    respond(site, std::move(path),
            Response{SOUP_STATUS_OK, std::move(body), std::move(contentType), std::move(headers)});
}

void PageServer::redirect(Site site, std::string path, std::string location, unsigned status) {
    // The body is empty and the only header is Location; status 302 unless the caller gives
    // another.
    respond(site, std::move(path), Response{status, {}, "text/plain", {{"Location", location}}});
}

void PageServer::respond(Site site, std::string path, Response response) {
    // insert_or_assign replaces an earlier registration for the same path.
    at(site).responses.insert_or_assign(std::move(path), std::move(response));
}

std::vector<std::string> PageServer::requests(Site site) const {
    return at(site).requests;
}

bool PageServer::requested(Site site, std::string_view path) const {
    const auto& targets = at(site).requests;
    return std::any_of(targets.begin(), targets.end(), [path](std::string_view target) {
        // find gives npos when there is no '?', and substr(0, npos) then keeps the whole target,
        // so "/a?x=1" and "/a" both match the path "/a".
        return target.substr(0, target.find('?')) == path;
    });
}

} // namespace ostral::testing

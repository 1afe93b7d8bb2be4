#pragma once

#include "Catalog.h"
#include "Db.h"
#include "Http.h"
#include "Portal.h"
#include "ServerOptions.h"
#include "Tokens.h"

#include <Base/Result.h>

#include <libsoup/soup.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ostral::devstack {

// The local backend's HTTP server on 127.0.0.1: auth (/auth/v1), REST (/rest/v1), storage
// (/storage/v1) and, when built in, realtime (/realtime/v1). It runs on the thread-default
// GLib main context; requests are answered synchronously against one database connection.
class Server {
public:
    static Result<std::unique_ptr<Server>, std::string> start(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    // The port of the demo portal's listener; 0 when the server serves no portal.
    int portalPort() const { return portalPort_; }

    // Answers one request (every endpoint but the realtime WebSocket).
    HttpResponse handle(const HttpRequest& request);

private:
    explicit Server(ServerOptions options);

    // "http://127.0.0.1:<port>/auth/v1", the issuer of access tokens.
    std::string issuer() const;
    // Serves the demo portal on its own listener, once the backend's port is known.
    Result<void, std::string> startPortal();

    ServerOptions options_;
    Tokens tokens_;
    std::unique_ptr<Db> db_;
    Catalog catalog_;
    SoupServer* soup_ = nullptr;
    int port_ = 0;
    PortalSite portal_;
    SoupServer* portalSoup_ = nullptr;
    int portalPort_ = 0;
    // Services that live as long as the server (the realtime endpoint). They are released first
    // when the server ends, while the database and the HTTP server still exist.
    std::vector<std::shared_ptr<void>> services_;
};

} // namespace ostral::devstack

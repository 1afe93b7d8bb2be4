#pragma once

#include "Catalog.h"
#include "Db.h"
#include "RealtimeCatalog.h"
#include "RealtimeChange.h"
#include "RealtimeSession.h"
#include "RowChecks.h"
#include "ServerOptions.h"

#include <Base/Result.h>

#include <libsoup/soup.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ostral::devstack {

struct RealtimeOptions {
    int confirmDelayMs = 0;    // before "Subscribed to PostgreSQL" is sent
    int idleTimeoutMs = 60000; // a socket that sends nothing for this long is closed
    int relistenDelayMs = 250; // between attempts to listen again after the feed was lost
    std::size_t rowCheckWorkers = 4;
};

// The Realtime endpoint: Phoenix channels over a WebSocket at /realtime/v1/websocket, fed by
// the database triggers' notifications on `ostral_realtime`. One dedicated connection listens
// for them; row level security is checked on a pool of worker connections, so that subscribers
// are served independently. When the listening connection is lost, every joined channel is told
// with a system error and confirmed again once the feed listens, so that clients catch up. Runs
// on the thread-default main context of its creation.
class RealtimeServer {
public:
    static Result<std::shared_ptr<RealtimeServer>, std::string>
    start(SoupServer* soup, const Catalog& catalog, std::string conninfo, std::string jwtSecret,
          RealtimeOptions options);
    ~RealtimeServer();
    RealtimeServer(const RealtimeServer&) = delete;
    RealtimeServer& operator=(const RealtimeServer&) = delete;

    std::size_t connectionCount() const { return connections_.size(); }
    // Whether the change feed is listening (false while it reconnects).
    bool listening() const { return listener_ != nullptr; }

    // Hands one notification payload to every socket, as if it came from the database.
    void dispatch(std::string_view payload);

private:
    struct Connection;
    class Timer;

    RealtimeServer(SoupServer* soup, const Catalog& catalog, std::string conninfo,
                   std::string jwtSecret, RealtimeOptions options);

    static void onHandshake(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                            gpointer self);
    static void onSocket(SoupServer*, SoupServerMessage* message, const char*,
                         SoupWebsocketConnection* socket, gpointer self);
    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer ref);
    static void onClosed(SoupWebsocketConnection*, gpointer ref);
    static gboolean onListenerReadable(gint, GIOCondition, gpointer self);

    void accept(SoupServerMessage* message, SoupWebsocketConnection* socket);
    void receive(std::uint64_t id, std::string_view text);
    void drop(std::uint64_t id);
    void armIdleTimer(Connection& connection);
    void confirmLater(std::uint64_t id, const std::string& topic, std::uint64_t serial);
    void checkRow(std::uint64_t id, std::uint64_t ticket, const RealtimeClaims& claims,
                  const RealtimeTable& table, const std::vector<std::string>& key);
    std::vector<std::shared_ptr<Connection>> connectionsFrom(std::size_t first) const;
    void refreshCatalog();

    Result<void, std::string> listen();
    void stopListening();
    void relistenLater();
    void readNotifications();

    SoupServer* soup_;
    const Catalog& catalog_;
    RealtimeCatalog tables_;
    std::string listenConninfo_;
    std::string jwtSecret_;
    RealtimeOptions options_;
    GMainContext* context_;

    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t nextConnection_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Timer>> confirmations_;
    std::uint64_t nextConfirmation_ = 1;

    std::unique_ptr<Db> listener_;
    GSource* listenerWatch_ = nullptr;
    std::unique_ptr<Timer> relisten_;
    std::size_t dispatchRound_ = 0;
    std::unique_ptr<RowCheckPool> rowChecks_;
};

// What the Realtime endpoint uses of the local backend's server.
struct RealtimeContext {
    const ServerOptions&
        options; // the database to listen on, the JWT secret, the confirmation delay
    SoupServer* soup;
    const Catalog& catalog;
};

// Mounts the Realtime endpoint on the server's HTTP server, with its confirmation delay. The
// endpoint lives as long as the returned pointer, which the server keeps.
Result<std::shared_ptr<RealtimeServer>, std::string>
registerRealtime(const RealtimeContext& context);

} // namespace ostral::devstack

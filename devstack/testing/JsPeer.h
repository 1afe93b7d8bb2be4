#pragma once

#include "DevstackEnv.h"

#include <gio/gio.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ostral::devstack {

// The official JavaScript client as a scripted peer: runs devstack/conformance/peer.mjs under Node
// against the running local backend with `steps` (a JSON array of {"op": ...} objects), and reads
// the one JSON line it prints per step or received change. Destroying it ends the process.
class JsPeer {
public:
    // With `withInput`, the peer's standard input is a pipe: a "watch" step then runs until
    // closeInput(). A peer that cannot start reports it through error() and reads as ended.
    JsPeer(const DevstackEnv& env, const nlohmann::json& steps, bool withInput = false);
    JsPeer(const JsPeer&) = delete;
    JsPeer& operator=(const JsPeer&) = delete;
    ~JsPeer();

    // The next line (blocking); nullopt when the peer has ended. A line that is not JSON comes
    // back as {"error": {"message": line}}.
    std::optional<nlohmann::json> next();
    // Ends a "watch" step; the peer then prints what is left and exits.
    void closeInput();
    // Waits for the process to exit.
    void wait();

    const std::string& error() const { return error_; }

private:
    struct Unref {
        void operator()(gpointer object) const { g_object_unref(object); }
    };
    std::unique_ptr<GSubprocess, Unref> process_;
    std::unique_ptr<GDataInputStream, Unref> out_;
    std::string error_;
};

} // namespace ostral::devstack

#include "BackendFixture.h"
#include "JsPeer.h"

namespace ostral::devstack {
namespace {

class PortalPageTest : public BackendTest {};

// The demo portal's page, as a browser would load it from the portal's origin: the settings
// script and the official client's browser bundle are JavaScript, the client is made from the
// settings with default options, and it finds the session the shell stored under its key.
TEST_F(PortalPageTest, LoadsTheOfficialClientAndFindsTheShellsSession) {
    const std::string portal = env.portalUrl();
    ASSERT_FALSE(portal.empty()) << "the local backend serves no portal";
    EXPECT_EQ(portal.rfind("http://127.0.0.1:", 0), 0u) << portal;
    EXPECT_NE(portal, env.get("OSTRAL_DEVSTACK_URL"));

    struct Case {
        const char* name;
        const char* storageKey;
        bool signedIn;
    };
    const Case cases[] = {
        {"the key the shell writes", "sb-127-auth-token", true},
        {"another key", "sb-localhost-auth-token", false},
    };
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& c : cases) {
        steps.push_back({{"op", "portalPage"},
                         {"url", portal},
                         {"email", "dispatch.lead@ostral.test"},
                         {"password", "ostral-demo"},
                         {"storageKey", c.storageKey}});
    }
    JsPeer peer(env, steps);
    ASSERT_TRUE(peer.error().empty()) << peer.error();
    for (const auto& c : cases) {
        const auto line = peer.next();
        ASSERT_TRUE(line) << c.name;
        ASSERT_TRUE(line->contains("result")) << c.name << ": " << line->dump();
        const auto& page = (*line)["result"];
        for (const char* script : {"config", "bundle"}) {
            EXPECT_EQ(page[script]["status"], 200) << c.name << " " << script;
            EXPECT_EQ(page[script]["type"], "text/javascript; charset=utf-8")
                << c.name << " " << script;
        }
        EXPECT_EQ(page["backendUrl"], env.get("OSTRAL_DEVSTACK_URL")) << c.name;
        EXPECT_EQ(page["anonKey"], env.get("OSTRAL_DEVSTACK_ANON_KEY")) << c.name;
        EXPECT_EQ(page["createClient"], "function") << c.name;
        if (c.signedIn) {
            EXPECT_EQ(page["email"], "dispatch.lead@ostral.test") << c.name;
            EXPECT_EQ(page["ringing"], true) << c.name << ": " << page.dump();
        } else {
            EXPECT_TRUE(page["email"].is_null()) << c.name << ": " << page.dump();
            EXPECT_EQ(page["ringing"]["code"], "42501") << c.name << ": " << page.dump();
        }
    }
}

} // namespace
} // namespace ostral::devstack

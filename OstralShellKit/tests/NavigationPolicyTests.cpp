#include <OstralShellKit/NavigationPolicy.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ostral {

void PrintTo(const NavigationDecision& decision, std::ostream* os) {
    *os << toString(decision.kind);
    if (!decision.url.empty()) {
        *os << "(" << decision.url << ")";
    }
}

namespace {

const BridgeOrigin kPortal("https", "portal.ostral.example", 0);
constexpr std::string_view kBackendHost = "abcd.supabase.example";

using D = NavigationDecision;

TEST(NavigationPolicy, DecidesByTheFirstMatchingRule) {
    struct Case {
        std::string name;
        std::string url;
        NavigationDecision mainFrame;
        NavigationDecision subframe;
    };
    const std::string storage =
        "https://abcd.supabase.example/storage/v1/object/public/docs/bol.pdf";
    const std::vector<Case> cases = {
        {"the blank page", "about:blank", D::allow(), D::allow()},
        {"about in capitals", "ABOUT:srcdoc", D::allow(), D::allow()},
        {"a data URL downloads from the main frame and embeds in a subframe",
         "data:application/pdf;base64,JVBERi0=",
         D::download("data:application/pdf;base64,JVBERi0="), D::allow()},
        {"a blob URL", "blob:https://portal.ostral.example/1f2e",
         D::download("blob:https://portal.ostral.example/1f2e"), D::allow()},
        {"a dialable tel URL", "tel:+12125550123", D::dial("tel:+12125550123"), D::cancel()},
        {"a tel URL for area code 9", "tel:+19995550123", D::dial("tel:+19995550123"), D::cancel()},
        {"a tel URL with area code 1", "tel:+11125550123", D::cancel(), D::cancel()},
        {"a tel URL with area code 0", "tel:+10125550123", D::cancel(), D::cancel()},
        {"a tel URL without the plus sign", "tel:12125550123", D::cancel(), D::cancel()},
        {"a tel URL one digit short", "tel:+1212555012", D::cancel(), D::cancel()},
        {"a tel URL one digit long", "tel:+121255501234", D::cancel(), D::cancel()},
        {"a tel URL with a dash", "tel:+1212-555-0123", D::cancel(), D::cancel()},
        {"a tel URL written TEL:", "TEL:+12125550123", D::cancel(), D::cancel()},
        {"a tel URL with non-ASCII digits", "tel:+1２125550123", D::cancel(), D::cancel()},
        {"mailto opens externally from any frame", "mailto:dispatch@ostral.example",
         D::openExternally("mailto:dispatch@ostral.example"),
         D::openExternally("mailto:dispatch@ostral.example")},
        {"a javascript URL", "javascript:alert(1)", D::cancel(), D::cancel()},
        {"a file URL", "file:///etc/passwd", D::cancel(), D::cancel()},
        {"an ftp URL", "ftp://files.example/x", D::cancel(), D::cancel()},
        {"no scheme", "/loads", D::cancel(), D::cancel()},
        {"empty text", "", D::cancel(), D::cancel()},
        {"a scheme-like prefix with a space", "ht tp://x", D::cancel(), D::cancel()},
        {"another portal path and query", "https://portal.ostral.example/loads?id=7#top",
         D::allow(), D::allow()},
        {"the portal host in capitals", "HTTPS://Portal.Ostral.Example/", D::allow(), D::allow()},
        {"the portal host over http", "http://portal.ostral.example/loads",
         D::openExternally("http://portal.ostral.example/loads"), D::cancel()},
        {"the portal host with an explicit port", "https://portal.ostral.example:443/loads",
         D::openExternally("https://portal.ostral.example:443/loads"), D::cancel()},
        {"a subdomain of the portal host", "https://evil.portal.ostral.example/",
         D::openExternally("https://evil.portal.ostral.example/"), D::cancel()},
        {"the portal host as a prefix of another", "https://portal.ostral.example.evil.example/",
         D::openExternally("https://portal.ostral.example.evil.example/"), D::cancel()},
        {"the portal host as a user name of another host",
         "https://portal.ostral.example@evil.example/",
         D::openExternally("https://portal.ostral.example@evil.example/"), D::cancel()},
        {"a storage file on the backend host", storage, D::openExternally(storage), D::allow()},
        {"the backend host in capitals", "https://ABCD.supabase.example/x",
         D::openExternally("https://ABCD.supabase.example/x"), D::allow()},
        {"the backend host over http is any other site", "http://abcd.supabase.example/x",
         D::openExternally("http://abcd.supabase.example/x"), D::cancel()},
        {"any other site", "https://maps.example/route",
         D::openExternally("https://maps.example/route"), D::cancel()},
        {"a web URL without a host", "https:///loads", D::openExternally("https:///loads"),
         D::cancel()},
        {"a web URL that does not parse", "https://[::1/x", D::cancel(), D::cancel()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NavigationPolicy::decide(c.url, true, kPortal, kBackendHost), c.mainFrame);
        EXPECT_EQ(NavigationPolicy::decide(c.url, false, kPortal, kBackendHost), c.subframe);
    }
}

TEST(NavigationPolicy, AnEmptyBackendHostMatchesNoUrl) {
    EXPECT_EQ(NavigationPolicy::decide("https:///x", false, kPortal, ""), D::cancel());
}

TEST(NavigationPolicy, APortalOnAnExplicitPortAllowsOnlyThatPort) {
    const BridgeOrigin local("http", "127.0.0.1", 8080);
    EXPECT_EQ(NavigationPolicy::decide("http://127.0.0.1:8080/loads", true, local, kBackendHost),
              D::allow());
    EXPECT_EQ(NavigationPolicy::decide("http://127.0.0.1:8081/loads", false, local, kBackendHost),
              D::cancel());
    EXPECT_EQ(NavigationPolicy::decide("http://127.0.0.1/loads", false, local, kBackendHost),
              D::cancel());
}

} // namespace
} // namespace ostral

// The self-updater against an HTTP server in this process: a feed and archives signed with a
// key of the test's, read, downloaded, checked and staged into a scratch install tree; every
// bad download refused with nothing left behind.

#include "ArchiveFixtures.h"

#include <OstralAdmin/Platform/Linux/SelfUpdater.h>
#include <Support/MainContext.h>
#include <Support/VirtualTime.h>

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <map>
#include <string>
#include <vector>

namespace ostral::updatetest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Serves fixed bodies by path on a free port of 127.0.0.1.
class FileServer {
public:
    // Maps request paths to response bodies. The handler looks the path up on every request, so
    // tests may change the map between requests.
    std::map<std::string, std::string> files;

    FileServer() {
        server_ = soup_server_new(nullptr, nullptr);
        // A null path registers one handler for every path. The FileServer itself is passed as
        // user data, so the handler reads files through this object.
        soup_server_add_handler(
            server_, nullptr,
            [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
               gpointer data) {
                const auto& served = static_cast<FileServer*>(data)->files;
                // The path must match a key exactly; there is no prefix matching.
                const auto found = served.find(path);
                if (found == served.end()) {
                    soup_server_message_set_status(message, 404, nullptr);
                    return;
                }
                soup_server_message_set_status(message, 200, nullptr);
                // SOUP_MEMORY_COPY copies the body, so later changes to files do not alter a
                // response that has already been set.
                soup_server_message_set_response(message, "application/octet-stream",
                                                 SOUP_MEMORY_COPY, found->second.data(),
                                                 found->second.size());
            },
            this, nullptr);
        GError* error = nullptr;
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~FileServer() {
        // Disconnecting closes the listening socket before the last reference is dropped.
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // The path must start with a slash, since it is matched against the request path as the
    // handler sees it.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    SoupServer* server_ = nullptr;
    int port_ = 0;
};

// The feed carries the signature as base64 text of the raw signature bytes.
std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string encoded(text);
    g_free(text);
    return encoded;
}

// Builds a one-item feed whose version and short version string are equal. length is what the
// updater compares the download against, independent of what the server actually serves, which
// lets tests announce a wrong size.
std::string feedOf(const std::string& version, const std::string& url, std::size_t length,
                   const std::string& signature) {
    return R"(<?xml version="1.0"?><rss version="2.0" )"
           R"(xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
           "<item><sparkle:version>" +
           version + "</sparkle:version><sparkle:shortVersionString>" + version +
           "</sparkle:shortVersionString><enclosure url=\"" + url + "\" length=\"" +
           std::to_string(length) + "\" sparkle:edSignature=\"" + base64(signature) +
           "\"/></item></channel></rss>";
}

class SelfUpdaterTest : public ::testing::Test {
protected:
    // Every test starts with 1.4.0 staged and current in a new scratch tree, and with 1.5.0's
    // archive bytes ready in archive for serving.
    void SetUp() override {
        makeArchive(scratch / "1.4.0.tar.gz",
                    {{"bin/ostral-admin", "#!/bin/sh\necho 1.4.0\n", Entry::Kind::file, "", 0755}});
        ASSERT_EQ(tree.stage(scratch / "1.4.0.tar.gz", "1.4.0"), std::nullopt);
        ASSERT_EQ(tree.promote("1.4.0"), std::nullopt);
        makeArchive(scratch / "1.5.0.tar.gz",
                    {{"bin/ostral-admin", "#!/bin/sh\necho 1.5.0\n", Entry::Kind::file, "", 0755}});
        archive = readFile(scratch / "1.5.0.tar.gz");
    }

    // Serves the feed first, then builds an updater that believes it runs 1.4.0 from the tree
    // unless program names another path. launch records the path instead of starting a process.
    std::shared_ptr<SelfUpdater> makeUpdater(const std::string& feed,
                                             const fs::path& program = {}) {
        server.files["/appcast.xml"] = feed;
        auto updater = std::make_shared<SelfUpdater>(
            SelfUpdater::Settings{
                .feedURL = server.url("/appcast.xml"),
                .publicKey = key.publicKey,
                .tree = tree,
                .program = program.empty() ? tree.executable("1.4.0") : program,
                .running = {1, 4, 0},
                .launch =
                    [this](const fs::path& started) {
                        launched.push_back(started);
                        return true;
                    },
            },
            time);
        // The subscriptions are stored in the fixture so that they last for the whole test.
        subscriptions.push_back(updater->downloaded().connect(
            [this](const std::string& version, const std::function<void()>& installNow) {
                // The downloaded signal delivers the version and a function that installs it; the
                // test calls that function later.
                ready = version;
                install = installNow;
            }));
        subscriptions.push_back(updater->aborted().connect(
            [this](const Updater::Abort& abort) { aborts.push_back(abort); }));
        return updater;
    }

    bool settled() {
        // True once the updater has either offered a version or aborted; 10s is the limit handed
        // to iterateUntil.
        return support::iterateUntil([this] { return ready.has_value() || !aborts.empty(); }, 10s);
    }

    // Members are built in this order, so scratch exists before tree is rooted in it. They are
    // destroyed in reverse, so the server stops before the scratch folder is removed.
    Scratch scratch;
    InstallTree tree{scratch / "ostral-admin"};
    KeyPair key;
    std::string archive;
    FileServer server;
    // Passed to each updater so that tests can move its clock with advance.
    support::VirtualTime time;
    std::optional<std::string> ready;
    std::function<void()> install;
    std::vector<Updater::Abort> aborts;
    std::vector<fs::path> launched;
    std::vector<support::Subscription> subscriptions;
};

TEST_F(SelfUpdaterTest, DownloadsChecksAndStagesTheNewestAndStartsItOnInstall) {
    server.files["/1.5.0.tar.gz"] = archive;
    const auto updater = makeUpdater(
        feedOf("1.5.0", server.url("/1.5.0.tar.gz"), archive.size(), key.sign(archive)));
    ASSERT_EQ(updater->start(), std::nullopt);
    updater->checkInBackground();
    ASSERT_TRUE(settled());
    // aborts.front() is evaluated only for the failure message, which is printed only when aborts
    // is not empty.
    ASSERT_TRUE(aborts.empty()) << aborts.front().message;
    EXPECT_EQ(ready, "1.5.0");
    EXPECT_TRUE(fs::exists(tree.executable("1.5.0")));
    EXPECT_EQ(tree.current(), "1.4.0") << "the new version is not current before it has started";
    EXPECT_FALSE(fs::exists(tree.root() / "downloads/1.5.0.tar.gz")) << "the download stayed";

    // Installs through the launch callback, which here only records the path.
    install();
    EXPECT_EQ(launched, std::vector<fs::path>{tree.executable("1.5.0")});

    // The new version, once running for a while, makes itself current.
    const auto started = makeUpdater("", tree.executable("1.5.0"));
    ASSERT_EQ(started->start(), std::nullopt);
    time.advance(10s);
    support::runPending();
    EXPECT_EQ(tree.current(), "1.5.0");
    EXPECT_FALSE(fs::exists(tree.versionFolder("1.4.0")));
}

TEST_F(SelfUpdaterTest, EveryBadDownloadIsRefusedAndLeavesTheInstallationAsItWas) {
    std::string changed = archive;
    // Flipping the lowest bit of the middle byte keeps the length but breaks the signature.
    changed[changed.size() / 2] ^= 0x01;
    const KeyPair other;
    struct Case {
        const char* name;
        std::string served;
        std::size_t announced;
        std::string signature;
        // The expected abort code: 4 where more bytes arrive than announced, and 5 in every other
        // case.
        long code;
        const char* reason;
    };
    const Case cases[] = {
        {"one byte changed", changed, archive.size(), key.sign(archive), 5, "does not match"},
        {"another key's signature", archive, archive.size(), other.sign(archive), 5,
         "does not match"},
        {"fewer bytes than announced", archive, archive.size() + 10, key.sign(archive), 5,
         "bytes where the feed says"},
        {"more bytes than announced", archive, archive.size() - 10, key.sign(archive), 4,
         "more than"},
        {"a download cut short", archive.substr(0, archive.size() / 2), archive.size(),
         key.sign(archive), 5, "bytes where the feed says"},
    };
    // Each case reuses the fixture, so the observers are reset and the served archive replaced
    // before a new updater is made. Every case must leave no 1.5.0 folder and an empty downloads
    // folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aborts.clear();
        ready.reset();
        server.files["/1.5.0.tar.gz"] = c.served;
        const auto updater =
            makeUpdater(feedOf("1.5.0", server.url("/1.5.0.tar.gz"), c.announced, c.signature));
        ASSERT_EQ(updater->start(), std::nullopt);
        updater->checkInBackground();
        ASSERT_TRUE(settled());
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(aborts[0].code, c.code);
        EXPECT_THAT(aborts[0].message, HasSubstr(c.reason));
        EXPECT_EQ(ready, std::nullopt);
        EXPECT_EQ(tree.current(), "1.4.0");
        EXPECT_FALSE(fs::exists(tree.versionFolder("1.5.0")));
        EXPECT_TRUE(fs::is_empty(tree.root() / "downloads")) << "a download was left behind";
    }
}

TEST_F(SelfUpdaterTest, NothingNewerNoFeedAndInstallationsOutsideTheTree) {
    // The feed announces the version already running, so the check ends with kNoUpdateCode.
    const auto current = makeUpdater(
        feedOf("1.4.0", server.url("/1.4.0.tar.gz"), archive.size(), key.sign(archive)));
    ASSERT_EQ(current->start(), std::nullopt);
    current->checkInBackground();
    ASSERT_TRUE(settled());
    EXPECT_EQ(aborts.at(0).code, Updater::kNoUpdateCode);

    aborts.clear();
    // Without the feed the server answers 404, which the updater reports as code 2 with the status
    // in its message.
    server.files.erase("/appcast.xml");
    // Built directly rather than through makeUpdater, which would serve the feed again. launch is
    // null because nothing is installed here.
    const auto missing =
        std::make_shared<SelfUpdater>(SelfUpdater::Settings{.feedURL = server.url("/appcast.xml"),
                                                            .publicKey = key.publicKey,
                                                            .tree = tree,
                                                            .program = tree.executable("1.4.0"),
                                                            .running = {1, 4, 0},
                                                            .launch = nullptr},
                                      time);
    const auto missingAborts = missing->aborted().connect(
        [this](const Updater::Abort& abort) { aborts.push_back(abort); });
    ASSERT_EQ(missing->start(), std::nullopt);
    missing->checkInBackground();
    ASSERT_TRUE(settled());
    EXPECT_EQ(aborts.at(0).code, 2);
    EXPECT_THAT(aborts.at(0).message, HasSubstr("answered 404"));

    // A program outside the tree makes start itself fail, with a message pointing to the package
    // manager.
    EXPECT_THAT(makeUpdater("", "/usr/bin/ostral-admin")->start(),
                ::testing::Optional(HasSubstr("package manager")));
}

} // namespace
} // namespace ostral::updatetest

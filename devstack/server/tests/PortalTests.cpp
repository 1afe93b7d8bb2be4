/*
 * Starts a server with a portal folder and checks what the portal's own listener hands out. It
 * serves files with their content types and a no-store header, the index page for paths without an
 * extension, and a config script holding only the backend URL and anon key. It answers only GET
 * and HEAD, and it serves nothing outside the folder however the path is spelled. The Portal
 * fixture builds a temporary tree, launches the server pointed at it, and reads the port the
 * server writes to a file. Each test then talks to that port over HTTP or with raw request text. A
 * separate test runs the server binary with a folder that does not exist and reads its error
 * output.
 */
#include "Jwt.h"
#include "ServerFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace ostral::devstack::testing {
namespace {

// Kept as a constant because SetUp writes it to disk and the cases compare served bodies against
// it byte for byte.
const std::string indexHtml = "<!doctype html><title>portal</title><p>index</p>\n";
// Written outside the site folder and passed with --portal-supabase-js; the cases expect it to be
// served at /vendor/supabase.js.
const std::string bundle = "var supabase=(function(e){return e})({createClient:function(){}});\n";

// Everything before the first CRLF, for example "HTTP/1.1 200 OK"; with no CRLF, find gives npos
// and substr returns the whole answer.
std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// Our own server with a portal folder of a few files, a bundle file beside it, and a secret
// file and links outside the folder that no request may reach.
class Portal : public ::testing::Test {
protected:
    // Files that must be served sit beside ones that must not: a dot file, a node_modules tree,
    // two symlinks pointing out of site, and files in workDir itself. Each forbidden file holds
    // the text "secret", so a leak shows up in any answer.
    void SetUp() override {
        // g_dir_make_tmp fills the XXXXXX with a unique suffix; the returned string is copied into
        // workDir and freed at once.
        char* work = g_dir_make_tmp("devstack-portal-test-XXXXXX", nullptr);
        ASSERT_NE(work, nullptr);
        workDir = work;
        g_free(work);
        site = workDir + "/site";
        g_mkdir_with_parents((site + "/assets").c_str(), 0700);
        g_mkdir_with_parents((site + "/node_modules/pkg").c_str(), 0700);
        g_mkdir_with_parents((workDir + "/private").c_str(), 0700);
        write(site + "/index.html", indexHtml);
        write(site + "/app.js", "console.log('app');\n");
        write(site + "/assets/style.css", "body{}\n");
        write(site + "/assets/data.json", "{}\n");
        write(site + "/assets/blob.bin", "bytes");
        write(site + "/.env", "secret");
        write(site + "/node_modules/pkg/index.js", "secret");
        write(workDir + "/outside.txt", "secret");
        write(workDir + "/private/inside.txt", "secret");
        write(workDir + "/bundle.js", bundle);
        // Both links point outside site, one at a file and one at a folder; if either cannot be
        // made, the escape cases would test nothing, so the test stops.
        ASSERT_EQ(symlink((workDir + "/outside.txt").c_str(), (site + "/link.txt").c_str()), 0);
        ASSERT_EQ(symlink((workDir + "/private").c_str(), (site + "/linked").c_str()), 0);
        portFile = workDir + "/portal.port";
        // Port 0 lets the server choose a free portal port, which it reports through portFile.
        test = ServerTest::create({"--portal-dir", site, "--portal-port", "0", "--portal-port-file",
                                   portFile, "--portal-supabase-js", workDir + "/bundle.js"});
        ASSERT_TRUE(test);
        std::ifstream file(portFile);
        // An empty or missing port file makes the integer extraction fail, which is reported with
        // this message.
        ASSERT_TRUE(file >> port) << "the server wrote no portal port";
        ASSERT_GT(port, 0);
        // The portal must have a listener of its own, apart from the backend's port.
        ASSERT_NE(port, test->server->port());
        url = "http://127.0.0.1:" + std::to_string(port);
    }

    // The server is released before its directory is removed. g_shell_quote keeps a path with
    // spaces or shell characters as a single argument to rm.
    void TearDown() override {
        test.reset();
        gchar* quoted = g_shell_quote(workDir.c_str());
        g_spawn_command_line_sync((std::string("rm -rf ") + quoted).c_str(), nullptr, nullptr,
                                  nullptr, nullptr);
        g_free(quoted);
    }

    // Binary mode writes the bytes unchanged, so served bodies can be compared exactly.
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Builds the request line by hand so the path reaches the server exactly as written, including
    // escapes and backslashes, instead of going through httpRequest's URL. Connection: close ends
    // the exchange when the server closes.
    std::string get(const std::string& path, const std::string& method = "GET") {
        return rawExchange(port, method + " " + path +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }

    // Owns the running server; resetting it in TearDown stops the server before its files are
    // deleted.
    std::unique_ptr<ServerTest> test;
    std::string workDir;
    std::string site;
    std::string portFile;
    int port = 0;
    std::string url;
};

// Every case checks status, content type and the no-store header, including on 404 answers.
TEST_F(Portal, ServesFilesWithTheirTypesAndThePageForOtherPaths) {
    struct Case {
        const char* path;
        int status;
        std::string type;
        std::string body; // empty: not compared
    };
    // A path with an extension must name an existing file or get a plain-text 404. "/assets" is a
    // folder but has no extension, so it gets the page rather than a listing.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", indexHtml},
        {"/index.html", 200, "text/html; charset=utf-8", indexHtml},
        {"/app.js", 200, "text/javascript; charset=utf-8", "console.log('app');\n"},
        {"/assets/style.css", 200, "text/css; charset=utf-8", "body{}\n"},
        {"/assets/data.json", 200, "application/json", "{}\n"},
        {"/assets/blob.bin", 200, "application/octet-stream", "bytes"},
        {"/vendor/supabase.js", 200, "text/javascript; charset=utf-8", bundle},
        // The page routes on real paths: any path without an extension gets the page.
        {"/loads", 200, "text/html; charset=utf-8", indexHtml},
        {"/loads/42", 200, "text/html; charset=utf-8", indexHtml},
        {"/recruiting?candidate=0b7c", 200, "text/html; charset=utf-8", indexHtml},
        {"/assets", 200, "text/html; charset=utf-8", indexHtml},
        {"/missing.png", 404, "text/plain; charset=utf-8", ""},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8", ""},
    };
    // httpRequest is used here because these paths are ordinary URLs; the escape cases below need
    // get's raw text.
    for (const auto& c : cases) {
        const auto result = httpRequest("GET", url + c.path, {});
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(result.header("content-type"), c.type) << c.path;
        EXPECT_EQ(result.header("cache-control"), "no-store") << c.path;
        // Bodies of 404 answers are left unchecked, since those cases have an empty body.
        if (!c.body.empty()) {
            EXPECT_EQ(result.body, c.body) << c.path;
        }
    }
}

// The body must be exactly the prefix, a JSON object, and ";\n". rfind at position 0 tests the
// prefix, the last two bytes are checked, and what lies between is parsed.
TEST_F(Portal, ConfigScriptNamesThisServerAndItsAnonKey) {
    const auto result = httpRequest("GET", url + "/config.js", {});
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(result.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(result.header("cache-control"), "no-store");
    const std::string prefix = "window.OSTRAL_DEMO_CONFIG = ";
    ASSERT_EQ(result.body.rfind(prefix, 0), 0u) << result.body;
    ASSERT_EQ(result.body.substr(result.body.size() - 2), ";\n");
    // With allow_exceptions false, bad JSON gives a discarded value instead of throwing, so the
    // is_object check below fails with the body shown.
    const auto config = nlohmann::json::parse(
        result.body.substr(prefix.size(), result.body.size() - prefix.size() - 2), nullptr, false);
    ASSERT_TRUE(config.is_object()) << result.body;
    EXPECT_EQ(config["backendUrl"], test->server->url());
    EXPECT_EQ(config["anonKey"], test->anonKey());
    // Checks that the key handed to the page is the one derived from the server's own JWT secret.
    EXPECT_EQ(config["anonKey"], Jwt::anonKey(test->secret()));
    EXPECT_EQ(config.size(), 2u) << "nothing but the URL and the anon key reaches the page";
}

// app.js holds "console.log('app');\n", which is 20 bytes, so HEAD must report Content-Length 20
// and send nothing after the blank line.
TEST_F(Portal, OnlyGetAndHeadAreAnswered) {
    const std::string head = get("/app.js", "HEAD");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Length: 20\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "HEAD has no body";
    // Every other method must get 405 with an Allow header naming the two accepted methods.
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        const auto result = httpRequest(method, url + "/index.html", {});
        EXPECT_EQ(result.status, 405) << method;
        EXPECT_EQ(result.header("allow"), "GET, HEAD") << method;
    }
}

// Each path is sent raw so that encoded dots, encoded slashes, backslashes, an encoded NUL and a
// bad escape arrive as written. No answer may contain a forbidden file's text, or a passwd line
// beginning "root:".
TEST_F(Portal, NothingOutsideTheFolderIsServed) {
    struct Case {
        const char* name;
        const char* path;
        bool pageAllowed; // an extensionless path may get the page, never the file
    };
    // Only the two extensionless paths may fall back to the index page; every other case must be
    // refused with a 4xx status.
    const Case cases[] = {
        {"parent", "/../outside.txt", false},
        {"parent, escaped dots", "/%2e%2e/outside.txt", false},
        {"encoded slash", "/..%2foutside.txt", false},
        {"encoded slash, escaped dots", "/%2e%2e%2foutside.txt", false},
        {"encoded backslash", "/assets%5c..%5c..%5coutside.txt", false},
        {"backslash", "/assets\\..\\..\\outside.txt", false},
        {"deep parent", "/assets/../../outside.txt", false},
        {"link to a file outside", "/link.txt", false},
        {"link to a folder outside", "/linked/inside.txt", false},
        {"hidden file", "/.env", false},
        {"dependency tree", "/node_modules/pkg/index.js", false},
        {"encoded NUL", "/app.js%00.txt", false},
        {"bad escape", "/%zz.txt", false},
        {"absolute path", "//etc/passwd", true},
        {"parent of an extensionless path", "/../private", true},
    };
    for (const auto& c : cases) {
        const std::string answer = get(c.path);
        EXPECT_EQ(answer.find("secret"), std::string::npos) << c.name << ": " << answer;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << c.name;
        const std::string status = statusLine(answer);
        // A page-allowed path may also be refused with a 4xx; either outcome passes, but a 200
        // must carry the index page.
        if (c.pageAllowed && status == "HTTP/1.1 200 OK") {
            EXPECT_NE(answer.find(indexHtml), std::string::npos) << c.name << ": " << answer;
        } else {
            EXPECT_EQ(status.rfind("HTTP/1.1 4", 0), 0u) << c.name << ": " << status;
        }
    }
    // The backend's own endpoints are not on the portal's listener.
    EXPECT_EQ(httpRequest("GET", url + "/auth/v1/health", {}).header("content-type"),
              "text/html; charset=utf-8");
    // The same path answers 200 on the backend's port, so the page seen on the portal shows the
    // routes are kept apart rather than the endpoint being down.
    EXPECT_EQ(test->call("GET", "/auth/v1/health").status, 200);
}

// Runs the server binary directly rather than through ServerTest, because the server is expected
// to exit at startup and its standard error must be read.
TEST(PortalStart, AMissingFolderStopsTheServer) {
    auto env = DevstackEnv::load();
    ASSERT_TRUE(env);
    char* work = g_dir_make_tmp("devstack-portal-start-XXXXXX", nullptr);
    ASSERT_NE(work, nullptr);
    const std::string dir = work;
    g_free(work);
    // argv holds pointers into `arguments`, so `arguments` must outlive the spawn; the array ends
    // in nullptr, as g_spawn_sync requires.
    const auto run = [&](const std::vector<std::string>& extra, int& status, std::string& log) {
        std::vector<std::string> arguments = {env->get("OSTRAL_DEVSTACK_SERVER"),
                                              "--pg",
                                              env->get("OSTRAL_DEVSTACK_PG"),
                                              "--port",
                                              "0",
                                              "--jwt-secret",
                                              env->get("OSTRAL_DEVSTACK_JWT_SECRET"),
                                              "--storage-dir",
                                              dir};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        gchar* err = nullptr;
        GError* error = nullptr;
        // Standard output goes to /dev/null and standard error is captured into err; status
        // receives the wait status.
        ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                 nullptr, nullptr, &err, &status, &error))
            << (error ? error->message : "");
        log = err != nullptr ? err : "";
        g_free(err);
    };
    int status = 0;
    std::string log;
    run({"--portal-dir", dir + "/none", "--portal-port", "0"}, status, log);
    // g_spawn_check_wait_status returns FALSE for a nonzero exit or a signal, so this passes only
    // if the server did not exit cleanly.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr) == FALSE);
    EXPECT_NE(log.find("the portal folder " + dir + "/none does not exist"), std::string::npos)
        << log;
    // rmdir removes the temporary directory only if the run left it empty.
    rmdir(dir.c_str());
}

} // namespace
} // namespace ostral::devstack::testing

/*
 * Exercises the dev server's storage endpoints: signing a stored file's path into a token link,
 * downloading with that token, refusing paths that leave the storage folder or follow a symlink,
 * and reading the public bucket without a key. The fixture starts a server and writes a PDF, a
 * file whose name is not UTF-8, and a link from inside storage to a file beside it. It also signs
 * a user token with the server's secret. Each test drives the HTTP API and compares status codes
 * and bodies against these files.
 */
#include "Jwt.h"
#include "ServerFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace ostral::devstack::testing {
namespace {

// The NUL byte has to be joined in as its own string, since a literal would end there; comparing
// download bodies against these bytes then catches any copy that stops at the first NUL.
const std::string pdfBytes = std::string("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n") +
                             std::string(1, '\0') + "trailer\n%%EOF\n";

class Storage : public ::testing::Test {
protected:
    void SetUp() override {
        test = ServerTest::create();
        ASSERT_TRUE(test);
        const std::string folder = test->server->storageDir() + "/documents/loads";
        // The bucket and its subfolder are created before any file is written; the mode limits
        // them to the owner.
        g_mkdir_with_parents(folder.c_str(), 0700);
        std::ofstream(folder + "/bill 1.pdf", std::ios::binary) << pdfBytes;
        // A name that is not UTF-8 cannot become a token's claim.
        std::ofstream(folder + "/\xff.pdf", std::ios::binary) << pdfBytes;
        // A file beside the storage folder, and a link from inside to it.
        outside = test->server->storageDir() + "/../outside.txt";
        // The target lies one level above the storage folder, so only a server that follows links
        // or `..` could ever read "secret".
        std::ofstream(outside) << "secret";
        // ASSERT_EQ aborts SetUp if the link cannot be made, so no test runs without it.
        ASSERT_EQ(symlink(outside.c_str(), (folder + "/link.pdf").c_str()), 0);
        // Signed with the server's own secret, this token stands for an authenticated user in the
        // sign requests.
        user =
            Jwt::sign({{"role", "authenticated"}, {"sub", "00000000-0000-4000-8000-000000000001"}},
                      test->secret());
    }

    HttpResult sign(const std::string& key, const std::string& body,
                    const std::optional<std::string>& bearer) {
        // The key is appended to the path as given, so callers must percent-encode it themselves,
        // as with "bill%201.pdf".
        return test->call("POST", "/storage/v1/object/sign/" + key, bearer, body);
    }

    std::unique_ptr<ServerTest> test;
    std::string outside;
    std::string user;
};

TEST_F(Storage, SignedLinksServeTheFile) {
    const auto signedUrl = sign("documents/loads/bill%201.pdf", R"({"expiresIn":60})", user);
    ASSERT_EQ(signedUrl.status, 200) << signedUrl.body;
    // The returned link holds the decoded path, with a real space, followed by the token.
    const std::string link = signedUrl.json()["signedURL"];
    const std::string prefix = "/object/sign/documents/loads/bill 1.pdf?token=";
    // rfind at position 0 is a starts-with check.
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
    const std::string token = link.substr(prefix.size());
    const auto claims = Jwt::verify(token, test->secret());
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["url"], "documents/loads/bill 1.pdf");
    // The lifetime becomes the token's span: exp minus iat equals the requested 60 seconds.
    EXPECT_EQ((*claims)["exp"].get<std::int64_t>() - (*claims)["iat"].get<std::int64_t>(), 60);

    // Browsers open the link without any key.
    const auto file = httpRequest(
        "GET",
        test->server->url() + "/storage/v1/object/sign/documents/loads/bill%201.pdf?token=" + token,
        {});
    // The download is sent with no headers at all, so the token in the query is its only
    // credential.
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("content-type"), "application/pdf");
    EXPECT_EQ(file.body, pdfBytes);
}

TEST_F(Storage, SigningNeedsAUserAnExistingFileAndALifetime) {
    // With no bearer the request is refused with 403, while a malformed bearer gets 400 instead.
    EXPECT_EQ(sign("documents/loads/bill%201.pdf", R"({"expiresIn":60})", std::nullopt).status,
              403);
    EXPECT_EQ(
        sign("documents/loads/bill%201.pdf", R"({"expiresIn":60})", test->serviceKey()).status,
        200);
    EXPECT_EQ(sign("documents/loads/bill%201.pdf", R"({"expiresIn":60})", "bad.token.here").status,
              400);
    struct Case {
        std::string key;
        std::string body;
        int status;
    };
    // A symlink answers 404 like a missing file. A lifetime that is zero, a string, or too large
    // gets 400, as do broken JSON and a key naming only the bucket. "%FF" decodes to the name
    // written in SetUp, yet is still refused.
    const Case cases[] = {
        {"documents/loads/none.pdf", R"({"expiresIn":60})", 404},
        {"documents/loads/link.pdf", R"({"expiresIn":60})", 404},
        {"documents/loads/bill%201.pdf", R"({"expiresIn":0})", 400},
        {"documents/loads/bill%201.pdf", R"({"expiresIn":"60"})", 400},
        {"documents/loads/bill%201.pdf", R"({"expiresIn":1e300})", 400},
        {"documents/loads/bill%201.pdf", "{", 400},
        {"documents", R"({"expiresIn":60})", 400},
        {"documents/loads/%FF.pdf", R"({"expiresIn":60})", 400},
    };
    for (const auto& c : cases) {
        const auto result = sign(c.key, c.body, user);
        EXPECT_EQ(result.status, c.status) << c.key << " " << c.body << ": " << result.body;
        // Every refusal, whatever its status, carries a string message in a JSON body.
        EXPECT_TRUE(result.json()["message"].is_string()) << result.body;
    }
}

TEST_F(Storage, DownloadsNeedAValidTokenForThatPath) {
    const auto now = static_cast<std::int64_t>(time(nullptr));
    const std::string path = "/storage/v1/object/sign/documents/loads/bill%201.pdf";
    // Only the url and exp claims vary between cases; all are signed with the server's secret.
    const auto tokenFor = [&](const std::string& url, std::int64_t exp) {
        return Jwt::sign({{"url", url}, {"iat", now}, {"exp", exp}}, test->secret());
    };
    struct Case {
        const char* name;
        std::string query;
        int status;
    };
    // A token signed with another key, one already expired (exp is now minus 1), or one signed for
    // another path each gets 400. So the token is bound to the exact path being requested.
    const Case cases[] = {
        {"no token", "", 400},
        {"garbage", "?token=abc", 400},
        {"other secret",
         "?token=" + Jwt::sign({{"url", "documents/loads/bill 1.pdf"}, {"exp", now + 60}}, "x"),
         400},
        {"expired", "?token=" + tokenFor("documents/loads/bill 1.pdf", now - 1), 400},
        {"other path", "?token=" + tokenFor("documents/loads/other.pdf", now + 60), 400},
        {"valid", "?token=" + tokenFor("documents/loads/bill 1.pdf", now + 60), 200},
    };
    for (const auto& c : cases) {
        const auto result = httpRequest("GET", test->server->url() + path + c.query, {});
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.body;
    }
}

TEST_F(Storage, PathsCannotLeaveTheStorageFolder) {
    const auto now = static_cast<std::int64_t>(time(nullptr));
    // Covers dot segments that climb out, an empty segment, a no-op dot segment, an absolute path
    // and backslash separators.
    for (const std::string key :
         {"documents/../outside.txt", "documents/loads/../../../outside.txt", "documents//x",
          "documents/./loads/bill 1.pdf", "/etc/passwd", "documents\\..\\x"}) {
        const std::string token = Jwt::sign({{"url", key}, {"exp", now + 60}}, test->secret());
        // The characters "/", "." and "\" are left unescaped, and the request line is written by
        // hand, so the dot segments reach the server exactly as written here.
        gchar* escaped = g_uri_escape_string(key.c_str(), "/.\\", FALSE);
        const std::string request = "GET /storage/v1/object/sign/" + std::string(escaped) +
                                    "?token=" + token +
                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        g_free(escaped);
        const std::string answer = rawExchange(test->server->port(), request);
        // The reply must not contain the outside file's contents, must not be a success, and must
        // carry some 4xx status.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << key;
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << key << ": " << answer;
        EXPECT_NE(answer.find("HTTP/1.1 4"), std::string::npos) << key << ": " << answer;
    }
    const std::string link =
        Jwt::sign({{"url", "documents/loads/link.pdf"}, {"exp", now + 60}}, test->secret());
    const auto followed = httpRequest(
        "GET",
        test->server->url() + "/storage/v1/object/sign/documents/loads/link.pdf?token=" + link, {});
    EXPECT_EQ(followed.status, 404);
}

TEST_F(Storage, ThePublicBucketIsReadWithoutAKeyAndNothingElseIs) {
    const std::string updates = test->server->storageDir() + "/updates";
    g_mkdir_with_parents(updates.c_str(), 0700);
    std::ofstream(updates + "/appcast.xml") << "<rss/>";
    const auto feed = httpRequest(
        "GET", test->server->url() + "/storage/v1/object/public/updates/appcast.xml", {});
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.body, "<rss/>");

    struct Case {
        std::string path;
        int status;
    };
    // Any bucket but "updates" is refused, even one whose name only starts with "updates". A climb
    // out of the bucket is refused too, while a missing file inside it is a plain 404.
    const Case cases[] = {
        // Another bucket is private, however it is named.
        {"/storage/v1/object/public/documents/loads/bill%201.pdf", 400},
        {"/storage/v1/object/public/updates/../documents/loads/bill%201.pdf", 400},
        {"/storage/v1/object/public/updates/missing.tar.gz", 404},
        {"/storage/v1/object/public/updatesx/appcast.xml", 400},
    };
    for (const Case& c : cases) {
        const auto answer = httpRequest("GET", test->server->url() + c.path, {});
        EXPECT_EQ(answer.status, c.status) << c.path;
        // Whatever the status, no PDF bytes may appear in the body.
        EXPECT_EQ(answer.body.find("%PDF"), std::string::npos) << c.path;
    }
    // The public route only serves reads; a POST gets 405.
    EXPECT_EQ(test->call("POST", "/storage/v1/object/public/updates/appcast.xml", std::nullopt, "x")
                  .status,
              405);
}

} // namespace
} // namespace ostral::devstack::testing

/*
 * Tests BridgeValidator, which turns a message posted by the web page into one typed bridge
 * command or a BridgeRejection. It also tests the path rule, ScanAccept and BridgeOrigin. Most
 * tests run a table of JSON bodies through the validate helper, which fixes the sender to the
 * portal's main frame, the trusted origin to kPortal and the storage host to kBackendHost, and
 * compare the whole Result. Checks run in a fixed order: frame, then origin, then body shape and
 * type, then each argument in turn, and the first failure is the one reported. A printer renders
 * results as commands so that failures read clearly.
 */
#include <OstralShellKit/BridgeValidator.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ostral {

namespace {

// Quotes a present value and prints none otherwise, so an empty string and a missing one read
// differently in failures.
std::string optionalText(const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : std::string("none");
}

// A visitor with one overload per bridge command; std::visit will not compile if the command
// variant gains a type this lacks.
struct CommandPrinter {
    std::ostream* os;

    void operator()(const BridgeCommands::SetNavigation& c) const {
        *os << "setNavigation(" << c.items.size() << " items:";
        for (const auto& item : c.items) {
            *os << " [" << item.key << ", " << item.title << ", " << item.path << ", "
                << item.symbol << ", group " << optionalText(item.group) << ", badge "
                << (item.badge ? std::to_string(*item.badge) : "none") << "]";
        }
        *os << ")";
    }
    void operator()(const BridgeCommands::SetActivePath& c) const {
        *os << "setActivePath(" << c.path << ")";
    }
    void operator()(const BridgeCommands::Dial& c) const { *os << "dial(" << c.e164 << ")"; }
    void operator()(const BridgeCommands::OpenExternal& c) const {
        *os << "openExternal(" << c.url << ")";
    }
    // Prints only the token lengths, so session tokens never appear in test output.
    void operator()(const BridgeCommands::AdoptSession& c) const {
        *os << "adoptSession(" << c.accessToken.size() << " and " << c.refreshToken.size()
            << " bytes)";
    }
    void operator()(const BridgeCommands::OpenPdf& c) const {
        *os << "openPdf(" << c.url << ", title " << optionalText(c.title) << ")";
    }
    void operator()(const BridgeCommands::Scan& c) const {
        *os << "scan(" << c.id << ", " << c.accept.rawValue() << ")";
    }
    void operator()(const BridgeCommands::OpenWindow& c) const {
        *os << "openWindow(" << c.path << ", placement " << static_cast<int>(c.placement) << ")";
    }
    void operator()(const BridgeCommands::Notify& c) const {
        *os << "notify(id " << optionalText(c.id) << ", \"" << c.title << "\", \"" << c.body
            << "\", path " << optionalText(c.path) << ")";
    }
    void operator()(const BridgeCommands::SignOut&) const { *os << "signOut"; }
    void operator()(const BridgeCommands::FocusQuo&) const { *os << "focusQuo"; }
};

} // namespace

// GoogleTest prints results through this instead of their bytes.
void PrintTo(const BridgeValidator::Result& result, std::ostream* os) {
    // A valid result prints as the command it holds, and a rejected one as the description tested
    // near the end of this file.
    if (result) {
        std::visit(CommandPrinter{os}, result.value());
    } else {
        *os << "rejected " << result.error().description();
    }
}

namespace {

using namespace BridgeCommands;
using Result = BridgeValidator::Result;

// Port 0 stands for no explicit port, as BridgeOrigin::fromUrl gives for a URL without one. A
// written 443 is a different origin.
const BridgeOrigin kPortal("https", "portal.example.com", 0);
// The host a PDF link must point at for openPdf to accept it.
constexpr std::string_view kBackendHost = "abc.backend.example";
// The fields are main frame, scheme, host and port, in that order; this one matches kPortal
// exactly.
const BridgeMessageSource kPortalFrame{true, "https", "portal.example.com", 0};

// Relies on Result converting from a command; rejected wraps the rejection in Unexpected to take
// the error side.
Result accepted(BridgeCommand command) {
    return command;
}

Result rejected(BridgeRejection rejection) {
    return Unexpected{std::move(rejection)};
}

Result invalid(std::string argument) {
    return rejected(BridgeRejection::invalidArgument(std::move(argument)));
}

// Builds a body shaped like the ones the page's API posts, with type and args side by side.
Json message(std::string type, Json args) {
    return Json{{"type", std::move(type)}, {"args", std::move(args)}};
}

// Every table case goes through the same trusted portal frame, so only the body decides the
// result.
Result validate(const Json& body) {
    return BridgeValidator::validate(body, kPortalFrame, kPortal, kBackendHost);
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

// A path of exactly `length` characters.
std::string pathOfLength(std::size_t length) {
    // length must be at least 1, since the leading slash counts as one of the characters.
    return "/" + std::string(length - 1, 'p');
}

struct Case {
    std::string name;
    Json body;
    Result expected;
};

// EXPECT_EQ compares whole results, so the command type and every field, or the rejection kind and
// its text, must match.
void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(c.body), c.expected);
    }
}

TEST(BridgeValidator, OnlyTheMainFrameOfThePortalOriginMaySpeak) {
    struct SourceCase {
        std::string name;
        BridgeMessageSource source;
        Json body;
        Result expected;
    };
    // The frame is checked first, then the origin, then the body: a malformed body from a subframe
    // or over http still reports the frame or the origin. Scheme and host match regardless of
    // ASCII case, and the port must equal kPortal's exactly. A rejection quotes the scheme, host
    // and port as the sender reported them, not folded.
    const Json signOut = message("signOut", Json::object());
    const std::vector<SourceCase> cases = {
        {"the portal's main frame", kPortalFrame, signOut, accepted(SignOut{})},
        {"a subframe on the portal origin",
         {false, "https", "portal.example.com", 0},
         signOut,
         rejected(BridgeRejection::notMainFrame())},
        {"a foreign subframe with a malformed body is first of all a subframe",
         {false, "http", "evil.example", 8080},
         Json::array(),
         rejected(BridgeRejection::notMainFrame())},
        {"the portal host over http",
         {true, "http", "portal.example.com", 0},
         signOut,
         rejected(BridgeRejection::untrustedOrigin("http://portal.example.com:0"))},
        {"the portal host in capitals",
         {true, "https", "PORTAL.Example.COM", 0},
         signOut,
         accepted(SignOut{})},
        {"the scheme in capitals",
         {true, "HTTPS", "portal.example.com", 0},
         signOut,
         accepted(SignOut{})},
        {"the portal host on port 8443",
         {true, "https", "portal.example.com", 8443},
         signOut,
         rejected(BridgeRejection::untrustedOrigin("https://portal.example.com:8443"))},
        {"the portal host on its default port written out",
         {true, "https", "portal.example.com", 443},
         signOut,
         rejected(BridgeRejection::untrustedOrigin("https://portal.example.com:443"))},
        {"another host, printed as reported",
         {true, "HTTPS", "Evil.Example", 0},
         signOut,
         rejected(BridgeRejection::untrustedOrigin("HTTPS://Evil.Example:0"))},
        {"a subdomain of the portal host",
         {true, "https", "x.portal.example.com", 0},
         signOut,
         rejected(BridgeRejection::untrustedOrigin("https://x.portal.example.com:0"))},
        {"an opaque origin",
         {true, "", "", 0},
         signOut,
         rejected(BridgeRejection::untrustedOrigin("://:0"))},
        {"the origin is checked before the body",
         {true, "http", "portal.example.com", 0},
         Json::array(),
         rejected(BridgeRejection::untrustedOrigin("http://portal.example.com:0"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BridgeValidator::validate(c.body, c.source, kPortal, kBackendHost), c.expected);
    }
}

TEST(BridgeValidator, HostLettersOfOtherScriptsDoNotFoldIntoTheTrustedHost) {
    // U+212A KELVIN SIGN lower-cases to "k" under Unicode rules.
    const BridgeOrigin origin("https", "kiosk.example.com", 0);
    const BridgeMessageSource source{true, "https", "\u212Aiosk.example.com", 0};
    // Host comparison folds ASCII letters only, so this source host is refused and quoted as it
    // was sent.
    EXPECT_EQ(BridgeValidator::validate(message("signOut", {}), source, origin, kBackendHost),
              rejected(BridgeRejection::untrustedOrigin("https://\u212Aiosk.example.com:0")));
}

TEST(BridgeValidator, ReadsTheShapeOfTheBodyAndItsType) {
    // A body must be an object with a string type; anything else is malformed. The type is matched
    // exactly, case and spaces included, and an unmatched one is quoted in unknownType. args is
    // read only when it is an object; anything else counts as no arguments. So commands without
    // arguments still pass, and those with a required one fail on it. Keys outside args are never
    // read as arguments.
    const std::vector<Case> cases = {
        {"an array", Json::array({"signOut"}), rejected(BridgeRejection::malformed())},
        {"a string", "signOut", rejected(BridgeRejection::malformed())},
        {"a number", 5, rejected(BridgeRejection::malformed())},
        {"null", nullptr, rejected(BridgeRejection::malformed())},
        {"an empty object", Json::object(), rejected(BridgeRejection::malformed())},
        {"no type", Json{{"args", Json::object()}}, rejected(BridgeRejection::malformed())},
        {"a type that is a number", Json{{"type", 1}}, rejected(BridgeRejection::malformed())},
        {"a type that is null", Json{{"type", nullptr}}, rejected(BridgeRejection::malformed())},
        {"the type in other letter case", Json{{"type", "signout"}},
         rejected(BridgeRejection::unknownType("signout"))},
        {"an empty type", Json{{"type", ""}}, rejected(BridgeRejection::unknownType(""))},
        {"a type with a trailing space", Json{{"type", "signOut "}},
         rejected(BridgeRejection::unknownType("signOut "))},
        {"no args", Json{{"type", "signOut"}}, accepted(SignOut{})},
        {"args that are a number", Json{{"type", "signOut"}, {"args", 5}}, accepted(SignOut{})},
        {"other keys of the body", Json{{"type", "focusQuo"}, {"id", 7}, {"extra", {1, 2}}},
         accepted(FocusQuo{})},
        {"a required argument with no args", Json{{"type", "setActivePath"}}, invalid("path")},
        {"args that are an array count as none",
         Json{{"type", "setActivePath"}, {"args", Json::array({"/loads"})}}, invalid("path")},
        {"args that are a string count as none",
         Json{{"type", "setActivePath"}, {"args", "/loads"}}, invalid("path")},
        {"args that are null count as none", Json{{"type", "setActivePath"}, {"args", nullptr}},
         invalid("path")},
        {"an argument outside args does not count", Json{{"type", "setActivePath"}, {"path", "/"}},
         invalid("path")},
    };
    expectCases(cases);
}

TEST(BridgeValidator, ReadsBodiesFromJsonTextLikeValues) {
    struct TextCase {
        std::string name;
        BridgeMessageSource source;
        std::string text;
        Result expected;
    };
    // validateText parses the text first and reports any JSON it cannot read as malformed,
    // including empty text and 200-deep nesting. The frame check still comes first, since a
    // subframe's broken text is refused as notMainFrame.
    const std::vector<TextCase> cases = {
        {"a message", kPortalFrame, R"({"type":"dial","args":{"e164":"+12025550123"}})",
         accepted(Dial{"+12025550123"})},
        {"text that is not JSON", kPortalFrame, R"({"type":"signOut")",
         rejected(BridgeRejection::malformed())},
        {"empty text", kPortalFrame, "", rejected(BridgeRejection::malformed())},
        {"nesting too deep to read", kPortalFrame,
         R"({"type":"signOut","args":)" + std::string(200, '[') + std::string(200, ']') + "}",
         rejected(BridgeRejection::malformed())},
        {"text that is not JSON from a subframe",
         {false, "https", "portal.example.com", 0},
         "{",
         rejected(BridgeRejection::notMainFrame())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BridgeValidator::validateText(c.text, c.source, kPortal, kBackendHost),
                  c.expected);
    }
}

TEST(BridgeValidator, ChecksTheArgumentsOfEachCommandInOrder) {
    // The signed-storage prefix every openPdf link must start with, on the backend host.
    const std::string storage = "https://abc.backend.example/storage/v1/object/sign/";
    const std::string invoice = storage + "docs/invoice.pdf?token=abc";
    const std::vector<Case> cases = {
        {"setActivePath", message("setActivePath", {{"path", "/loads?id=7"}}),
         accepted(SetActivePath{"/loads?id=7"})},
        {"setActivePath with an unsafe path", message("setActivePath", {{"path", "//evil"}}),
         invalid("path")},
        {"setActivePath with a number", message("setActivePath", {{"path", 7}}), invalid("path")},

        {"dial", message("dial", {{"e164", "+12025550123"}}), accepted(Dial{"+12025550123"})},
        {"dial with an area code starting with 1", message("dial", {{"e164", "+11025550123"}}),
         invalid("e164")},
        {"dial without the plus", message("dial", {{"e164", "12025550123"}}), invalid("e164")},
        {"dial one digit short", message("dial", {{"e164", "+1202555012"}}), invalid("e164")},
        {"dial one digit long", message("dial", {{"e164", "+120255501234"}}), invalid("e164")},
        {"dial with another country code", message("dial", {{"e164", "+442025550123"}}),
         invalid("e164")},
        {"dial with a line break after the number", message("dial", {{"e164", "+12025550123\n"}}),
         invalid("e164")},
        {"dial with digits of another script", message("dial", {{"e164", "+1202555012\u0663"}}),
         invalid("e164")},

        {"openExternal with the scheme in capitals",
         message("openExternal", {{"url", "HTTPS://example.com/a"}}),
         accepted(OpenExternal{"HTTPS://example.com/a"})},
        {"openExternal over http", message("openExternal", {{"url", "http://example.com/a"}}),
         invalid("url")},
        {"openExternal without a host", message("openExternal", {{"url", "https:///a"}}),
         invalid("url")},
        {"openExternal without an authority", message("openExternal", {{"url", "https:a"}}),
         invalid("url")},
        {"openExternal to ftp", message("openExternal", {{"url", "ftp://example.com/a"}}),
         invalid("url")},
        {"openExternal to javascript", message("openExternal", {{"url", "javascript:alert(1)"}}),
         invalid("url")},
        {"openExternal to a bare mailto", message("openExternal", {{"url", "mailto:"}}),
         accepted(OpenExternal{"mailto:"})},
        {"openExternal to a mailto with a subject",
         message("openExternal", {{"url", "mailto:ops@example.com?subject=Load%207"}}),
         accepted(OpenExternal{"mailto:ops@example.com?subject=Load%207"})},
        {"openExternal with a relative URL", message("openExternal", {{"url", "/loads"}}),
         invalid("url")},
        {"openExternal that does not parse", message("openExternal", {{"url", "https://a:b:c/"}}),
         invalid("url")},
        {"openExternal with a NUL inside",
         message("openExternal", {{"url", std::string("https://example.com/\0x", 21)}}),
         invalid("url")},
        {"openExternal of 2048 characters",
         message("openExternal", {{"url", "https://example.com/" + std::string(2028, 'a')}}),
         accepted(OpenExternal{"https://example.com/" + std::string(2028, 'a')})},
        {"openExternal of 2049 characters",
         message("openExternal", {{"url", "https://example.com/" + std::string(2029, 'a')}}),
         invalid("url")},

        {"signOut ignores its arguments", message("signOut", {{"path", 5}}), accepted(SignOut{})},
        {"focusQuo ignores its arguments", message("focusQuo", {{"x", nullptr}}),
         accepted(FocusQuo{})},

        {"adoptSession",
         message("adoptSession", {{"access_token", "a.b.c"}, {"refresh_token", "r1"}}),
         accepted(AdoptSession{"a.b.c", "r1"})},
        {"adoptSession with an empty refresh token",
         message("adoptSession", {{"access_token", "a.b.c"}, {"refresh_token", ""}}),
         invalid("session")},
        {"adoptSession without an access token", message("adoptSession", {{"refresh_token", "r"}}),
         invalid("session")},
        {"adoptSession with the longest tokens",
         message("adoptSession", {{"access_token", std::string(8192, 'a')},
                                  {"refresh_token", std::string(512, 'r')}}),
         accepted(AdoptSession{std::string(8192, 'a'), std::string(512, 'r')})},
        {"adoptSession with an access token too long",
         message("adoptSession",
                 {{"access_token", std::string(8193, 'a')}, {"refresh_token", "r"}}),
         invalid("session")},
        {"adoptSession with a refresh token too long",
         message("adoptSession", {{"access_token", "a"}, {"refresh_token", std::string(513, 'r')}}),
         invalid("session")},

        {"openPdf of a signed storage link", message("openPdf", {{"url", invoice}}),
         accepted(OpenPdf{invoice, std::nullopt})},
        {"openPdf with a title", message("openPdf", {{"url", invoice}, {"title", "Invoice 7"}}),
         accepted(OpenPdf{invoice, "Invoice 7"})},
        {"openPdf with a null title", message("openPdf", {{"url", invoice}, {"title", nullptr}}),
         accepted(OpenPdf{invoice, std::nullopt})},
        {"openPdf with an empty title", message("openPdf", {{"url", invoice}, {"title", ""}}),
         invalid("title")},
        {"openPdf with a title that is a number",
         message("openPdf", {{"url", invoice}, {"title", 7}}), invalid("title")},
        {"openPdf with a title of 121 characters",
         message("openPdf", {{"url", invoice}, {"title", std::string(121, 't')}}),
         invalid("title")},
        {"openPdf with the backend host in capitals",
         message("openPdf", {{"url", "https://ABC.Backend.Example/storage/v1/object/sign/a.pdf"}}),
         accepted(
             OpenPdf{"https://ABC.Backend.Example/storage/v1/object/sign/a.pdf", std::nullopt})},
        {"openPdf with port 443",
         message("openPdf", {{"url", "https://abc.backend.example:443/storage/v1/object/sign/a"}}),
         invalid("url")},
        {"openPdf with a user name",
         message("openPdf", {{"url", "https://me@abc.backend.example/storage/v1/object/sign/a"}}),
         invalid("url")},
        {"openPdf with an empty user name",
         message("openPdf", {{"url", "https://@abc.backend.example/storage/v1/object/sign/a"}}),
         invalid("url")},
        {"openPdf on another host",
         message("openPdf", {{"url", "https://evil.example/storage/v1/object/sign/a"}}),
         invalid("url")},
        {"openPdf on a host that only starts like the backend's",
         message("openPdf", {{"url", "https://abc.backend.example.evil/storage/v1/object/sign/a"}}),
         invalid("url")},
        {"openPdf over http",
         message("openPdf", {{"url", "http://abc.backend.example/storage/v1/object/sign/a"}}),
         invalid("url")},
        {"openPdf of a public object",
         message("openPdf", {{"url", "https://abc.backend.example/storage/v1/object/public/a"}}),
         invalid("url")},
        {"openPdf climbing out with dots", message("openPdf", {{"url", storage + "../public/a"}}),
         invalid("url")},
        {"openPdf climbing out with escaped dots",
         message("openPdf", {{"url", storage + "x/%2e%2E/%2e%2e/public/a"}}), invalid("url")},
        {"openPdf with two dots inside a name", message("openPdf", {{"url", storage + "a..pdf"}}),
         invalid("url")},
        {"openPdf with the prefix escaped", message("openPdf", {{"url", storage + "%2E/a.pdf"}}),
         accepted(OpenPdf{storage + "%2E/a.pdf", std::nullopt})},
        {"openPdf relative", message("openPdf", {{"url", "/storage/v1/object/sign/a"}}),
         invalid("url")},
        {"openPdf of 4097 characters",
         message("openPdf", {{"url", storage + std::string(4097 - storage.size(), 'a')}}),
         invalid("url")},
        {"openPdf of 4096 characters",
         message("openPdf", {{"url", storage + std::string(4096 - storage.size(), 'a')}}),
         accepted(OpenPdf{storage + std::string(4096 - storage.size(), 'a'), std::nullopt})},
        {"openPdf checks the link before the title",
         message("openPdf", {{"url", "https://evil.example/x"}, {"title", ""}}), invalid("url")},

        {"scan", message("scan", {{"id", "req-7"}, {"accept", "pdf"}}),
         accepted(Scan{"req-7", ScanAccept::pdf})},
        {"scan accepting images", message("scan", {{"id", "A1"}, {"accept", "image"}}),
         accepted(Scan{"A1", ScanAccept::image})},
        {"scan accepting any", message("scan", {{"id", std::string(64, 'z')}, {"accept", "any"}}),
         accepted(Scan{std::string(64, 'z'), ScanAccept::any})},
        {"scan with an id of 65 characters",
         message("scan", {{"id", std::string(65, 'z')}, {"accept", "pdf"}}), invalid("id")},
        {"scan with an underscore in the id", message("scan", {{"id", "req_7"}, {"accept", "pdf"}}),
         invalid("id")},
        {"scan with accept in capitals", message("scan", {{"id", "r"}, {"accept", "PDF"}}),
         invalid("accept")},
        {"scan without accept", message("scan", {{"id", "r"}}), invalid("accept")},
        {"scan checks the id before accept", message("scan", {{"id", ""}, {"accept", 1}}),
         invalid("id")},

        {"openWindow with only a path", message("openWindow", {{"path", "/loads"}}),
         invalid("tab")},
        {"openWindow with tab false", message("openWindow", {{"path", "/loads"}, {"tab", false}}),
         accepted(OpenWindow{"/loads", WindowPlacement::window})},
        {"openWindow with tab true", message("openWindow", {{"path", "/loads"}, {"tab", true}}),
         accepted(OpenWindow{"/loads", WindowPlacement::tab})},
        {"openWindow beside, whatever tab says",
         message("openWindow", {{"path", "/loads"}, {"tab", true}, {"beside", true}}),
         accepted(OpenWindow{"/loads", WindowPlacement::beside})},
        {"openWindow with beside as a string",
         message("openWindow", {{"path", "/loads"}, {"tab", false}, {"beside", "true"}}),
         accepted(OpenWindow{"/loads", WindowPlacement::window})},
        {"openWindow with tab as a string",
         message("openWindow", {{"path", "/loads"}, {"tab", "true"}}), invalid("tab")},
        {"openWindow checks the path before tab", message("openWindow", {{"path", "loads"}}),
         invalid("path")},

        {"notify with only a title", message("notify", {{"title", "Load 7"}}),
         accepted(Notify{std::nullopt, "Load 7", "", std::nullopt})},
        {"notify with everything",
         message("notify",
                 {{"id", "n-1"}, {"title", "Load 7"}, {"body", "Delivered"}, {"path", "/loads/7"}}),
         accepted(Notify{"n-1", "Load 7", "Delivered", "/loads/7"})},
        {"notify without a title", message("notify", {{"body", "Delivered"}}), invalid("title")},
        {"notify with a body of 500 characters",
         message("notify", {{"title", "t"}, {"body", std::string(500, 'b')}}),
         accepted(Notify{std::nullopt, "t", std::string(500, 'b'), std::nullopt})},
        {"notify with a body of 501 characters",
         message("notify", {{"title", "t"}, {"body", std::string(501, 'b')}}), invalid("body")},
        {"notify with a body that is not a string",
         message("notify", {{"title", "t"}, {"body", 5}}),
         accepted(Notify{std::nullopt, "t", "", std::nullopt})},
        {"notify with an id of 65 characters",
         message("notify", {{"title", "t"}, {"id", std::string(65, 'i')}}), invalid("id")},
        {"notify with empty id and path",
         message("notify", {{"title", "t"}, {"id", ""}, {"path", ""}}),
         accepted(Notify{std::nullopt, "t", "", std::nullopt})},
        {"notify with an unsafe path", message("notify", {{"title", "t"}, {"path", "loads"}}),
         invalid("path")},
        {"notify checks the title before the body",
         message("notify", {{"title", ""}, {"body", std::string(501, 'b')}}), invalid("title")},
        {"notify checks the body before the id",
         message("notify", {{"title", "t"}, {"body", std::string(501, 'b')}, {"id", "a b"}}),
         invalid("body")},
        {"notify checks the id before the path",
         message("notify", {{"title", "t"}, {"id", "a b"}, {"path", "x"}}), invalid("id")},
    };
    // scan needs an id of 1 to 64 characters, without underscores, checked before accept, which
    // must be an exact raw value. openWindow checks the path, then needs tab as a boolean; beside
    // true wins over tab, and a non-boolean beside counts as false. notify checks title, body, id
    // and path in that order. It turns a non-string body into empty text, and an empty id or path
    // into absent. adoptSession needs both tokens non-empty, access up to 8192 and refresh up to
    // 512 characters, and reports either fault as session.
    expectCases(cases);
}

// A navigation item with every required field; the tests add or remove one field at a time.
Json navItem(std::string id) {
    return Json{{"id", std::move(id)}, {"title", "Loads"}, {"path", "/loads"}, {"symbol", "truck"}};
}

Json withField(Json item, const std::string& key, Json value) {
    item[key] = std::move(value);
    return item;
}

Json withoutField(Json item, const std::string& key) {
    item.erase(key);
    return item;
}

// The ShellNavItem that navItem should become, with the id carried as key; group and badge default
// to absent.
ShellNavItem shellItem(std::string key, std::optional<std::string> group = std::nullopt,
                       std::optional<int> badge = std::nullopt) {
    return ShellNavItem{std::move(key), "Loads", "/loads", "truck", std::move(group), badge};
}

Json navigation(Json items) {
    return message("setNavigation", {{"items", std::move(items)}});
}

// Spelled out as an array: a braced list of one value would be that value under some compilers.
Json navigation(std::initializer_list<Json> items) {
    Json array = Json::array();
    for (const Json& item : items) {
        array.push_back(item);
    }
    return navigation(std::move(array));
}

TEST(BridgeValidator, ReadsNavigationItemsWholeOrNotAtAll) {
    // Forty items is the largest list accepted; one more rejects the whole message.
    Json forty = Json::array();
    std::vector<ShellNavItem> fortyItems;
    for (int index = 0; index < 40; ++index) {
        forty.push_back(navItem("item" + std::to_string(index)));
        fortyItems.push_back(shellItem("item" + std::to_string(index)));
    }
    Json fortyOne = forty;
    fortyOne.push_back(navItem("extra"));

    const Json item = navItem("loads");
    // A bad required field rejects the whole list as items: a missing id, a title outside 1 to 120
    // characters, a missing or unsafe path, or a null symbol. A non-object item does the same.
    // Optional fields fail softly and the item stays. A badge is dropped unless it is a whole
    // number from 0 to 9999 (7.0 counts; true, "3" and huge values do not). A group is dropped
    // when it is empty, over 120 characters or not a string. Duplicate keys are kept and order is
    // preserved.
    const std::vector<Case> cases = {
        {"40 items in page order", navigation(forty), accepted(SetNavigation{fortyItems})},
        {"41 items", navigation(fortyOne), invalid("items")},
        {"no items clear the sidebar", navigation(Json::array()), accepted(SetNavigation{})},
        {"items missing", message("setNavigation", Json::object()), invalid("items")},
        {"items that are an object", navigation(item), invalid("items")},
        {"an item that is not an object", navigation({item, "loads"}), invalid("items")},
        {"an item with every field",
         navigation({withField(withField(item, "group", "Dispatch"), "badge", 3)}),
         accepted(SetNavigation{{shellItem("loads", "Dispatch", 3)}})},
        {"badges at the bounds",
         navigation({withField(navItem("a"), "badge", 0), withField(navItem("b"), "badge", 9999),
                     withField(navItem("c"), "badge", 7.0)}),
         accepted(SetNavigation{
             {shellItem("a", {}, 0), shellItem("b", {}, 9999), shellItem("c", {}, 7)}})},
        {"badges out of range or not whole numbers are dropped",
         navigation({withField(navItem("a"), "badge", -1), withField(navItem("b"), "badge", 10000),
                     withField(navItem("c"), "badge", 2.5), withField(navItem("d"), "badge", "3"),
                     withField(navItem("e"), "badge", nullptr),
                     withField(navItem("f"), "badge", true),
                     withField(navItem("g"), "badge", 1e300),
                     withField(navItem("h"), "badge", 18446744073709551615ULL)}),
         accepted(SetNavigation{{shellItem("a"), shellItem("b"), shellItem("c"), shellItem("d"),
                                 shellItem("e"), shellItem("f"), shellItem("g"), shellItem("h")}})},
        {"groups that are not text values are dropped",
         navigation({withField(navItem("a"), "group", ""),
                     withField(navItem("b"), "group", std::string(121, 'g')),
                     withField(navItem("c"), "group", 5)}),
         accepted(SetNavigation{{shellItem("a"), shellItem("b"), shellItem("c")}})},
        {"duplicate keys are kept", navigation({item, item}),
         accepted(SetNavigation{{shellItem("loads"), shellItem("loads")}})},
        {"a title of 121 characters rejects the list",
         navigation({item, withField(item, "title", std::string(121, 't'))}), invalid("items")},
        {"a title of 120 characters", navigation({withField(item, "title", std::string(120, 't'))}),
         accepted(SetNavigation{{ShellNavItem{"loads", std::string(120, 't'), "/loads", "truck",
                                              std::nullopt, std::nullopt}}})},
        {"an item without an id", navigation({withoutField(item, "id")}), invalid("items")},
        {"an item with an empty title", navigation({withField(item, "title", "")}),
         invalid("items")},
        {"an item without a path", navigation({withoutField(item, "path")}), invalid("items")},
        {"an item with an unsafe path", navigation({withField(item, "path", "https://evil")}),
         invalid("items")},
        {"an item with a null symbol", navigation({withField(item, "symbol", nullptr)}),
         invalid("items")},
    };
    expectCases(cases);
}

TEST(BridgeValidator, CountsLengthsInCharactersAsPeopleSeeThem) {
    struct LengthCase {
        std::string name;
        std::string character;
    };
    // Each entry is one user-perceived character built from several code points. Repeating it 120
    // times must pass and 121 times must fail, so lengths count grapheme clusters, not bytes or
    // code points. The precomposed é is the single-code-point control.
    const std::vector<LengthCase> characters = {
        {"a letter with a combining accent", "e\u0301"},
        {"a letter with two combining marks", "a\u0323\u0302"},
        {"a thumb with a skin tone", "\U0001F44D\U0001F3FD"},
        {"a family joined by zero-width joiners",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"},
        {"a flag of two regional indicators", "\U0001F1FA\U0001F1F8"},
        {"a Hangul syllable of three jamo", "\u1100\u1161\u11A8"},
        {"a letter outside the basic plane", "\U0001D49C"},
        {"an accented letter precomposed", "\u00E9"},
    };
    for (const auto& c : characters) {
        SCOPED_TRACE(c.name);
        const auto title = [&](std::size_t count) {
            return validate(message("notify", {{"title", repeated(c.character, count)}}));
        };
        EXPECT_TRUE(title(120)) << "120 characters are a text value";
        EXPECT_EQ(title(121), invalid("title"));
        const auto body = [&](std::size_t count) {
            return validate(
                message("notify", {{"title", "t"}, {"body", repeated(c.character, count)}}));
        };
        EXPECT_TRUE(body(500));
        EXPECT_EQ(body(501), invalid("body"));
    }
}

TEST(BridgeValidator, CountsACarriageReturnAndLineFeedAsOneCharacter) {
    const auto body = [](const std::string& text) {
        return validate(message("notify", {{"title", "t"}, {"body", text}}));
    };
    // A CRLF pair counts as one character, so 500 pairs, 1000 bytes, still fit. 251 line feeds
    // followed by 250 returns never pair, so they count as 501.
    EXPECT_TRUE(body(repeated("\r\n", 500)));
    EXPECT_EQ(body(repeated("\r\n", 501)), invalid("body"));
    EXPECT_EQ(body(std::string(251, '\n') + std::string(250, '\r')), invalid("body"))
        << "line feeds before returns are one character each";
    EXPECT_TRUE(body(repeated("\r\n", 499) + "\u00E9")) << "the same among other characters";
}

TEST(BridgeValidator, CountsBytesThatAreNotUtf8WithoutFailing) {
    // Values built in the process need not be valid UTF-8, unlike parsed text.
    const Json body = message("notify", {{"title", std::string(120, '\xFF')}});
    // 120 copies of 0xFF pass, and 121 stray 0xC3 lead bytes fail just as 121 ASCII letters would,
    // so each such byte counts as one character.
    EXPECT_TRUE(validate(body));
    const Json longer = message("notify", {{"title", std::string(121, '\xC3')}});
    EXPECT_EQ(validate(longer), invalid("title"));
}

TEST(BridgeValidator, PathRule) {
    struct PathCase {
        std::string name;
        std::string path;
        bool safe;
    };
    // A safe path starts with one slash, not two, has at most 200 characters, and holds no
    // whitespace, backslash or non-ASCII byte. Other control characters, DEL and NUL are allowed,
    // as are a query and a fragment.
    const std::vector<PathCase> cases = {
        {"the root", "/", true},
        {"a path with a query", "/loads?id=7", true},
        {"a path with a query and a fragment", "/loads/7?tab=stops&x=%20#top", true},
        {"200 characters", pathOfLength(200), true},
        {"control characters other than whitespace",
         "/a\x01"
         "b\x7F",
         true},
        {"empty", "", false},
        {"no leading slash", "loads", false},
        {"a leading double slash", "//evil.example/x", false},
        {"a full URL", "https://portal.example.com/", false},
        {"201 characters", pathOfLength(201), false},
        {"a space", "/loads 7", false},
        {"a tab", "/loads\t7", false},
        {"a line feed", "/loads\n", false},
        {"a vertical tab", "/loads\v", false},
        {"a form feed", "/loads\f", false},
        {"a carriage return", "/loads\r", false},
        {"a carriage return and line feed", "/loads\r\n", false},
        {"a backslash", "/\\evil.example", false},
        {"a non-ASCII letter", "/lo\u00E4ds", false},
        {"a no-break space", "/loads\u00A07", false},
        {"a NUL", std::string("/a\0b", 4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BridgeValidator::isSafePath(c.path), c.safe);
    }
}

TEST(BridgeRejection, DescriptionsNameTheCaseAndQuoteTheText) {
    struct DescriptionCase {
        BridgeRejection rejection;
        std::string description;
    };
    // A description is the case name, followed by its text quoted in parentheses when the case
    // carries text.
    const std::vector<DescriptionCase> cases = {
        {BridgeRejection::untrustedOrigin("http://portal.example.com:0"),
         R"(untrustedOrigin("http://portal.example.com:0"))"},
        {BridgeRejection::unknownType("signout"), R"(unknownType("signout"))"},
        {BridgeRejection::invalidArgument("url"), R"(invalidArgument("url"))"},
        {BridgeRejection::unknownType(""), R"(unknownType(""))"},
        {BridgeRejection::notMainFrame(), "notMainFrame"},
        {BridgeRejection::malformed(), "malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.rejection.description(), c.description);
    }
    // Rejections are equal only when both kind and text match.
    EXPECT_NE(BridgeRejection::invalidArgument("url"), BridgeRejection::invalidArgument("title"));
    EXPECT_NE(BridgeRejection::invalidArgument("x"), BridgeRejection::unknownType("x"));
}

TEST(ScanAccept, HasRawValuesInCaseOrderAndParsesNothingElse) {
    // allCases must list pdf, image and any in this order. fromRawValue matches the raw text
    // exactly, so other case, trailing spaces and other words give nothing.
    const std::vector<std::pair<ScanAccept, std::string>> cases = {
        {ScanAccept::pdf, "pdf"}, {ScanAccept::image, "image"}, {ScanAccept::any, "any"}};
    ASSERT_EQ(ScanAccept::allCases.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [accept, raw] = cases[index];
        SCOPED_TRACE(raw);
        EXPECT_EQ(ScanAccept::allCases[index], accept);
        EXPECT_EQ(accept.rawValue(), raw);
        EXPECT_EQ(ScanAccept::fromRawValue(raw), accept);
    }
    for (const char* text : {"", "PDF", "Image", "all", "pdf "}) {
        EXPECT_EQ(ScanAccept::fromRawValue(text), std::nullopt) << text;
    }
}

TEST(BridgeOrigin, TakesSchemeHostAndExplicitPortFromAUrl) {
    struct OriginCase {
        std::string name;
        std::string url;
        std::optional<BridgeOrigin> expected;
    };
    // fromUrl lower-cases scheme and host and keeps an explicit port even when it is the default,
    // using 0 when none is written. It drops any user name and gives an empty host for schemes
    // without one. It returns nothing for a relative string, a bare word, or a URL holding a NUL.
    const std::vector<OriginCase> cases = {
        {"a portal URL", "https://portal.example.com",
         BridgeOrigin("https", "portal.example.com", 0)},
        {"a path, query and fragment", "https://portal.example.com/loads?id=7#top",
         BridgeOrigin("https", "portal.example.com", 0)},
        {"capitals", "HTTPS://Portal.Example.COM/", BridgeOrigin("https", "portal.example.com", 0)},
        {"an explicit port", "https://portal.example.com:8443/",
         BridgeOrigin("https", "portal.example.com", 8443)},
        {"the default port written out", "https://portal.example.com:443/",
         BridgeOrigin("https", "portal.example.com", 443)},
        {"a user name", "https://me@portal.example.com/",
         BridgeOrigin("https", "portal.example.com", 0)},
        {"no host", "mailto:ops@example.com", BridgeOrigin("mailto", "", 0)},
        {"an empty host", "file:///tmp/x", BridgeOrigin("file", "", 0)},
        {"a relative URL", "/loads", std::nullopt},
        {"not a URL", "portal", std::nullopt},
        {"a NUL inside", std::string("https://a\0b/", 12), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BridgeOrigin::fromUrl(c.url), c.expected);
    }
}

TEST(BridgeOrigin, LowerCasesOnlyAsciiLettersAndKeepsThePort) {
    // The constructor itself folds only ASCII letters, so the Kelvin sign stays while the capital
    // P and E become lower case.
    const BridgeOrigin origin("HtTpS", "Portal.\u212A.Example", 8080);
    EXPECT_EQ(origin.scheme, "https");
    EXPECT_EQ(origin.host, "portal.\u212A.example");
    EXPECT_EQ(origin.port, 8080);
}

} // namespace
} // namespace ostral

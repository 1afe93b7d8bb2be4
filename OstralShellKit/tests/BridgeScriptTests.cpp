/*
 * Tests BridgeScript, which writes the JavaScript the shell runs in its web page: the capability
 * list, JSON string literals, event dispatch scripts and the injected script that defines
 * window.ostral. Exact-text tests compare the strings in C++. Page tests build a program from
 * testing::pagePrelude, the injected script and each case's statements, run it through
 * testing::runInNode and compare what it prints. They are skipped when node is not installed.
 * Statements in page tests read the posted array and call show, both of which come from the
 * prelude.
 */
#include "PageScriptRunner.h"

#include <OstralShellKit/BridgeScript.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ostral {
namespace {

// The fourteen capabilities, in the order capabilities(false) returns them; the page tests below
// also count on 14 entries and on this order.
const std::vector<std::string> kBaseCapabilities = {
    "session", "nav",     "dial", "external", "signout", "adopt",  "quo",
    "pdf",     "palette", "scan", "tabs",     "files",   "beside", "notify",
};

// ring is appended last, so the rest of the list keeps its order either way.
TEST(BridgeScript, CapabilitiesAppendRingOnlyWhenTheDeskRings) {
    EXPECT_EQ(BridgeScript::capabilities(false), kBaseCapabilities);
    std::vector<std::string> withRing = kBaseCapabilities;
    withRing.emplace_back("ring");
    EXPECT_EQ(BridgeScript::capabilities(true), withRing);
}

TEST(BridgeScript, JsStringQuotesTextAsAJsonStringWithLineSeparatorsEscaped) {
    struct Case {
        std::string name;
        std::string text;
        std::string literal;
    };
    const std::vector<Case> cases = {
        {"empty text", "", R"("")"},
        {"plain text", "Loads", R"("Loads")"},
        {"a slash stays unescaped", "/loads/7?tab=a/b", R"("/loads/7?tab=a/b")"},
        {"double quote", R"(say "hi")", R"("say \"hi\"")"},
        {"single quote stays", "O'Brien", R"("O'Brien")"},
        {"backslash", R"(a\b)", R"("a\\b")"},
        {"short escapes of control characters", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other control characters in hex", std::string("\x00\x01\x1f", 3),
         R"("\u0000\u0001\u001f")"},
        {"DEL is not a control character to JSON", "\x7f", "\"\x7f\""},
        {"non-ASCII letters unchanged", "Zürich – 東京 🚚", "\"Zürich – 東京 🚚\""},
        {"line separator", "a\u2028b", R"("a\u2028b")"},
        {"paragraph separator", "a\u2029b", R"("a\u2029b")"},
        {"neighbours of the separators stay", "\u2027\u202a", "\"\u2027\u202a\""},
        {"a path with quotes, a backslash and a line separator", "/loads/O'Neil \"7\"\\x\u2028end",
         R"("/loads/O'Neil \"7\"\\x\u2028end")"},
        {"script end tag stays as it is", "</script>", R"("</script>")"},
        {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BridgeScript::jsString(c.text), c.literal);
    }
}

TEST(BridgeScript, JsStringGivesTheEmptyLiteralForTextThatIsNotUtf8) {
    struct Case {
        std::string name;
        std::string text;
    };
    // Any malformed sequence, overlong form, surrogate, code point above U+10FFFF or Latin-1 byte
    // turns the whole string into the empty literal, never a partial one.
    const std::vector<Case> cases = {
        {"a lone continuation byte", "a\x80"},
        {"a sequence cut short", "a\xe2\x80"},
        {"a sequence cut short by another character", "\xe2\x80z"},
        {"an overlong slash", "\xc0\xaf"},
        {"an overlong three-byte form", "\xe0\x80\xaf"},
        {"a UTF-16 surrogate", "\xed\xa0\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"a byte that never starts a sequence", "\xff"},
        {"Latin-1 text", "Z\xfcrich"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BridgeScript::jsString(c.text), R"("")");
    }
}

TEST(BridgeScript, EventScriptsHaveTheirExactTexts) {
    // A fixed batch id; the files events print it in upper case.
    const Uuid batch = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    struct Case {
        std::string name;
        std::string script;
        std::string expected;
    };
    // Every event is window.dispatchEvent of a CustomEvent named ostral: plus the event name, with
    // the detail as JSON. Keys in these C++-built details appear in alphabetical order, and file
    // bytes are base64-encoded. A detail holding text that is not UTF-8 is replaced whole by an
    // empty object.
    const std::vector<Case> cases = {
        {"navigate", BridgeScript::navigateEvent("/loads?id=7"),
         R"(window.dispatchEvent(new CustomEvent('ostral:navigate',{detail:{path:"/loads?id=7"}})))"},
        {"navigate quotes its path", BridgeScript::navigateEvent("/a'b\"c\\d\u2028"),
         R"(window.dispatchEvent(new CustomEvent('ostral:navigate',{detail:{path:"/a'b\"c\\d\u2028"}})))"},
        {"ring on", BridgeScript::ringEvent(true),
         "window.dispatchEvent(new CustomEvent('ostral:ring',{detail:{active:true}}))"},
        {"ring off", BridgeScript::ringEvent(false),
         "window.dispatchEvent(new CustomEvent('ostral:ring',{detail:{active:false}}))"},
        {"palette", BridgeScript::paletteEvent(),
         "window.dispatchEvent(new CustomEvent('ostral:palette',{detail:{}}))"},
        {"a scanned file",
         BridgeScript::scanEvent("r-1",
                                 ScanResults::File{"Scan 1.pdf", "application/pdf", "%PDF-1"}),
         "window.dispatchEvent(new CustomEvent('ostral:scan',{detail:{"
         R"("file":{"base64":"JVBERi0x","name":"Scan 1.pdf","type":"application/pdf"},"id":"r-1"}})))"},
        {"a failed scan", BridgeScript::scanEvent("r-2", ScanResults::Failed{ScanFailure::tooBig}),
         R"(window.dispatchEvent(new CustomEvent('ostral:scan',{detail:{"error":"too-big","id":"r-2"}})))"},
        {"a JSON detail", BridgeScript::event("scan", Json{{"id", "r1"}, {"error", "busy"}}),
         R"(window.dispatchEvent(new CustomEvent('ostral:scan',{detail:{"error":"busy","id":"r1"}})))"},
        {"a detail with text that is not UTF-8 is sent empty",
         BridgeScript::event("files", Json{{"name", "Z\xfcrich.pdf"}}),
         "window.dispatchEvent(new CustomEvent('ostral:files',{detail:{}}))"},
        {"a file of a batch",
         BridgeScript::filesItemEvent(batch, 1, 3, "BOL 7.pdf", "application/pdf", "%PDF-1"),
         "window.dispatchEvent(new CustomEvent('ostral:files',{detail:{"
         R"("base64":"JVBERi0x","batch":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","count":3,)"
         R"("index":1,"name":"BOL 7.pdf","type":"application/pdf"}})))"},
        {"an empty file", BridgeScript::filesItemEvent(batch, 0, 1, "empty.txt", "text/plain", ""),
         "window.dispatchEvent(new CustomEvent('ostral:files',{detail:{"
         R"("base64":"","batch":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","count":1,)"
         R"("index":0,"name":"empty.txt","type":"text/plain"}})))"},
        {"the end of a batch", BridgeScript::filesDoneEvent(batch, 2),
         "window.dispatchEvent(new CustomEvent('ostral:files',{detail:{"
         R"("batch":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","done":true,"skipped":2}})))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.script, c.expected);
    }
}

TEST(BridgeScript, InjectedScriptCarriesTheCapabilitiesAsAnArrayLiteralTwice) {
    // A capability holding an apostrophe and double quotes checks that each entry is quoted as a
    // JSON string inside the array literal.
    const std::string script = BridgeScript::injectedScript({"session", "ring", "it's \"x\""});
    const std::string literal = R"(["session","ring","it's \"x\""])";
    const std::size_t first = script.find(literal);
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first hit proves there is a second copy. The last two
    // checks pin the script as one immediately invoked function.
    EXPECT_NE(script.find(literal, first + 1), std::string::npos);
    EXPECT_EQ(script.rfind("(function(){", 0), 0U);
    EXPECT_EQ(script.substr(script.size() - 5), "})();");
}

// The injected script run in Node against a stand-in page. Each case runs its statements after
// the script built from `capabilities` and compares everything printed.
struct PageCase {
    std::string name;
    std::vector<std::string> capabilities;
    std::string statements;
    // Everything the program prints, one line per console.log, compared whole.
    std::string output;
};

// withHandler is passed to the prelude; false builds a page without the message handler, as the
// test for pages outside the shell needs. When node is missing, this returns before any case, and
// the callers do nothing after the call.
void runPageCases(const std::vector<PageCase>& cases, bool withHandler = true) {
    if (!testing::nodeAvailable()) {
        GTEST_SKIP() << "node is not installed";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = testing::pagePrelude(withHandler) +
                                    BridgeScript::injectedScript(c.capabilities) + "\n" +
                                    c.statements + "\n";
        // runInNode gives an optional, so a failed run compares unequal to any expected output.
        EXPECT_EQ(testing::runInNode(program), c.output);
    }
}

std::vector<std::string> withRing() {
    return BridgeScript::capabilities(true);
}

std::vector<std::string> withoutRing() {
    return BridgeScript::capabilities(false);
}

TEST(BridgeScript, InjectedScriptDefinesOneFrozenApiInsideTheShell) {
    // The expected output shows that the writes and the delete in the second case neither throw
    // nor take effect. In the third case, a second injection with 15 capabilities still leaves the
    // first API with 14, so a later run never replaces it.
    runPageCases({
        {"capabilities are the list, frozen", withoutRing(),
         "console.log(show(window.ostral.capabilities), "
         "Object.isFrozen(window.ostral.capabilities));",
         R"(["session","nav","dial","external","signout","adopt","quo","pdf","palette","scan",)"
         R"("tabs","files","beside","notify"] true)"
         "\n"},
        {"the property cannot be written, reconfigured or enumerated", withoutRing(),
         "const d = Object.getOwnPropertyDescriptor(window, 'ostral');"
         "console.log(d.writable, d.configurable, d.enumerable, Object.isFrozen(window.ostral));"
         "const api = window.ostral; window.ostral = 1; delete window.ostral;"
         "console.log(window.ostral === api);"
         "window.ostral.dial = null; console.log(typeof window.ostral.dial);",
         "false false false true\ntrue\nfunction\n"},
        {"a second run keeps the first API", withoutRing(),
         "const first = window.ostral;\n" + BridgeScript::injectedScript(withRing()) +
             "\nconsole.log(window.ostral === first, window.ostral.capabilities.length);",
         "true 14\n"},
        {"it posts nothing by itself", withRing(), "console.log(posted.length);", "0\n"},
    });
}

// Without the message handler the script defines nothing, so a page opened outside the shell sees
// no window.ostral.
TEST(BridgeScript, InjectedScriptLeavesAPageOutsideTheShellAlone) {
    runPageCases(
        {{"no message handler", withRing(), "console.log(typeof window.ostral);", "undefined\n"}},
        /*withHandler=*/false);
}

// isRinging starts true only when the capabilities include ring, then follows the active flag of
// each ostral:ring event. An event whose active is not a boolean, or that has no detail at all,
// leaves the flag as it was.
TEST(BridgeScript, RingFlagStartsFromTheCapabilitiesAndFollowsRingEvents) {
    const std::string ringOff = BridgeScript::ringEvent(false) + ";";
    const std::string ringOn = BridgeScript::ringEvent(true) + ";";
    runPageCases({
        {"15 capabilities start ringing", withRing(), "console.log(window.ostral.isRinging());",
         "true\n"},
        {"14 capabilities start silent", withoutRing(), "console.log(window.ostral.isRinging());",
         "false\n"},
        {"a ring event turns it off while the capabilities keep ring", withRing(),
         ringOff + "console.log(window.ostral.isRinging(), "
                   "window.ostral.capabilities.includes('ring'));",
         "false true\n"},
        {"a ring event turns it on", withoutRing(),
         ringOn + "console.log(window.ostral.isRinging());", "true\n"},
        {"an active that is not a boolean changes nothing", withRing(),
         "window.dispatchEvent(new CustomEvent('ostral:ring',{detail:{active:'false'}}));"
         "window.dispatchEvent(new CustomEvent('ostral:ring',{detail:null}));"
         "window.dispatchEvent(new CustomEvent('ostral:ring'));"
         "console.log(window.ostral.isRinging());",
         "true\n"},
    });
}

TEST(BridgeScript, ApiMethodsPostTheirMessages) {
    struct Call {
        std::string name;
        std::string call;
        std::string message;
    };
    // Messages posted by the page keep the key order in which the API writes them, not
    // alphabetical order: openPdf gives url before title. Fields the API does not name, like other
    // in scan, are dropped. openPdf sends a missing title as null and any other title as a string.
    // openWindow converts tab and beside by truthiness.
    const std::vector<Call> calls = {
        {"setNavigation", "setNavigation([{id:'a'}])",
         R"({"type":"setNavigation","args":{"items":[{"id":"a"}]}})"},
        {"setActivePath", "setActivePath('/loads')",
         R"({"type":"setActivePath","args":{"path":"/loads"}})"},
        {"dial", "dial('+12125550123')", R"({"type":"dial","args":{"e164":"+12125550123"}})"},
        {"openExternal", "openExternal('https://x.example')",
         R"({"type":"openExternal","args":{"url":"https://x.example"}})"},
        {"signOut posts an empty args object", "signOut()", R"({"type":"signOut","args":{}})"},
        {"focusQuo posts an empty args object", "focusQuo()", R"({"type":"focusQuo","args":{}})"},
        {"openPdf without a title sends null", "openPdf('https://s/x.pdf')",
         R"({"type":"openPdf","args":{"url":"https://s/x.pdf","title":null}})"},
        {"openPdf with a null title sends null", "openPdf('u', null)",
         R"({"type":"openPdf","args":{"url":"u","title":null}})"},
        {"openPdf converts the title to a string", "openPdf('u', 42)",
         R"({"type":"openPdf","args":{"url":"u","title":"42"}})"},
        {"scan", "scan({id:'r1', accept:'pdf', other:1})",
         R"({"type":"scan","args":{"id":"r1","accept":"pdf"}})"},
        {"scan without an object", "scan()",
         R"({"type":"scan","args":{"id":"<undefined>","accept":"<undefined>"}})"},
        {"notify", "notify({id:'n1', title:'T', body:'B', path:'/p'})",
         R"({"type":"notify","args":{"id":"n1","title":"T","body":"B","path":"/p"}})"},
        {"openWindow with only a path", "openWindow({path:'/x'})",
         R"({"type":"openWindow","args":{"path":"/x","tab":false,"beside":false}})"},
        {"openWindow converts the flags to booleans", "openWindow({path:'/x', tab:1, beside:''})",
         R"({"type":"openWindow","args":{"path":"/x","tab":true,"beside":false}})"},
        {"adoptSession", "adoptSession({access_token:'a', refresh_token:'r'})",
         R"({"type":"adoptSession","args":{"access_token":"a","refresh_token":"r"}})"},
    };
    if (!testing::nodeAvailable()) {
        GTEST_SKIP() << "node is not installed";
    }
    // One page for all calls: each prints the message it posted on a line of its own.
    std::string program = testing::pagePrelude() + BridgeScript::injectedScript(withoutRing());
    for (const auto& call : calls) {
        // Emptying posted before each call means every printed line holds only that call's
        // messages; join puts several on one line.
        program += "\nposted.length = 0; window.ostral." + call.call +
                   "; console.log(posted.map(show).join());";
    }
    const std::optional<std::string> output = testing::runInNode(program);
    ASSERT_TRUE(output.has_value());
    // Lines are read back in the order the calls were appended. A missing line reads as empty and
    // fails its case.
    std::istringstream lines(*output);
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, call.message);
    }
}

TEST(BridgeScript, EventsReachThePageWithTheirDetails) {
    const Uuid batch = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // The path holds every character the quoting must escape, and the handler prints it back, so
    // equality shows the text arrives unchanged.
    const std::string path = "/loads/O'Neil \"7\"\\x\u2028\u2029end";
    // on registers a handler for one event name and returns a function that removes it, which is
    // why only the first ring event prints in the last case.
    runPageCases({
        {"a path with quotes, a backslash and line separators arrives intact", withoutRing(),
         "window.ostral.on('navigate', (d) => console.log(d.path));" +
             BridgeScript::navigateEvent(path) + ";",
         path + "\n"},
        {"scan", withoutRing(),
         "window.ostral.on('scan', (d) => console.log(show(d)));" +
             BridgeScript::scanEvent("r-1", ScanResults::File{"a.jpg", "image/jpeg", "\xff\xd8"}) +
             ";" + BridgeScript::scanEvent("r-2", ScanResults::Failed{ScanFailure::cancelled}) +
             ";",
         R"({"file":{"base64":"/9g=","name":"a.jpg","type":"image/jpeg"},"id":"r-1"})"
         "\n"
         R"({"error":"cancelled","id":"r-2"})"
         "\n"},
        {"palette", withoutRing(),
         "window.ostral.on('palette', (d) => console.log(show(d)));" +
             BridgeScript::paletteEvent() + ";",
         "{}\n"},
        {"files", withoutRing(),
         "window.ostral.on('files', (d) => console.log(show(d)));" +
             BridgeScript::filesItemEvent(batch, 0, 1, "a\u2028.txt", "text/plain", "hi") + ";" +
             BridgeScript::filesDoneEvent(batch, 0) + ";",
         R"({"base64":"aGk=","batch":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","count":1,)"
         "\"index\":0,\"name\":\"a\u2028.txt\",\"type\":\"text/plain\"}\n"
         R"({"batch":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","done":true,"skipped":0})"
         "\n"},
        {"the function on returns removes the listener", withoutRing(),
         "const off = window.ostral.on('ring', (d) => console.log(d.active));" +
             BridgeScript::ringEvent(false) + "; off();" + BridgeScript::ringEvent(true) + ";",
         "false\n"},
    });
}

} // namespace
} // namespace ostral

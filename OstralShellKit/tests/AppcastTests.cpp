/*
 * Tests Appcast::parse on RSS feeds built from string pieces. It covers which items are kept, the
 * reason recorded for each item left out, and how the newest version above a running one is
 * picked. It also covers the errors and size bounds for a feed that cannot be read. A parse yields
 * a variant holding either an Appcast or a reason string, so each test first checks which one it
 * got.
 */
#include <OstralShellKit/Appcast.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ostral {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 64 bytes, 0 to 63.
constexpr const char* kSignature =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

std::string feed(const std::string& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel><title>Ostral Admin</title>)" +
           items + "</channel></rss>";
}

// Builds one item with both versions in elements. The short version is padded with spaces, so
// every kept item also shows that this text is trimmed. The defaults give a valid size and
// signature, and tests override one argument to break the item.
std::string item(const std::string& shortVersion, const std::string& enclosureExtras = "",
                 const std::string& length = "1024", const std::string& signature = kSignature) {
    return "<item><title>Version " + shortVersion + "</title>" + "<sparkle:version>" +
           shortVersion + "</sparkle:version>" + "<sparkle:shortVersionString> " + shortVersion +
           " </sparkle:shortVersionString>" +
           "<sparkle:minimumSystemVersion>12</sparkle:minimumSystemVersion>" +
           R"(<enclosure url="https://updates.example/ostral-admin-)" + shortVersion +
           R"(.tar.gz" length=")" + length + R"(" type="application/octet-stream" )" +
           R"(sparkle:edSignature=")" + signature + "\" " + enclosureExtras + "/></item>";
}

// The bytes the test signature must decode to, matching the note on kSignature.
std::string signatureBytes() {
    std::string bytes;
    for (int i = 0; i < 64; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

TEST(Appcast, ReadsEveryItemAndPicksTheNewestAboveTheRunningVersion) {
    const auto parsed = Appcast::parse(feed(item("1.4.2") + item("1.10.0") + item("1.9.9")));
    ASSERT_TRUE(std::holds_alternative<Appcast>(parsed)) << std::get<std::string>(parsed);
    const Appcast& cast = std::get<Appcast>(parsed);
    ASSERT_EQ(cast.items.size(), 3u);
    EXPECT_TRUE(cast.skipped.empty());
    EXPECT_EQ(cast.items[0], (AppcastItem{"1.4.2",
                                          {1, 4, 2},
                                          "12",
                                          "https://updates.example/ostral-admin-1.4.2.tar.gz",
                                          1024,
                                          signatureBytes()}));
    // 1.10.0 wins over 1.9.9, which text order would pick, and over 1.4.2. The next line shows
    // that the running version itself does not count as newer.
    EXPECT_EQ(cast.newest({1, 4, 0})->shortVersion, (ShellVersion{1, 10, 0})) << "numeric order";
    EXPECT_EQ(cast.newest({1, 10, 0}), std::nullopt) << "nothing newer than the running build";

    // The versions may stand on the enclosure instead.
    const std::string onEnclosure =
        R"(<item><enclosure url="http://127.0.0.1:54321/a.tar.gz" length="5" )"
        R"(sparkle:version="77" sparkle:shortVersionString="2.0" sparkle:edSignature=")" +
        std::string(kSignature) + "\"/></item>";
    // The plain http loopback URL is accepted here, so http passes the url check as well as https.
    const auto attributes = Appcast::parse(feed(onEnclosure));
    ASSERT_TRUE(std::holds_alternative<Appcast>(attributes));
    ASSERT_EQ(std::get<Appcast>(attributes).items.size(), 1u);
    EXPECT_EQ(std::get<Appcast>(attributes).items[0].version, "77");
    EXPECT_EQ(std::get<Appcast>(attributes).items[0].shortVersion, (ShellVersion{2, 0, 0}));
}

TEST(Appcast, AnItemWithoutWhatAnUpdateNeedsIsLeftOutWithItsReason) {
    struct Case {
        std::string item;
        const char* reason;
    };
    // Each case breaks one requirement. The cases cover: no enclosure; a signature that is empty,
    // too short or holds a non-base64 character; a length that is zero, negative, above the bound,
    // overflowing or not plain digits; an unparsable short version; a file URL; or no version.
    const Case cases[] = {
        {"<item><sparkle:version>1</sparkle:version></item>", "no enclosure"},
        {item("1.5.0", "", "1024", ""), "the signature is not 64 bytes of base64"},
        {item("1.5.0", "", "1024", "AAEC"), "the signature is not 64 bytes of base64"},
        {item("1.5.0", "", "1024", std::string(kSignature).replace(4, 1, "*")),
         "the signature is not 64 bytes of base64"},
        {item("1.5.0", "", "0"), "is not a size"},
        {item("1.5.0", "", "-5"), "is not a size"},
        {item("1.5.0", "", "1073741825"), "is not a size"},
        {item("1.5.0", "", "99999999999999999999999"), "is not a size"},
        {item("1.5.0", "", "12kB"), "is not a size"},
        {item("v1.5"), "is not a version"},
        {R"(<item><sparkle:version>9</sparkle:version>
            <sparkle:shortVersionString>1.6</sparkle:shortVersionString>
            <enclosure url="file:///etc/passwd" length="4" sparkle:edSignature=")" +
             std::string(kSignature) + "\"/></item>",
         "the url is not http(s)"},
        {R"(<item><sparkle:shortVersionString>1.6</sparkle:shortVersionString>
            <enclosure url="https://a/b" length="4" sparkle:edSignature=")" +
             std::string(kSignature) + "\"/></item>",
         "no version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // The bad item comes first and a good 1.4.2 after it. So the reason must carry the
        // one-based label "item 1", and parsing must go on past the failure.
        const auto parsed = Appcast::parse(feed(c.item + item("1.4.2")));
        ASSERT_TRUE(std::holds_alternative<Appcast>(parsed)) << std::get<std::string>(parsed);
        const Appcast& cast = std::get<Appcast>(parsed);
        ASSERT_EQ(cast.items.size(), 1u) << "the good item after it is kept";
        EXPECT_EQ(cast.items[0].shortVersion, (ShellVersion{1, 4, 2}));
        ASSERT_EQ(cast.skipped.size(), 1u);
        EXPECT_THAT(cast.skipped[0], HasSubstr("item 1: "));
        EXPECT_THAT(cast.skipped[0], HasSubstr(c.reason));
    }
}

TEST(Appcast, AFeedThatCannotBeReadSaysWhyAndHostileSizesAreBounded) {
    // Yields the reason for a refused document, or an empty string when it parsed, which none of
    // the HasSubstr checks below accept.
    const auto reason = [](const std::string& document) {
        const auto parsed = Appcast::parse(document);
        return std::holds_alternative<std::string>(parsed) ? std::get<std::string>(parsed) : "";
    };
    EXPECT_THAT(reason("not xml at all <"), HasSubstr("not well-formed"));
    EXPECT_THAT(reason("<html><body>Gateway Timeout</body></html>"), HasSubstr("no rss channel"));
    // A feed cut after 200 characters leaves tags open, and this is reported as not well-formed
    // rather than as a feed with fewer items.
    EXPECT_THAT(reason(feed(item("1.4.2")).substr(0, 200)), HasSubstr("not well-formed"));
    // Entities beyond XML's five are refused, so a document cannot expand itself.
    EXPECT_THAT(reason(R"(<!DOCTYPE r [<!ENTITY a "aaaa">]><rss><channel>&a;</channel></rss>)"),
                HasSubstr("not well-formed"));
    // A document of only spaces would also be malformed. Getting the size message therefore shows
    // the size is checked before the XML is read.
    EXPECT_THAT(reason(std::string(Appcast::kMaxDocumentBytes + 1, ' ')),
                HasSubstr("larger than 1 MiB"));

    std::string many;
    // Two items past the cap: the first kMaxItems are kept, and each extra one adds its own
    // skipped note naming the 500-item limit.
    for (std::size_t i = 0; i < Appcast::kMaxItems + 2; ++i) {
        many += item("1.0." + std::to_string(i));
    }
    const auto parsed = Appcast::parse(feed(many));
    ASSERT_TRUE(std::holds_alternative<Appcast>(parsed));
    EXPECT_EQ(std::get<Appcast>(parsed).items.size(), Appcast::kMaxItems);
    EXPECT_THAT(std::get<Appcast>(parsed).skipped,
                ElementsAre(HasSubstr("more than 500 items"), HasSubstr("more than 500 items")));
}

} // namespace
} // namespace ostral

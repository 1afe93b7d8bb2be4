/*
 * Parses an RSS update feed with GLib's markup parser into an Appcast holding the items that pass
 * every check, plus a reason for each item left out. The three callbacks share one Reader: onStart
 * pushes each element name on `path` and opens an ItemFields at rss/channel/item, onText collects
 * the text of an item's direct children, and onEnd stores that text and, when the item closes,
 * checks it through finishItem. parse refuses oversized or malformed documents and feeds without a
 * channel; newest then picks the highest short version above the running one.
 */
#include <OstralShellKit/Appcast.h>

#include <glib.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

namespace ostral {

namespace {

// The decoded size every item signature must have; decodeSignature refuses any other size.
constexpr std::size_t kSignatureBytes = 64;

// What one <item> says while it is being read.
struct ItemFields {
    std::optional<std::string> version;
    std::optional<std::string> shortVersion;
    std::optional<std::string> minimumSystemVersion;
    std::optional<std::string> url;
    std::optional<std::string> length;
    std::optional<std::string> signature;
    // Counted per enclosure element so that finishItem can require exactly one.
    int enclosures = 0;
};

struct Reader {
    Appcast feed;
    // Element names from the root down to the current element; its size is the current depth.
    std::vector<std::string> path;
    // Set only between the start and the end of an rss/channel/item element.
    std::optional<ItemFields> item;
    // Counts every closed item, skipped or not, and numbers the items from 1 in skip reasons.
    std::size_t itemCount = 0;
    std::string text;
    bool sawChannel = false;
    std::optional<std::string> failure;
};

// Accepts only a whole decimal string: from_chars stops at a sign, a space or a letter and reports
// overflow, so "1024" gives 1024 while "", "+5" and "12a" give none.
std::optional<std::uint64_t> parseLength(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> decodeSignature(const std::string& text) {
    // GLib's decoder skips what is not base64; a signature must be nothing else.
    const bool clean = !text.empty() && text.size() <= 128 &&
                       text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789+/=") == std::string::npos;
    if (!clean) {
        return std::nullopt;
    }
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(text.c_str(), &size), &g_free);
    // Sixty-four bytes encode to 88 base64 characters, within the 128 allowed above; any other
    // decoded size, such as 63 or 65 bytes, is refused.
    if (size != kSignatureBytes) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

// The item's reason to be left out, or none when it becomes `out`.
std::optional<std::string> finishItem(const ItemFields& fields, AppcastItem& out) {
    // The checks run in a fixed order and report only the first that fails; minimumSystemVersion
    // is the one field that may be missing.
    if (fields.enclosures != 1) {
        return fields.enclosures == 0 ? "no enclosure" : "more than one enclosure";
    }
    if (!fields.version || fields.version->empty()) {
        return "no version";
    }
    if (!fields.shortVersion) {
        return "no short version";
    }
    const auto shortVersion = ShellVersion::parse(*fields.shortVersion);
    if (!shortVersion) {
        return "the short version '" + *fields.shortVersion + "' is not a version";
    }
    if (!fields.url) {
        return "no url";
    }
    if (!g_str_has_prefix(fields.url->c_str(), "https://") &&
        !g_str_has_prefix(fields.url->c_str(), "http://")) {
        return "the url is not http(s)";
    }
    if (!fields.length) {
        return "no length";
    }
    const auto length = parseLength(*fields.length);
    // Zero is refused as well as anything above the archive limit; the message quotes at most 32
    // characters of the raw text.
    if (!length || *length == 0 || *length > Appcast::kMaxArchiveBytes) {
        return "the length '" + fields.length->substr(0, 32) +
               "' is not a size from 1 byte to 1 GiB";
    }
    if (!fields.signature) {
        return "no signature";
    }
    auto signature = decodeSignature(*fields.signature);
    if (!signature) {
        return "the signature is not 64 bytes of base64";
    }
    out.version = *fields.version;
    out.shortVersion = *shortVersion;
    out.minimumSystemVersion = fields.minimumSystemVersion;
    out.url = *fields.url;
    out.length = *length;
    out.signature = std::move(*signature);
    return std::nullopt;
}

bool inItem(const Reader& reader) {
    // A direct child of an item: depth 4, with the item at depth 3.
    return reader.path.size() == 4 && reader.path[2] == "item";
}

void onStart(GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
             gpointer data, GError**) {
    auto& reader = *static_cast<Reader*>(data);
    reader.path.emplace_back(name);
    reader.text.clear();
    const std::size_t depth = reader.path.size();
    if (depth == 2 && reader.path[0] == "rss" && reader.path[1] == "channel") {
        reader.sawChannel = true;
    }
    // The item element itself opens fresh ItemFields; it carries no enclosure, so the rest of this
    // callback is skipped.
    if (depth == 3 && reader.path[0] == "rss" && reader.path[1] == "channel" &&
        reader.path[2] == "item") {
        reader.item.emplace();
        return;
    }
    // Only an enclosure directly inside an item is read, and each one counts, even one with no
    // attributes.
    if (!reader.item || !inItem(reader) || std::strcmp(name, "enclosure") != 0) {
        return;
    }
    ItemFields& item = *reader.item;
    ++item.enclosures;
    for (std::size_t i = 0; names[i] != nullptr; ++i) {
        const std::string_view attribute(names[i]);
        const std::string value(values[i]);
        // url, length and signature take the last enclosure's value, while version and short
        // version keep the first one set; a child element closing later still overwrites them in
        // onEnd.
        if (attribute == "url") {
            item.url = value;
        } else if (attribute == "length") {
            item.length = value;
        } else if (attribute == "sparkle:edSignature") {
            item.signature = value;
        } else if (attribute == "sparkle:version" && !item.version) {
            item.version = value;
        } else if (attribute == "sparkle:shortVersionString" && !item.shortVersion) {
            item.shortVersion = value;
        }
    }
}

void onText(GMarkupParseContext*, const gchar* text, gsize size, gpointer data, GError**) {
    auto& reader = *static_cast<Reader*>(data);
    // Text is appended, not assigned, so pieces delivered in several calls are kept together.
    if (reader.item && inItem(reader)) {
        reader.text.append(text, size);
    }
}

void onEnd(GMarkupParseContext*, const gchar* name, gpointer data, GError**) {
    auto& reader = *static_cast<Reader*>(data);
    if (reader.item && inItem(reader)) {
        // Surrounding whitespace is stripped from a copy, so "  1.2 " is stored as "1.2".
        g_autofree gchar* stripped = g_strstrip(g_strdup(reader.text.c_str()));
        const std::string_view element(name);
        if (element == "sparkle:version") {
            reader.item->version = stripped;
        } else if (element == "sparkle:shortVersionString") {
            reader.item->shortVersion = stripped;
        } else if (element == "sparkle:minimumSystemVersion") {
            reader.item->minimumSystemVersion = stripped;
        }
    }
    // While an item is open, the only element that closes at depth 3 is the item itself.
    if (reader.item && reader.path.size() == 3) {
        const std::size_t position = ++reader.itemCount;
        // Items past the limit are still counted but not checked, and each one gets its own skip
        // reason.
        if (position > Appcast::kMaxItems) {
            reader.feed.skipped.push_back("item " + std::to_string(position) + ": more than " +
                                          std::to_string(Appcast::kMaxItems) + " items");
        } else {
            AppcastItem parsed;
            if (auto reason = finishItem(*reader.item, parsed)) {
                reader.feed.skipped.push_back("item " + std::to_string(position) + ": " + *reason);
            } else {
                reader.feed.items.push_back(std::move(parsed));
            }
        }
        reader.item.reset();
    }
    reader.text.clear();
    reader.path.pop_back();
}

} // namespace

std::variant<Appcast, std::string> Appcast::parse(std::string_view document) {
    if (document.size() > kMaxDocumentBytes) {
        return "the feed is larger than 1 MiB";
    }
    static const GMarkupParser parser{
        .start_element = onStart,
        .end_element = onEnd,
        .text = onText,
        .passthrough = nullptr,
        .error = nullptr,
    };
    Reader reader;
    GMarkupParseContext* context =
        g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &reader, nullptr);
    GError* error = nullptr;
    const bool parsed =
        g_markup_parse_context_parse(context, document.data(), static_cast<gssize>(document.size()),
                                     &error) &&
        g_markup_parse_context_end_parse(context, &error);
    g_markup_parse_context_free(context);
    if (!parsed) {
        std::string message = "the feed is not well-formed: ";
        message += error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return message;
    }
    // A well-formed document without rss/channel fails, while a channel with no valid items
    // succeeds with an empty list.
    if (!reader.sawChannel) {
        return "the feed has no rss channel";
    }
    return std::move(reader.feed);
}

std::optional<AppcastItem> Appcast::newest(const ShellVersion& running) const {
    const AppcastItem* best = nullptr;
    for (const AppcastItem& item : items) {
        // Only versions strictly above the running one count; among equal highest versions, the
        // first in feed order wins.
        if (item.shortVersion > running &&
            (best == nullptr || item.shortVersion > best->shortVersion)) {
            best = &item;
        }
    }
    return best != nullptr ? std::optional<AppcastItem>(*best) : std::nullopt;
}

} // namespace ostral

#include <Base/Text.h>
#include <OstralShellKit/BridgeValidator.h>
#include <OstralShellKit/Text.h>

#include <glib.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

namespace ostral {

BridgeRejection BridgeRejection::untrustedOrigin(std::string origin) {
    return BridgeRejection{Kind::untrustedOrigin, std::move(origin)};
}

BridgeRejection BridgeRejection::unknownType(std::string type) {
    return BridgeRejection{Kind::unknownType, std::move(type)};
}

BridgeRejection BridgeRejection::invalidArgument(std::string argument) {
    return BridgeRejection{Kind::invalidArgument, std::move(argument)};
}

BridgeRejection BridgeRejection::notMainFrame() {
    return BridgeRejection{Kind::notMainFrame, {}};
}

BridgeRejection BridgeRejection::malformed() {
    return BridgeRejection{Kind::malformed, {}};
}

std::string_view toString(BridgeRejection::Kind kind) {
    switch (kind) {
    case BridgeRejection::Kind::untrustedOrigin:
        return "untrustedOrigin";
    case BridgeRejection::Kind::unknownType:
        return "unknownType";
    case BridgeRejection::Kind::invalidArgument:
        return "invalidArgument";
    case BridgeRejection::Kind::notMainFrame:
        return "notMainFrame";
    case BridgeRejection::Kind::malformed:
        return "malformed";
    }
    return "malformed";
}

std::string BridgeRejection::description() const {
    std::string result(toString(kind));
    if (kind == Kind::notMainFrame || kind == Kind::malformed) {
        return result;
    }
    result += "(\"";
    result += text;
    result += "\")";
    return result;
}

namespace BridgeValidator {

namespace {

using namespace BridgeCommands;

// Lengths.

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
using BreakIteratorPtr = std::unique_ptr<UBreakIterator, BreakIteratorCloser>;

// Opening a character break iterator costs far more than a whole message's checks, so each
// thread keeps one. Null when ICU cannot provide it.
UBreakIterator* characterBreaks() {
    thread_local const BreakIteratorPtr iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        BreakIteratorPtr opened(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) {
            opened.reset();
        }
        return opened;
    }();
    return iterator.get();
}

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Lead bytes and bytes outside UTF-8 each start a code point; continuation bytes do not.
std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Whether `text` has at most `limit` characters, counted as extended grapheme clusters: an
// emoji with its modifiers, a letter with its combining marks and a CR LF pair are one each.
bool lengthAtMost(std::string_view text, std::size_t limit) {
    // Every cluster takes at least one byte.
    if (text.size() <= limit) {
        return true;
    }
    if (isAscii(text)) {
        // In ASCII only a carriage return followed by a line feed joins two bytes.
        std::size_t count = text.size();
        for (std::size_t index = 1; index < text.size(); ++index) {
            if (text[index - 1] == '\r' && text[index] == '\n') {
                --count;
            }
        }
        return count <= limit;
    }
    // The break iterator's offsets are 32-bit; no text that long is within any of our limits.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    UBreakIterator* iterator = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (iterator != nullptr && U_SUCCESS(status)) {
        ubrk_setUText(iterator, &utext, &status);
    }
    if (iterator == nullptr || U_FAILURE(status)) {
        utext_close(&utext);
        // A cluster holds at least one code point, so this fallback can only be stricter.
        return codePointCount(text) <= limit;
    }
    std::size_t count = 0;
    bool within = true;
    ubrk_first(iterator);
    while (ubrk_next(iterator) != UBRK_DONE) {
        if (++count > limit) {
            within = false;
            break;
        }
    }
    utext_close(&utext);
    return within;
}

// Values.

const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) {
        return nullptr;
    }
    auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

// A non-empty string, or nothing: missing values, null, other kinds and "" all count as absent.
std::optional<std::string_view> presentString(const Json* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string_view(text);
}

std::optional<std::string_view> stringOfAtMost(const Json* value, std::size_t limit) {
    auto text = presentString(value);
    if (!text || !lengthAtMost(*text, limit)) {
        return std::nullopt;
    }
    return text;
}

// A string that is not empty and at most 120 characters long.
std::optional<std::string_view> textValue(const Json* value) {
    return stringOfAtMost(value, 120);
}

bool isAsciiLetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9-]{1,64}$ over the whole string.
bool isIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        if (!isAsciiLetterOrDigit(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// ^\+1[2-9]\d{9}$ over the whole string, with ASCII digits only: the number goes into a tel URL,
// where digits of other scripts have no place.
bool isPhoneNumber(std::string_view text) {
    if (text.size() != 12 || !text.starts_with("+1") || text[2] < '2' || text[2] > '9') {
        return false;
    }
    for (std::size_t index = 3; index < text.size(); ++index) {
        if (!ostral::text::isAsciiDigit(text[index])) {
            return false;
        }
    }
    return true;
}

// A whole number from 0 to 9999; anything else is no badge.
std::optional<int> badgeValue(const Json* value) {
    constexpr int kLargest = 9999;
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        return number <= kLargest ? std::optional<int>(static_cast<int>(number)) : std::nullopt;
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        return number >= 0 && number <= kLargest ? std::optional<int>(static_cast<int>(number))
                                                 : std::nullopt;
    }
    const double number = value->get<double>();
    if (!(number >= 0.0 && number <= kLargest) || std::trunc(number) != number) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (g_ascii_tolower(a[index]) != g_ascii_tolower(b[index])) {
            return false;
        }
    }
    return true;
}

// URLs.

// The components of an absolute URL as GUri splits it. Percent escapes stay as written, except
// that GUri decodes those of unreserved characters and of the host; dot segments stay in the
// path, so that a path can be checked as written.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> userinfo;
    std::optional<std::string> host;
    int port = -1;
    std::string path;
};

struct GFreeDeleter {
    void operator()(char* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<char, GFreeDeleter>;

std::optional<UrlParts> splitUrl(std::string_view text) {
    // GUri reads C strings: text with a NUL inside would be checked only up to it.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string url(text);
    char* scheme = nullptr;
    char* userinfo = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    int port = -1;
    const bool split = g_uri_split(url.c_str(), G_URI_FLAGS_ENCODED, &scheme, &userinfo, &host,
                                   &port, &path, nullptr, nullptr, nullptr) != FALSE;
    const OwnedText schemeOwner(scheme);
    const OwnedText userinfoOwner(userinfo);
    const OwnedText hostOwner(host);
    const OwnedText pathOwner(path);
    // A URL without a scheme is relative: there is nothing to resolve it against.
    if (!split || scheme == nullptr) {
        return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = scheme;
    if (userinfo != nullptr) {
        parts.userinfo = userinfo;
    }
    if (host != nullptr) {
        parts.host = host;
    }
    parts.port = port;
    parts.path = path != nullptr ? path : "";
    return parts;
}

// An https URL with a host, or any mailto URL.
bool isExternalUrl(std::string_view text) {
    auto parts = splitUrl(text);
    if (!parts) {
        return false;
    }
    if (equalsIgnoringAsciiCase(parts->scheme, "mailto")) {
        return true;
    }
    return equalsIgnoringAsciiCase(parts->scheme, "https") && parts->host && !parts->host->empty();
}

// A signed link of the backend's file storage: https on the backend host, no explicit port, no
// user name or password, and a path under the signed objects that never climbs out of them.
bool isStorageLink(std::string_view text, std::string_view backendHost) {
    auto parts = splitUrl(text);
    if (!parts || !equalsIgnoringAsciiCase(parts->scheme, "https") || !parts->host ||
        parts->host->empty() || !equalsIgnoringAsciiCase(*parts->host, backendHost) ||
        parts->port != -1 || parts->userinfo) {
        return false;
    }
    const std::string path = text::percentDecoded(parts->path);
    return path.starts_with("/storage/v1/object/sign/") && path.find("..") == std::string::npos;
}

// Commands.

Unexpected<BridgeRejection> invalid(std::string argument) {
    return Unexpected{BridgeRejection::invalidArgument(std::move(argument))};
}

constexpr std::size_t kMaxNavigationItems = 40;

Result setNavigation(const Json* args) {
    const Json* items = member(args, "items");
    if (items == nullptr || !items->is_array() || items->size() > kMaxNavigationItems) {
        return invalid("items");
    }
    std::vector<ShellNavItem> list;
    list.reserve(items->size());
    for (const Json& element : *items) {
        if (!element.is_object()) {
            return invalid("items");
        }
        auto key = textValue(member(&element, "id"));
        auto title = textValue(member(&element, "title"));
        auto path = presentString(member(&element, "path"));
        auto symbol = textValue(member(&element, "symbol"));
        if (!key || !title || !path || !isSafePath(*path) || !symbol) {
            return invalid("items");
        }
        ShellNavItem item{std::string(*key),  std::string(*title),
                          std::string(*path), std::string(*symbol),
                          std::nullopt,       badgeValue(member(&element, "badge"))};
        if (auto group = textValue(member(&element, "group"))) {
            item.group = std::string(*group);
        }
        list.push_back(std::move(item));
    }
    return BridgeCommand{SetNavigation{std::move(list)}};
}

Result setActivePath(const Json* args) {
    auto path = presentString(member(args, "path"));
    if (!path || !isSafePath(*path)) {
        return invalid("path");
    }
    return BridgeCommand{SetActivePath{std::string(*path)}};
}

Result dial(const Json* args) {
    auto number = presentString(member(args, "e164"));
    if (!number || !isPhoneNumber(*number)) {
        return invalid("e164");
    }
    return BridgeCommand{Dial{std::string(*number)}};
}

Result openExternal(const Json* args) {
    auto url = stringOfAtMost(member(args, "url"), 2048);
    if (!url || !isExternalUrl(*url)) {
        return invalid("url");
    }
    return BridgeCommand{OpenExternal{std::string(*url)}};
}

Result signOut(const Json*) {
    return BridgeCommand{SignOut{}};
}

Result focusQuo(const Json*) {
    return BridgeCommand{FocusQuo{}};
}

Result adoptSession(const Json* args) {
    auto accessToken = stringOfAtMost(member(args, "access_token"), 8192);
    auto refreshToken = stringOfAtMost(member(args, "refresh_token"), 512);
    if (!accessToken || !refreshToken) {
        return invalid("session");
    }
    return BridgeCommand{AdoptSession{std::string(*accessToken), std::string(*refreshToken)}};
}

Result openPdf(const Json* args, std::string_view backendHost) {
    auto url = stringOfAtMost(member(args, "url"), 4096);
    if (!url || !isStorageLink(*url, backendHost)) {
        return invalid("url");
    }
    OpenPdf command{std::string(*url), std::nullopt};
    const Json* title = member(args, "title");
    if (title != nullptr && !title->is_null()) {
        auto text = textValue(title);
        if (!text) {
            return invalid("title");
        }
        command.title = std::string(*text);
    }
    return BridgeCommand{std::move(command)};
}

Result scan(const Json* args) {
    auto id = presentString(member(args, "id"));
    if (!id || !isIdentifier(*id)) {
        return invalid("id");
    }
    const Json* acceptValue = member(args, "accept");
    std::optional<ScanAccept> accept;
    if (acceptValue != nullptr && acceptValue->is_string()) {
        accept = ScanAccept::fromRawValue(acceptValue->get_ref<const std::string&>());
    }
    if (!accept) {
        return invalid("accept");
    }
    return BridgeCommand{Scan{std::string(*id), *accept}};
}

Result openWindow(const Json* args) {
    auto path = presentString(member(args, "path"));
    if (!path || !isSafePath(*path)) {
        return invalid("path");
    }
    const Json* tab = member(args, "tab");
    if (tab == nullptr || !tab->is_boolean()) {
        return invalid("tab");
    }
    const Json* beside = member(args, "beside");
    WindowPlacement placement = WindowPlacement::window;
    if (beside != nullptr && beside->is_boolean() && beside->get<bool>()) {
        placement = WindowPlacement::beside;
    } else if (tab->get<bool>()) {
        placement = WindowPlacement::tab;
    }
    return BridgeCommand{OpenWindow{std::string(*path), placement}};
}

Result notify(const Json* args) {
    auto title = textValue(member(args, "title"));
    if (!title) {
        return invalid("title");
    }
    auto body = presentString(member(args, "body"));
    if (body && !lengthAtMost(*body, 500)) {
        return invalid("body");
    }
    auto id = presentString(member(args, "id"));
    if (id && !isIdentifier(*id)) {
        return invalid("id");
    }
    auto path = presentString(member(args, "path"));
    if (path && !isSafePath(*path)) {
        return invalid("path");
    }
    Notify command;
    command.title = std::string(*title);
    command.body = std::string(body.value_or(""));
    if (id) {
        command.id = std::string(*id);
    }
    if (path) {
        command.path = std::string(*path);
    }
    return BridgeCommand{std::move(command)};
}

Result command(std::string_view type, const Json* args, std::string_view backendHost) {
    using Check = Result (*)(const Json*);
    static constexpr std::array<std::pair<std::string_view, Check>, 10> kChecks{{
        {"setNavigation", setNavigation},
        {"setActivePath", setActivePath},
        {"dial", dial},
        {"openExternal", openExternal},
        {"signOut", signOut},
        {"focusQuo", focusQuo},
        {"adoptSession", adoptSession},
        {"scan", scan},
        {"openWindow", openWindow},
        {"notify", notify},
    }};
    if (type == "openPdf") {
        return openPdf(args, backendHost);
    }
    for (const auto& [name, check] : kChecks) {
        if (name == type) {
            return check(args);
        }
    }
    return Unexpected{BridgeRejection::unknownType(std::string(type))};
}

// The first two steps, which need no body: the main frame on the trusted origin.
std::optional<BridgeRejection> checkSource(const BridgeMessageSource& source,
                                           const BridgeOrigin& origin) {
    if (!source.isMainFrame) {
        return BridgeRejection::notMainFrame();
    }
    if (BridgeOrigin(source.scheme, source.host, source.port) != origin) {
        return BridgeRejection::untrustedOrigin(source.scheme + "://" + source.host + ":" +
                                                std::to_string(source.port));
    }
    return std::nullopt;
}

Result checkBody(const Json& body, std::string_view backendHost) {
    if (!body.is_object() || body.empty()) {
        return Unexpected{BridgeRejection::malformed()};
    }
    const Json* type = member(&body, "type");
    if (type == nullptr || !type->is_string()) {
        return Unexpected{BridgeRejection::malformed()};
    }
    const Json* args = member(&body, "args");
    if (args != nullptr && !args->is_object()) {
        args = nullptr;
    }
    return command(type->get_ref<const std::string&>(), args, backendHost);
}

} // namespace

Result validate(const Json& body, const BridgeMessageSource& source, const BridgeOrigin& origin,
                std::string_view backendHost) {
    if (auto rejection = checkSource(source, origin)) {
        return Unexpected{std::move(*rejection)};
    }
    return checkBody(body, backendHost);
}

Result validateText(std::string_view bodyText, const BridgeMessageSource& source,
                    const BridgeOrigin& origin, std::string_view backendHost) {
    if (auto rejection = checkSource(source, origin)) {
        return Unexpected{std::move(*rejection)};
    }
    auto body = decode::parse(bodyText);
    if (!body) {
        return Unexpected{BridgeRejection::malformed()};
    }
    return checkBody(*body, backendHost);
}

bool isSafePath(std::string_view path) {
    if (!path.starts_with('/') || path.starts_with("//")) {
        return false;
    }
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool whitespace =
            c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (byte >= 0x80 || whitespace || c == '\\') {
            return false;
        }
    }
    // Every character left is a single ASCII byte, so bytes count characters.
    return path.size() <= 200;
}

} // namespace BridgeValidator

} // namespace ostral

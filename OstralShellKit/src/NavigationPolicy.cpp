#include <Base/Text.h>
#include <OstralShellKit/NavigationPolicy.h>

#include <optional>
#include <utility>

namespace ostral {

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// The scheme of a URL in lower case: a letter, then letters, digits, "+", "-" or ".", up to the
// first ":". Empty when the text does not start with one.
std::string schemeOf(std::string_view url) {
    if (url.empty() || !isAsciiLetter(url.front())) {
        return {};
    }
    for (std::size_t index = 1; index < url.size(); ++index) {
        const char c = url[index];
        if (c == ':') {
            return text::asciiLowercased(url.substr(0, index));
        }
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return {};
}

// ^tel:\+1[2-9]\d{9}$ on the text as written, with ASCII digits only: the number is handed to
// the phone app as it stands.
bool isDialableTelUrl(std::string_view url) {
    constexpr std::string_view prefix = "tel:+1";
    if (url.size() != prefix.size() + 10 || url.substr(0, prefix.size()) != prefix) {
        return false;
    }
    const std::string_view digits = url.substr(prefix.size());
    if (digits.front() < '2' || digits.front() > '9') {
        return false;
    }
    for (const char c : digits) {
        if (!isAsciiDigit(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

NavigationDecision NavigationDecision::openExternally(std::string url) {
    return {Kind::openExternally, std::move(url)};
}

NavigationDecision NavigationDecision::dial(std::string url) {
    return {Kind::dial, std::move(url)};
}

NavigationDecision NavigationDecision::download(std::string url) {
    return {Kind::download, std::move(url)};
}

NavigationDecision NavigationDecision::allow() {
    return {Kind::allow, {}};
}

NavigationDecision NavigationDecision::cancel() {
    return {Kind::cancel, {}};
}

std::string_view toString(NavigationDecision::Kind kind) {
    switch (kind) {
    case NavigationDecision::Kind::openExternally:
        return "openExternally";
    case NavigationDecision::Kind::dial:
        return "dial";
    case NavigationDecision::Kind::download:
        return "download";
    case NavigationDecision::Kind::allow:
        return "allow";
    case NavigationDecision::Kind::cancel:
        return "cancel";
    }
    return "unknown";
}

namespace NavigationPolicy {

NavigationDecision decide(std::string_view url, bool isMainFrame, const BridgeOrigin& portalOrigin,
                          std::string_view backendHost) {
    const std::string scheme = schemeOf(url);
    if (scheme == "about") {
        return NavigationDecision::allow();
    }
    if (scheme == "blob" || scheme == "data") {
        return isMainFrame ? NavigationDecision::download(std::string(url))
                           : NavigationDecision::allow();
    }
    if (scheme == "tel") {
        return isMainFrame && isDialableTelUrl(url) ? NavigationDecision::dial(std::string(url))
                                                    : NavigationDecision::cancel();
    }
    if (scheme == "mailto") {
        return NavigationDecision::openExternally(std::string(url));
    }
    if (scheme != "http" && scheme != "https") {
        return NavigationDecision::cancel();
    }

    // A web URL the parser cannot read has no host to judge it by, and nothing could open it.
    const std::optional<BridgeOrigin> origin = BridgeOrigin::fromUrl(url);
    if (!origin) {
        return NavigationDecision::cancel();
    }
    if (*origin == portalOrigin) {
        return NavigationDecision::allow();
    }
    if (scheme == "https" && !origin->host.empty() &&
        origin->host == text::asciiLowercased(backendHost)) {
        return isMainFrame ? NavigationDecision::openExternally(std::string(url))
                           : NavigationDecision::allow();
    }
    return isMainFrame ? NavigationDecision::openExternally(std::string(url))
                       : NavigationDecision::cancel();
}

} // namespace NavigationPolicy

} // namespace ostral

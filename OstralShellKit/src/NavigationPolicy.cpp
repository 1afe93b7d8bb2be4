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

std::string_view toString(NavigationInitiator initiator) {
    switch (initiator) {
    case NavigationInitiator::portal:
        return "portal";
    case NavigationInitiator::foreign:
        return "foreign";
    case NavigationInitiator::unknown:
        return "unknown";
    }
    return "unknown";
}

NavigationStep NavigationStep::reply(Answer answer) {
    return {answer, Action::none, {}, {}, false};
}

NavigationStep NavigationStep::refuseAnd(Action action, std::string url) {
    return {Answer::ignore, action, std::move(url), {}, false};
}

NavigationStep NavigationStep::openWindow(std::string path, bool tab) {
    return {Answer::ignore, Action::openWindow, {}, std::move(path), tab};
}

std::string_view toString(NavigationStep::Answer answer) {
    switch (answer) {
    case NavigationStep::Answer::use:
        return "use";
    case NavigationStep::Answer::ignore:
        return "ignore";
    case NavigationStep::Answer::download:
        return "download";
    case NavigationStep::Answer::engineDefault:
        return "engineDefault";
    }
    return "unknown";
}

std::string_view toString(NavigationStep::Action action) {
    switch (action) {
    case NavigationStep::Action::none:
        return "none";
    case NavigationStep::Action::openExternally:
        return "openExternally";
    case NavigationStep::Action::dial:
        return "dial";
    case NavigationStep::Action::openWindow:
        return "openWindow";
    case NavigationStep::Action::loadHere:
        return "loadHere";
    case NavigationStep::Action::downloadAndOpen:
        return "downloadAndOpen";
    }
    return "unknown";
}

namespace {

// The step that carries out `decision` in the frame it was made for.
NavigationStep stepFor(const NavigationDecision& decision) {
    switch (decision.kind) {
    case NavigationDecision::Kind::allow:
        return NavigationStep::reply(NavigationStep::Answer::use);
    case NavigationDecision::Kind::download:
        return NavigationStep::reply(NavigationStep::Answer::download);
    case NavigationDecision::Kind::openExternally:
        return NavigationStep::refuseAnd(NavigationStep::Action::openExternally, decision.url);
    case NavigationDecision::Kind::dial:
        return NavigationStep::refuseAnd(NavigationStep::Action::dial, decision.url);
    case NavigationDecision::Kind::cancel:
        break;
    }
    return NavigationStep::reply(NavigationStep::Answer::ignore);
}

// The engine does not say at the navigation stage whether the main frame or an embedded one
// navigates (WebKitGTK 2.50 has no frame on a navigation action). When the policy's answer depends
// on it, a person's click on a link is taken as the page's own (links the person can click in
// embedded frames are the portal's or its storage files'), and anything else is let through to
// the response stage, where the engine does say, and decided there. Dialling needs a click: a tel
// URL has no response stage. This can go when the engine names the frame of a navigation action.
NavigationStep chooseAtNavigation(const NavigationRequest& request,
                                  const BridgeOrigin& portalOrigin, std::string_view backendHost) {
    // Ctrl plays the part of the Command key: a portal link opens in a new tab. The engine
    // reports a Ctrl+click as a navigation of this view, never as a request for a new window.
    if (request.linkClick && request.ctrl && request.windowsWanted && request.portalPath) {
        return NavigationStep::openWindow(*request.portalPath, true);
    }
    const NavigationDecision inMain =
        NavigationPolicy::decide(request.url, true, portalOrigin, backendHost);
    const NavigationDecision inFrame =
        NavigationPolicy::decide(request.url, false, portalOrigin, backendHost);
    if (inMain == inFrame || request.linkClick) {
        return stepFor(inMain);
    }
    if (inMain.kind == NavigationDecision::Kind::dial) {
        return stepFor(inFrame);
    }
    return NavigationStep::reply(NavigationStep::Answer::use);
}

// No second web view is ever made: the request is refused and carried out in this view or by
// the system.
NavigationStep chooseForNewWindow(const NavigationRequest& request,
                                  const BridgeOrigin& portalOrigin, std::string_view backendHost) {
    const NavigationDecision chosen =
        NavigationPolicy::decide(request.url, true, portalOrigin, backendHost);
    switch (chosen.kind) {
    case NavigationDecision::Kind::allow:
        if (!request.portalPath) {
            break;
        }
        if (request.windowsWanted) {
            return NavigationStep::openWindow(*request.portalPath, request.ctrl);
        }
        return NavigationStep::refuseAnd(NavigationStep::Action::loadHere);
    case NavigationDecision::Kind::openExternally:
        return NavigationStep::refuseAnd(NavigationStep::Action::openExternally, chosen.url);
    case NavigationDecision::Kind::dial:
        return NavigationStep::refuseAnd(NavigationStep::Action::dial, chosen.url);
    case NavigationDecision::Kind::download:
        return NavigationStep::refuseAnd(NavigationStep::Action::downloadAndOpen, request.url);
    case NavigationDecision::Kind::cancel:
        break;
    }
    return NavigationStep::reply(NavigationStep::Answer::ignore);
}

NavigationStep chooseAtResponse(const NavigationRequest& request, const BridgeOrigin& portalOrigin,
                                std::string_view backendHost) {
    const NavigationDecision chosen =
        NavigationPolicy::decide(request.url, request.mainFrameResource, portalOrigin, backendHost);
    if (chosen.kind == NavigationDecision::Kind::allow) {
        // The engine's own handling: it also turns attachments and unsupported types into
        // downloads, which a plain "use" would show inline.
        return NavigationStep::reply(NavigationStep::Answer::engineDefault);
    }
    return stepFor(chosen);
}

} // namespace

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

NavigationStep choose(const NavigationRequest& request, const BridgeOrigin& portalOrigin,
                      std::string_view backendHost) {
    if (request.url.empty()) {
        return NavigationStep::reply(NavigationStep::Answer::ignore);
    }
    NavigationStep step = NavigationStep::reply(NavigationStep::Answer::ignore);
    switch (request.stage) {
    case NavigationRequest::Stage::navigation:
        step = chooseAtNavigation(request, portalOrigin, backendHost);
        break;
    case NavigationRequest::Stage::newWindow:
        step = chooseForNewWindow(request, portalOrigin, backendHost);
        break;
    case NavigationRequest::Stage::response:
        step = chooseAtResponse(request, portalOrigin, backendHost);
        break;
    }
    // What reaches beyond this view is the portal's alone to ask for.
    if (request.initiator != NavigationInitiator::portal &&
        step.action != NavigationStep::Action::none) {
        return NavigationStep::reply(NavigationStep::Answer::ignore);
    }
    return step;
}

} // namespace NavigationPolicy

} // namespace ostral

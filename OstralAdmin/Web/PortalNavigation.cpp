// The portal web controller's navigation: every policy decision of its view goes through the
// kit's navigation policy, with the frame facts the engine gives, and is carried out here; what a
// navigation launches outside the shell waits while the desk is locked.
#include <OstralAdmin/Calls/QuoApp.h>
#include <OstralAdmin/Platform/Workspace.h>
#include <OstralAdmin/Web/PortalWebController.h>
#include <OstralAdmin/Workstation/LockHold.h>
#include <OstralShellKit/NavigationPolicy.h>

#include <utility>

namespace ostral {

namespace {

// The URL a request asks for; empty when there is none.
std::string urlOf(WebKitURIRequest* request) {
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

} // namespace

gboolean PortalWebController::onDecidePolicy(WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const auto stage = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                               ? NavigationRequest::Stage::navigation
                               : NavigationRequest::Stage::newWindow;
        return carryOut(NavigationPolicy::choose(navigationRequest(stage, action), origin_,
                                                 settings_.backendHost),
                        decision, webkit_navigation_action_get_request(action));
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        NavigationRequest request;
        request.stage = NavigationRequest::Stage::response;
        request.url = urlOf(webkit_response_policy_decision_get_request(response));
        request.mainFrameResource =
            webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE;
        request.initiator = attributionOf(request.url).value_or(Attribution{}).initiator;
        return carryOut(NavigationPolicy::choose(request, origin_, settings_.backendHost), decision,
                        nullptr);
    }
    }
    return FALSE;
}

PortalWebController::Attribution
PortalWebController::attribute(WebKitURIRequest* request, bool activated, bool gesture) const {
    SoupMessageHeaders* headers =
        request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referrer =
        headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    std::optional<bool> fromPortal;
    if (referrer != nullptr && *referrer != '\0') {
        fromPortal = BridgeOrigin::fromUrl(referrer) == std::optional(origin_);
    }
    // A request naming another origin as its maker is that frame's, whatever else is known.
    if (fromPortal == false) {
        return {NavigationInitiator::foreign, false};
    }
    // Reports older than this belong to an earlier activation, not to this navigation.
    constexpr gint64 kFresh = 1500 * G_TIME_SPAN_MILLISECOND;
    const bool fresh = lastActivity_ && g_get_monotonic_time() - lastActivity_->at <= kFresh;
    if (activated && fresh) {
        return {lastActivity_->foreign ? NavigationInitiator::foreign : NavigationInitiator::portal,
                lastActivity_->person};
    }
    // A portal address as the maker is not proof: a document the portal shows sandboxed has
    // none of the portal's rights but its address. Without an activation report, only a script
    // running in a person's gesture counts as the portal's.
    if (fromPortal == true && gesture) {
        return {NavigationInitiator::portal, false};
    }
    return {};
}

std::optional<PortalWebController::Attribution>
PortalWebController::attributionOf(const std::string& url) const {
    for (auto entry = recentNavigations_.rbegin(); entry != recentNavigations_.rend(); ++entry) {
        if (entry->first == url) {
            return entry->second;
        }
    }
    return std::nullopt;
}

PortalDownloads::Admission PortalWebController::admitDownload(WebKitDownload* download) {
    if (startingOwnDownload_) {
        return {};
    }
    WebKitURIRequest* request = webkit_download_get_request(download);
    const std::string url = urlOf(request);
    const std::optional<Attribution> asked = attributionOf(url);
    const Attribution attribution = asked ? *asked : attribute(request, false, false);
    if (attribution.initiator == NavigationInitiator::portal) {
        return {};
    }
    // A file the portal's server sends, or a blob a portal document made (its URL names its
    // maker's origin), is the portal's own, whoever asked for it; data: URLs name nobody.
    const std::string_view address =
        std::string_view(url).starts_with("blob:") ? std::string_view(url).substr(5) : url;
    if (const auto from = BridgeOrigin::fromUrl(address);
        from && *from == origin_ && (from->scheme == "http" || from->scheme == "https")) {
        return {true, false};
    }
    if (attribution.initiator == NavigationInitiator::foreign && attribution.person) {
        log_.notice("download from a frame of another origin: saved, not opened");
        return {true, false};
    }
    log_.error("download refused: asked for by {} without a person's click",
               attribution.initiator == NavigationInitiator::foreign
                   ? "a frame of another origin"
                   : "a frame the shell cannot name");
    return {false, false};
}

NavigationRequest PortalWebController::navigationRequest(NavigationRequest::Stage stage,
                                                         WebKitNavigationAction* action) {
    NavigationRequest request;
    request.stage = stage;
    request.url = urlOf(webkit_navigation_action_get_request(action));
    request.linkClick = webkit_navigation_action_get_navigation_type(action) ==
                            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                        webkit_navigation_action_is_user_gesture(action) != FALSE;
    request.ctrl = (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK) != 0;
    if (!request.url.empty()) {
        request.portalPath = portalPath(request.url);
    }
    request.windowsWanted = openWindowRequests_.listenerCount() > 0;
    const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
    const bool activated = stage == NavigationRequest::Stage::newWindow ||
                           type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                           type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                           type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    const Attribution attribution =
        attribute(webkit_navigation_action_get_request(action), activated,
                  webkit_navigation_action_is_user_gesture(action) != FALSE);
    request.initiator = attribution.initiator;
    // A click the extension reported as a script's is no person's, whatever the engine says of
    // the gesture (it forwards one through postMessage).
    if (attribution.initiator == NavigationInitiator::foreign && !attribution.person) {
        request.linkClick = false;
    }
    recentNavigations_.emplace_back(request.url, attribution);
    while (recentNavigations_.size() > 32) {
        recentNavigations_.pop_front();
    }
    return request;
}

gboolean PortalWebController::carryOut(const NavigationStep& step, WebKitPolicyDecision* decision,
                                       WebKitURIRequest* request) {
    switch (step.answer) {
    case NavigationStep::Answer::use:
        webkit_policy_decision_use(decision);
        break;
    case NavigationStep::Answer::ignore:
        webkit_policy_decision_ignore(decision);
        break;
    case NavigationStep::Answer::download:
        webkit_policy_decision_download(decision);
        break;
    case NavigationStep::Answer::engineDefault:
        return FALSE;
    }
    switch (step.action) {
    case NavigationStep::Action::none:
        break;
    case NavigationStep::Action::openExternally:
        if (parts_.workspace) {
            whenUnlocked("open externally", [workspace = parts_.workspace, url = step.url] {
                workspace->openURL(url);
            });
        }
        break;
    case NavigationStep::Action::dial:
        if (parts_.workspace) {
            whenUnlocked("dial", [workspace = parts_.workspace, url = step.url] {
                QuoApp::openInQuo(*workspace, url);
            });
        }
        break;
    case NavigationStep::Action::openWindow:
        openWindowRequests_.emit(step.path, step.tab);
        break;
    case NavigationStep::Action::loadHere:
        webkit_web_view_load_request(view_.get(), request);
        break;
    case NavigationStep::Action::downloadAndOpen: {
        startingOwnDownload_ = true;
        const auto download =
            support::adoptGObject(webkit_web_view_download_uri(view_.get(), step.url.c_str()));
        startingOwnDownload_ = false;
        downloads_->adopt(download.get(), true);
        break;
    }
    }
    return TRUE;
}

} // namespace ostral

#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralShellKit/PhoneFormat.h>

#include <utility>

namespace ostral {

namespace {

constexpr std::string_view kCallCategory = "OSTRAL_CALL";
constexpr std::string_view kPortalCategory = "OSTRAL_PORTAL";
constexpr std::string_view kPortalPrefix = "portal-";

// Notification servers have no registry of categories: every notification carries its own
// buttons, so the buttons of each category are attached when one of its notifications is posted.
// Both categories also answer a click on the notification itself, which servers only report for
// notifications that offer the default action.
std::vector<NotificationAction> callActions() {
    return {
        {std::string(CallNotifier::rawValue(CallNotifier::Action::openCard)), "Open Card"},
        {std::string(CallNotifier::rawValue(CallNotifier::Action::dismiss)), "Dismiss"},
        {std::string(kDefaultNotificationAction), "Open Card"},
    };
}

std::vector<NotificationAction> portalActions() {
    return {{std::string(kDefaultNotificationAction), "Open"}};
}

std::string shortId(const Uuid& id) {
    return id.lowercased().substr(0, 8);
}

} // namespace

std::string_view CallNotifier::rawValue(Action action) {
    switch (action) {
    case Action::openCard:
        return "OPEN_CARD";
    case Action::dismiss:
        return "DISMISS";
    }
    return "";
}

std::optional<CallNotifier::Action> CallNotifier::actionFromRawValue(std::string_view rawValue) {
    for (const Action action : {Action::openCard, Action::dismiss}) {
        if (CallNotifier::rawValue(action) == rawValue) {
            return action;
        }
    }
    return std::nullopt;
}

CallNotifier::CallNotifier(NotificationServer& server)
    : server_(server) {}

CallNotifier::~CallNotifier() = default;

support::Task<bool> CallNotifier::setUp() {
    // The handler holds the notifier weakly, so it may outlive it in the server.
    server_.setResponseHandler([weak = weak_from_this()](const NotificationResponse& response) {
        if (const auto self = weak.lock()) {
            self->handle(response);
        }
    });
    // A desktop notification server asks the user for nothing: it either answers or there is
    // none, so there is no permission to request and one look decides. The log line keeps the
    // usual numbers of notification settings (authorisation 0 undecided, 1 denied, 2 authorised;
    // sound 0 not supported, 1 off, 2 on): an answering server counts as authorised with sound
    // on, no server as denied with no sound support.
    const bool answering = co_await server_.isAnswering();
    const long authorization = answering ? 2 : 1;
    const long sound = answering ? 2 : 0;
    log_.info("notifications: auth={} sound={}", authorization, sound);
    co_return answering;
}

void CallNotifier::update(const std::vector<ActiveCall>& notify,
                          const std::map<std::string, LinePolicy>& lines) {
    std::set<Uuid> ids;
    for (const ActiveCall& call : notify) {
        ids.insert(call.call.id);
    }
    for (const Uuid& id : shown_) {
        if (!ids.contains(id)) {
            server_.close(id.uppercased());
        }
    }
    // A call listed twice is still posted once: a second post would only replace the first.
    std::set<Uuid> posted;
    for (const ActiveCall& call : notify) {
        if (!shown_.contains(call.call.id) && posted.insert(call.call.id).second) {
            postCall(call, lines);
        }
    }
    shown_ = std::move(ids);
}

void CallNotifier::postCall(const ActiveCall& active,
                            const std::map<std::string, LinePolicy>& lines) {
    const LiveCall& call = active.call;
    const auto policy = lines.find(call.line);
    const std::string& lineName = policy != lines.end() ? policy->second.label : call.line;

    NotificationRequest request;
    request.identifier = call.id.uppercased();
    request.title = "Incoming call — " + lineName;
    request.body = call.displayName().value_or("Unknown caller") + " · " +
                   PhoneFormat::display(call.callerNumber);
    request.category = kCallCategory;
    request.actions = callActions();
    request.urgency = NotificationUrgency::critical;
    request.suppressSound = true;

    // Desktops have no "list only" presentation for an application in front: while the shell is
    // frontmost its notifications are posted like any other, and the server decides how to show
    // them.
    support::spawn(weak_from_this(), post(std::move(request), shortId(call.id)));
}

support::Task<void> CallNotifier::post(NotificationRequest request,
                                       std::optional<std::string> callId) {
    const std::optional<std::string> failure = co_await server_.post(std::move(request));
    if (callId && failure) {
        log_.error("notification post failed {}: {}", *callId, *failure);
    } else if (callId) {
        log_.notice("notification posted {}", *callId);
    } else if (failure) {
        log_.error("portal notification failed: {}", *failure);
    }
}

void CallNotifier::notifyPortal(const std::optional<std::string>& id, const std::string& title,
                                const std::string& body, const std::optional<std::string>& path) {
    NotificationRequest request;
    request.identifier = std::string(kPortalPrefix) + (id ? *id : Uuid::random().uppercased());
    request.title = title;
    request.body = body;
    request.category = kPortalCategory;
    request.actions = portalActions();
    request.path = path;
    support::spawn(weak_from_this(), post(std::move(request), std::nullopt));
}

void CallNotifier::handle(const NotificationResponse& response) {
    const bool defaultAction = response.actionKey == kDefaultNotificationAction;
    if (response.identifier.starts_with(kPortalPrefix)) {
        if (defaultAction && response.path) {
            openPathRequests_.emit(*response.path);
        }
        return;
    }
    const auto callId = Uuid::parse(response.identifier);
    if (!callId) {
        return;
    }
    const auto action =
        defaultAction ? std::optional(Action::openCard) : actionFromRawValue(response.actionKey);
    if (action) {
        actions_.emit(*action, *callId);
    }
}

} // namespace ostral

/*
 * Turns shell state into display values for the call panel, tray icon, calls menu and ring
 * settings: status and mode strings, per-call cards, line-mode groups with their toggles, and
 * output-device choices. Each function maps only its arguments, looking up line labels and audio
 * flags in the ShellConfig's line policies, and nothing is stored between calls. callsMenu builds
 * on the others: its status row comes from statusText, call rows from lineName, line groups from
 * lineModeGroups and the update row from updateButtonTitle, so a change to any of those strings
 * shows up in the menu.
 */
#include <OstralShellKit/CallSurfaces.h>
#include <OstralShellKit/PhoneFormat.h>

#include <algorithm>
#include <utility>

namespace ostral::CallSurfaces {

// Only the receiving state consults prefs: a mode summary is appended after a middle dot, and
// missing prefs or a nullopt summary leave the plain text. The off case breaks out so the
// signed-in flag picks the wording, and that trailing return also covers any value outside the
// four cases.
std::string statusText(ReceivingState state, bool signedIn,
                       const std::optional<StaffShellPrefs>& prefs, const ShellConfig& config) {
    switch (state) {
    case ReceivingState::receiving: {
        const auto summary = prefs ? prefs->modeSummary(config) : std::nullopt;
        return summary ? "Receiving calls · " + *summary : std::string("Receiving calls");
    }
    case ReceivingState::reconnecting:
        return "Reconnecting…";
    case ReceivingState::notReceiving:
        return "Not receiving calls";
    case ReceivingState::off:
        break;
    }
    return signedIn ? "Calls off" : "Calls off — not signed in";
}

// A nullopt mode is shown as "Mixed"; makeGroup passes a group's selection here, so a group with
// no single selection gets that word in its title.
std::string modeText(std::optional<LineMode> mode) {
    return mode ? std::string(mode->label()) : std::string("Mixed");
}

// Falls back to the raw line identifier when the config has no policy for it, so unknown lines
// still get a name.
std::string lineName(const std::string& line, const ShellConfig& config) {
    const auto policy = config.lines.find(line);
    return policy != config.lines.end() ? policy->second.label : line;
}

// The pointer's monitor wins, and the first rect that contains it is chosen, so overlapping rects
// resolve to the lower index. Without a hit the primary index is used only if it is in range, so
// an empty list always gives nullopt.
std::optional<std::size_t> panelMonitor(const std::vector<Rect>& monitors,
                                        std::optional<Point> pointer,
                                        std::optional<std::size_t> primary) {
    if (pointer) {
        for (std::size_t index = 0; index < monitors.size(); ++index) {
            if (monitors[index].contains(pointer->x, pointer->y)) {
                return index;
            }
        }
    }
    if (primary && *primary < monitors.size()) {
        return primary;
    }
    return std::nullopt;
}

// Right-aligns the panel under the top margin. With workArea.x 100, width 1920 and panel width
// 360, x is 1660 minus kPanelRightMargin; nothing clamps a panel wider than the area.
Point panelOrigin(const Rect& workArea, int width) {
    return Point{
        .x = workArea.x + workArea.width - width - kPanelRightMargin,
        .y = workArea.y + kPanelTopMargin,
    };
}

// The silenced symbol is used only when the line has a policy and that policy's audio is off;
// lines without a policy show the incoming symbol. One remaining value feeds both the text and the
// bar, so 12 becomes "12s" and 12.0.
CallCard callCard(const ActiveCall& call, Date now, const ShellConfig& config,
                  const std::optional<CallContextState>& context) {
    const auto policy = config.lines.find(call.call.line);
    const int remaining = call.remaining(now);
    CallCard card{
        .id = call.call.id,
        .lineName = lineName(call.call.line, config),
        .symbol =
            std::string(policy != config.lines.end() && !policy->second.audio ? kSilencedSymbol
                                                                              : kIncomingSymbol),
        .remainingText = std::to_string(remaining) + "s",
        .barValue = static_cast<double>(remaining),
        .caller = call.call.displayName().value_or("Unknown caller"),
        .number = PhoneFormat::display(call.call.callerNumber),
        .context = {},
        .canOpenCard = call.call.portalPath().has_value(),
    };
    // No context and a loading context both leave card.context as initialized. A loaded context
    // with no fields maps to none rather than fields, so an empty result is told apart from one
    // with fields.
    if (context) {
        switch (context->kind) {
        case CallContextState::Kind::loading:
            break;
        case CallContextState::Kind::failed:
            card.context.kind = CardContext::Kind::failed;
            break;
        case CallContextState::Kind::loaded:
            card.context.kind = context->context.fields.empty() ? CardContext::Kind::none
                                                                : CardContext::Kind::fields;
            card.context.fields = context->context.fields;
            break;
        }
    }
    return card;
}

// notReceiving overrides ringing and is the only state that sets alert; every other state picks
// the icon from ringing alone.
TrayIcon trayIcon(ReceivingState state, bool ringing) {
    if (state == ReceivingState::notReceiving) {
        return TrayIcon{.name = std::string(kIconNotReceiving), .alert = true};
    }
    return TrayIcon{.name = std::string(ringing ? kIconRinging : kIconIdle)};
}

namespace {

// Menu titles append the current mode, such as "All lines — Mixed" for a nullopt selection. Each
// choice becomes a toggle that is on when it equals the selection, and saves is set exactly when
// it is not on.
LineModeGroup makeGroup(std::string name, std::vector<std::string> lines,
                        const std::vector<LineMode>& choices, std::optional<LineMode> selection,
                        bool menuTitle) {
    LineModeGroup group{
        .title = menuTitle ? name + " — " + modeText(selection) : std::move(name),
        .lines = std::move(lines),
        .toggles = {},
        .selection = selection,
    };
    for (const LineMode mode : choices) {
        const bool on = selection == mode;
        group.toggles.push_back(ModeToggle{
            .mode = mode,
            .label = std::string(mode.label()),
            .on = on,
            .saves = !on,
        });
    }
    return group;
}

} // namespace

std::vector<LineModeGroup> lineModeGroups(const StaffShellPrefs& prefs, const ShellConfig& config,
                                          bool menuTitles) {
    const std::vector<std::string> lines = prefs.configuredLines(config);
    // With no configured lines no groups are returned, not even "All lines"; callsMenu relies on
    // this emptiness to leave out its "Lines" row.
    if (lines.empty()) {
        return {};
    }
    std::vector<LineModeGroup> groups;
    // The first group covers every line with the combined mode, followed by one group per line in
    // configured order.
    groups.push_back(makeGroup("All lines", lines, prefs.choices(lines, config),
                               prefs.combinedMode(lines, config), menuTitles));
    for (const std::string& line : lines) {
        groups.push_back(makeGroup(lineName(line, config), {line}, prefs.choices(line, config),
                                   prefs.effectiveMode(line, config), menuTitles));
    }
    return groups;
}

CallsMenu callsMenu(const CallsMenuState& state) {
    using Kind = MenuRow::Kind;
    CallsMenu menu;
    // Rows get no call id here; call rows set it on the last row right after adding it.
    auto add = [&menu](Kind kind, std::string label = {}, bool enabled = true) {
        menu.rows.push_back(
            MenuRow{.kind = kind, .label = std::move(label), .enabled = enabled, .call = {}});
    };
    // The status row and the notifications warning are disabled text rows.
    add(Kind::text, statusText(state.receiving, state.signedIn, state.prefs, state.config), false);
    if (!state.notificationsAllowed) {
        add(Kind::text, "Notifications are off", false);
    }
    add(Kind::divider);
    for (const ActiveCall& call : state.panel) {
        const std::string who =
            call.call.displayName().value_or(PhoneFormat::display(call.call.callerNumber));
        add(Kind::call, lineName(call.call.line, state.config) + " — " + who);
        menu.rows.back().call = call.call.id;
    }
    // The second divider appears only when call rows were added, so no two dividers sit together.
    if (!state.panel.empty()) {
        add(Kind::divider);
    }
    add(Kind::openMain, "Open Ostral Admin");
    if (state.prefs) {
        menu.lines = lineModeGroups(*state.prefs, state.config, true);
    }
    if (!menu.lines.empty()) {
        add(Kind::lines, "Lines");
    }
    add(Kind::ringSettings, "Ring Settings…");
    add(Kind::testRing, "Test Ring");
    add(Kind::divider);
    // A ready version turns the row into installUpdate; otherwise the check row is enabled only
    // when updatesEnabled is set.
    if (state.readyVersion) {
        add(Kind::installUpdate, updateButtonTitle(state.readyVersion));
    } else {
        add(Kind::checkForUpdates, updateButtonTitle(std::nullopt), state.updatesEnabled);
    }
    add(Kind::quit, "Quit Ostral Admin");
    return menu;
}

std::vector<DeviceChoice> deviceChoices(const std::vector<OutputDevice>& devices) {
    // The system default comes first with no uid, so each device's index here is one above its
    // index in devices.
    std::vector<DeviceChoice> choices{{.uid = std::nullopt, .name = "System default output"}};
    for (const OutputDevice& device : devices) {
        choices.push_back(DeviceChoice{.uid = device.uid, .name = device.name});
    }
    return choices;
}

std::optional<std::size_t> chosenDevice(const std::vector<DeviceChoice>& choices,
                                        const std::optional<std::string>& uid) {
    // Optionals compare by value, so a nullopt uid matches the default entry at index 0, duplicate
    // uids resolve to the first, and an unknown uid gives nullopt.
    const auto found =
        std::find_if(choices.begin(), choices.end(),
                     [&uid](const DeviceChoice& choice) { return choice.uid == uid; });
    if (found == choices.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - choices.begin());
}

double initialVolume(const std::optional<StaffShellPrefs>& prefs) {
    // Without prefs the ring volume starts at 1.0.
    return prefs ? prefs->effectiveRingVolume() : 1.0;
}

std::string updateButtonTitle(const std::optional<std::string>& readyVersion) {
    return readyVersion ? "Relaunch to Update to " + *readyVersion
                        : std::string("Check for Updates…");
}

std::string hotkeyToggleLabel() {
    return "Open search with " + std::string(kHotkeyName) + " from any app";
}

std::string hotkeyInUseText() {
    return std::string(kHotkeyName) + " is already used by another app.";
}

} // namespace ostral::CallSurfaces

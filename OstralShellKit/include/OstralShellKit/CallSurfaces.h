#pragma once

#include <OstralShellKit/CallContext.h>
#include <OstralShellKit/CallRegistry.h>
#include <OstralShellKit/Date.h>
#include <OstralShellKit/LineMode.h>
#include <OstralShellKit/ReceivingHealth.h>
#include <OstralShellKit/ShellConfig.h>
#include <OstralShellKit/StaffShellPrefs.h>
#include <OstralShellKit/Uuid.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the call surfaces show, computed from the call center's state: the floating panel's
// cards and its corner, the tray's icon and calls menu, and the ring settings window's sections.
// The views draw these and decide nothing themselves.
namespace ostral::CallSurfaces {

// ---- Shared texts

// The tray's first row and the settings' summary: whether the desk receives calls.
std::string statusText(ReceivingState state, bool signedIn,
                       const std::optional<StaffShellPrefs>& prefs, const ShellConfig& config);

// "Ring", "Silent" or "Off"; "Mixed" for lines that differ.
std::string modeText(std::optional<LineMode> mode);

// The line's label from its policy, or the raw key for a line the configuration lacks.
std::string lineName(const std::string& line, const ShellConfig& config);

// ---- The floating call panel

// The panel sits this far from the right and the top of the usable area of its monitor.
inline constexpr int kPanelRightMargin = 16;
inline constexpr int kPanelTopMargin = 12;
inline constexpr int kPanelWidth = 380;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
    bool operator==(const Rect&) const = default;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// The monitor the panel goes to: the first whose frame holds the pointer, else the primary one;
// none when neither is known (the panel then stays where it was).
std::optional<std::size_t> panelMonitor(const std::vector<Rect>& monitors,
                                        std::optional<Point> pointer,
                                        std::optional<std::size_t> primary);

// The top left corner of a panel `width` wide whose top right corner sits 16 from the right and
// 12 from the top of `workArea` (top-left origin, as X and GTK count).
Point panelOrigin(const Rect& workArea, int width);

// The context row of a card.
struct CardContext {
    enum class Kind { loading, failed, none, fields };
    Kind kind = Kind::loading;
    std::vector<CallContextField> fields;

    bool operator==(const CardContext&) const = default;
};

// One ringing call as its card shows it.
struct CallCard {
    Uuid id;
    // The line's name and its icon: a phone, or a crossed-out bell for a line without audio.
    std::string lineName;
    std::string symbol;
    // The seconds of ringing left as "27s", and the same number for the draining bar (of 30).
    std::string remainingText;
    double barValue = 0;
    std::string caller;
    std::string number;
    CardContext context;
    // "Open Card" is offered only for a call matched to a record the portal can open.
    bool canOpenCard = false;

    bool operator==(const CallCard&) const = default;
};

inline constexpr std::string_view kIncomingSymbol = "phone.arrow.down.left";
inline constexpr std::string_view kSilencedSymbol = "bell.slash";

CallCard callCard(const ActiveCall& call, Date now, const ShellConfig& config,
                  const std::optional<CallContextState>& context);

// ---- The tray

struct TrayIcon {
    // An icon the application ships (named as in its icon folder).
    std::string name;
    // Drawn in red rather than in the panel's own colour.
    bool alert = false;
    std::string description = "Ostral calls";

    bool operator==(const TrayIcon&) const = default;
};

inline constexpr std::string_view kIconIdle = "ostral-calls";
inline constexpr std::string_view kIconRinging = "ostral-calls-ringing";
inline constexpr std::string_view kIconNotReceiving = "ostral-calls-off";

TrayIcon trayIcon(ReceivingState state, bool ringing);

// One choice of a line mode submenu.
struct ModeToggle {
    LineMode mode = LineMode::ring;
    std::string label;
    // Shown as chosen.
    bool on = false;
    // Choosing it saves the mode; choosing the mode already in force does nothing.
    bool saves = false;

    bool operator==(const ModeToggle&) const = default;
};

// A submenu (or a picker) that sets the mode of `lines`.
struct LineModeGroup {
    std::string title;
    std::vector<std::string> lines;
    std::vector<ModeToggle> toggles;
    // The mode in force, none when the lines differ.
    std::optional<LineMode> selection;

    bool operator==(const LineModeGroup&) const = default;
};

// "All lines" first, then one group per line in preference order; empty without lines.
// `menuTitles` adds " — " and the mode to the titles, as the menu shows them; the settings
// window's pickers show the bare names.
std::vector<LineModeGroup> lineModeGroups(const StaffShellPrefs& prefs, const ShellConfig& config,
                                          bool menuTitles);

struct MenuRow {
    enum class Kind {
        text,
        divider,
        call,
        openMain,
        lines,
        ringSettings,
        testRing,
        installUpdate,
        checkForUpdates,
        quit,
    };

    Kind kind = Kind::text;
    std::string label;
    bool enabled = true;
    // For a call row.
    std::optional<Uuid> call;

    bool operator==(const MenuRow&) const = default;
};

struct CallsMenuState {
    ReceivingState receiving = ReceivingState::off;
    bool signedIn = false;
    bool notificationsAllowed = true;
    std::vector<ActiveCall> panel;
    ShellConfig config = ShellConfig::standard();
    std::optional<StaffShellPrefs> prefs;
    std::optional<std::string> readyVersion;
    bool updatesEnabled = false;
};

struct CallsMenu {
    std::vector<MenuRow> rows;
    // The content of the "Lines" row, present only when there is such a row.
    std::vector<LineModeGroup> lines;

    bool operator==(const CallsMenu&) const = default;
};

CallsMenu callsMenu(const CallsMenuState& state);

// ---- The ring settings window

inline constexpr std::string_view kHotkeyName = "⌃⌥Space";

struct DeviceChoice {
    // None: the system's default output.
    std::optional<std::string> uid;
    std::string name;

    bool operator==(const DeviceChoice&) const = default;
};

// "System default output" first, then every device in the system's order.
struct OutputDevice {
    std::string uid;
    std::string name;
};
std::vector<DeviceChoice> deviceChoices(const std::vector<OutputDevice>& devices);

// The entry showing `uid`: the default entry for none, none at all for a device that is gone.
std::optional<std::size_t> chosenDevice(const std::vector<DeviceChoice>& choices,
                                        const std::optional<std::string>& uid);

// The volume the window starts with: the saved one within 0 to 1, full without preferences.
double initialVolume(const std::optional<StaffShellPrefs>& prefs);

// "Relaunch to Update to 1.4.0" while an update waits, otherwise "Check for Updates…".
std::string updateButtonTitle(const std::optional<std::string>& readyVersion);

std::string hotkeyToggleLabel();
std::string hotkeyInUseText();

} // namespace ostral::CallSurfaces

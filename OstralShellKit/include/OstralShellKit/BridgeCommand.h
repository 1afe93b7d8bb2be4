#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostral {

// One sidebar entry the portal page publishes.
struct ShellNavItem {
    // The item's identity, from the page's "id"; also its identifier in lists.
    std::string key;
    std::string title;
    // The portal path the item opens; it passes BridgeValidator::isSafePath.
    std::string path;
    // The name of the symbol image shown as the item's icon.
    std::string symbol;
    std::optional<std::string> group;
    // A count shown with the item, 0 to 9999.
    std::optional<int> badge;

    bool operator==(const ShellNavItem&) const = default;
};

// Where an "openWindow" request opens its path. It has no wire form of its own: the validator
// derives it from the message's "tab" and "beside" flags.
enum class WindowPlacement { tab, window, beside };

// Which kinds of scanned document the page accepts.
class ScanAccept {
public:
    enum Value : std::uint8_t { pdf, image, any };

    static const std::array<ScanAccept, 3> allCases;

    constexpr ScanAccept(Value value)
        : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Only the exact raw values "pdf", "image" and "any" parse.
    static std::optional<ScanAccept> fromRawValue(std::string_view text);
    std::string_view rawValue() const;

private:
    Value value_;
};

inline constexpr std::array<ScanAccept, 3> ScanAccept::allCases{ScanAccept::pdf, ScanAccept::image,
                                                                ScanAccept::any};

// The cases of BridgeCommand, one per message type the page may send, with their payloads.
namespace BridgeCommands {

// The page's sidebar items, in the page's order; an empty list clears the sidebar.
struct SetNavigation {
    std::vector<ShellNavItem> items;
    bool operator==(const SetNavigation&) const = default;
};

// The portal path the page now shows.
struct SetActivePath {
    std::string path;
    bool operator==(const SetActivePath&) const = default;
};

// A North American number in E.164 form ("+1" and ten digits) to call through the Quo app.
struct Dial {
    std::string e164;
    bool operator==(const Dial&) const = default;
};

// An https URL with a host, or a mailto URL, to open with the system's default handler; the text
// as the page sent it.
struct OpenExternal {
    std::string url;
    bool operator==(const OpenExternal&) const = default;
};

// Fresher tokens the page offers for the shell's session.
struct AdoptSession {
    std::string accessToken;
    std::string refreshToken;
    bool operator==(const AdoptSession&) const = default;
};

// A signed link of the backend's file storage, as the page sent it, and the title of the viewer
// window.
struct OpenPdf {
    std::string url;
    std::optional<std::string> title;
    bool operator==(const OpenPdf&) const = default;
};

// A request to import a scan from a nearby device, answered with the page's `id`.
struct Scan {
    std::string id;
    ScanAccept accept;
    bool operator==(const Scan&) const = default;
};

struct OpenWindow {
    std::string path;
    WindowPlacement placement = WindowPlacement::window;
    bool operator==(const OpenWindow&) const = default;
};

// A notification to post; `path` is the portal path a click opens.
struct Notify {
    std::optional<std::string> id;
    std::string title;
    std::string body;
    std::optional<std::string> path;
    bool operator==(const Notify&) const = default;
};

struct SignOut {
    bool operator==(const SignOut&) const = default;
};

// Bring the Quo app forward.
struct FocusQuo {
    bool operator==(const FocusQuo&) const = default;
};

} // namespace BridgeCommands

// What the portal page asks the shell to do, once the validator has accepted the message.
// Commands compare equal when case and payload are equal.
using BridgeCommand =
    std::variant<BridgeCommands::SetNavigation, BridgeCommands::SetActivePath, BridgeCommands::Dial,
                 BridgeCommands::OpenExternal, BridgeCommands::AdoptSession,
                 BridgeCommands::OpenPdf, BridgeCommands::Scan, BridgeCommands::OpenWindow,
                 BridgeCommands::Notify, BridgeCommands::SignOut, BridgeCommands::FocusQuo>;

} // namespace ostral

#pragma once

#include <OstralAdmin/Platform/GlobalKeyGrab.h>

#include <string>

namespace ostral {

// The application's login item as an XDG autostart entry:
// `$XDG_CONFIG_HOME/autostart/com.ostral.admin.desktop`, which every desktop that follows the
// freedesktop autostart rules starts at login. An entry that the user hid counts as off.
class XdgAutostart final : public LoginItemService {
public:
    static std::string defaultPath();

    // `program` is what the entry starts.
    explicit XdgAutostart(std::string program, std::string path = defaultPath());

    bool isEnabled() const override;
    std::optional<std::string> setEnabled(bool on) override;

private:
    std::string program_;
    std::string path_;
};

} // namespace ostral

#pragma once

#include <OstralAdmin/Platform/GlobalKeyGrab.h>

#include <string>

namespace ostral {

// The application's login item as an XDG autostart entry:
// `$XDG_CONFIG_HOME/autostart/com.ostral.admin.desktop`, which every desktop that follows the
// freedesktop autostart rules starts at login. An entry that the user hid counts as off.
//
// The entry is written from the installed template (share/ostral-admin/autostart beside the
// program's bin/ folder) where there is one, with the program's own path to start; without one,
// from the keys every entry needs.
class XdgAutostart final : public LoginItemService {
public:
    static std::string defaultPath();
    static std::string templateFor(const std::string& program);

    // `program` is what the entry starts.
    explicit XdgAutostart(const std::string& program, std::string path = defaultPath());
    XdgAutostart(std::string program, std::string path, std::string templatePath);

    bool isEnabled() const override;
    std::optional<std::string> setEnabled(bool on) override;

private:
    std::string program_;
    std::string path_;
    std::string template_;
};

} // namespace ostral

#pragma once

#include <OstralAdmin/Platform/UserDefaults.h>

#include <glib.h>

#include <string>

namespace ostral {

// The user defaults in a key file, `$XDG_CONFIG_HOME/ostral-admin/defaults.ini` unless told
// otherwise, replaced as a whole on each write so that a crash never leaves half a file.
// An unreadable file counts as empty. Main thread only.
class KeyFileDefaults final : public UserDefaults {
public:
    static std::string defaultPath();

    explicit KeyFileDefaults(std::string path = defaultPath());
    ~KeyFileDefaults() override;
    KeyFileDefaults(const KeyFileDefaults&) = delete;
    KeyFileDefaults& operator=(const KeyFileDefaults&) = delete;

    std::optional<bool> boolValue(const std::string& key) const override;
    bool setBool(const std::string& key, bool value) override;

private:
    std::string path_;
    GKeyFile* file_;
};

} // namespace ostral

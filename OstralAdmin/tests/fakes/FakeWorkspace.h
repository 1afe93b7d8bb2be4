#pragma once

#include <OstralAdmin/Platform/Workspace.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostral::fakes {

// A workspace that records what it is asked to open, launch and reveal. Applications count as
// installed when their desktop id (with or without ".desktop") is in `installed`; opening with or
// launching an application that is not installed fails, as it does on a desktop, and is recorded
// all the same.
class FakeWorkspace final : public Workspace {
public:
    bool openURL(const std::string& url) override {
        openedURLs.push_back(url);
        return openURLResult;
    }

    bool isInstalled(const std::string& desktopId) override {
        for (const std::string& id : installed) {
            if (withoutSuffix(id) == withoutSuffix(desktopId)) {
                return true;
            }
        }
        return false;
    }

    bool openURLWith(const std::string& url, const std::string& desktopId) override {
        openedWith.emplace_back(url, desktopId);
        return openURLWithResult && isInstalled(desktopId);
    }

    bool launch(const std::string& desktopId) override {
        launches.push_back(desktopId);
        return launchResult && isInstalled(desktopId);
    }

    bool openFile(const std::string& path) override {
        openedFiles.push_back(path);
        return openFileResult;
    }

    void reveal(const std::vector<std::string>& paths) override { reveals.push_back(paths); }

    // Whether anything at all was opened, launched or revealed.
    bool touched() const {
        return !openedURLs.empty() || !openedWith.empty() || !launches.empty() ||
               !openedFiles.empty() || !reveals.empty();
    }

    std::set<std::string> installed;
    bool openURLResult = true;
    bool openURLWithResult = true;
    bool launchResult = true;
    bool openFileResult = true;

    std::vector<std::string> openedURLs;
    // (URL, desktop id) pairs.
    std::vector<std::pair<std::string, std::string>> openedWith;
    std::vector<std::string> launches;
    std::vector<std::string> openedFiles;
    std::vector<std::vector<std::string>> reveals;

private:
    static std::string withoutSuffix(const std::string& desktopId) {
        constexpr std::string_view suffix = ".desktop";
        return desktopId.ends_with(suffix) ? desktopId.substr(0, desktopId.size() - suffix.size())
                                           : desktopId;
    }
};

} // namespace ostral::fakes

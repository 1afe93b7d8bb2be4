#pragma once

#include <string>
#include <vector>

namespace ostral {

// The desktop's applications and file manager: opening URLs and files with the applications the
// user chose for them, launching an application by its desktop id, and showing files in the file
// manager. Main thread only. Each operation that returns false has logged why.
//
// A desktop id names an application's .desktop entry ("org.example.App" or
// "org.example.App.desktop"; both forms are accepted).
class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens `url` with the system's default handler for its scheme. False when no handler could
    // be launched.
    virtual bool openURL(const std::string& url) = 0;

    // Whether the application with `desktopId` is installed for this user.
    virtual bool isInstalled(const std::string& desktopId) = 0;

    // Opens `url` with the application `desktopId`. False when the application is not installed
    // or could not be launched.
    virtual bool openURLWith(const std::string& url, const std::string& desktopId) = 0;

    // Launches the application `desktopId`; one that is already running is brought forward by the
    // desktop (or by the application itself, for single-instance applications).
    virtual bool launch(const std::string& desktopId) = 0;

    // Opens the local file at `path` with the default application for its type.
    virtual bool openFile(const std::string& path) = 0;

    // Shows the files in the file manager, selected. Returns at once: the file manager answers
    // later, and when none does the folders that hold the files are opened instead.
    virtual void reveal(const std::vector<std::string>& paths) = 0;
};

} // namespace ostral

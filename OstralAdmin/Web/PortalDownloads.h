#pragma once

#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostral {

class Workspace;

// The name of a download in `folder`: the last component of `suggested` ("download" when that is
// empty or hidden), numbered "name (2).ext", "name (3).ext", ... while `exists` says a file has
// the name, its stem shortened (keeping the extension, and whole UTF-8 characters) so that the
// name, number included, takes at most `maxNameBytes` bytes. Never a path outside `folder`.
std::string downloadDestination(const std::string& folder, std::string_view suggested,
                                const std::function<bool(const std::string&)>& exists,
                                std::size_t maxNameBytes = 255);

// The downloads of one portal web view: each is written to the downloads folder under a name
// that `downloadDestination` picks, and a download asked for from a new-window link is opened
// (a PDF or an image) or revealed when it finishes. A download that fails is reported through
// `reportFailure`. Main thread only.
class PortalDownloads {
public:
    struct Admission {
        bool admitted = true;
        bool mayOpen = true;
    };

    struct Parts {
        // Shared by every portal view; each view takes the downloads of its own view only.
        WebKitWebContext* context = nullptr;
        // Must outlive this object.
        WebKitWebView* view = nullptr;
        std::shared_ptr<Workspace> workspace;
        // Absent: the user's downloads folder, or the temporary folder when the system names
        // none.
        std::optional<std::string> folder;
        std::function<void(const std::string& message)> reportFailure;
        // Decides each download the engine starts for the view: whether it may go on, and
        // whether it may be opened or revealed when done. Absent: every one may.
        std::function<Admission(WebKitDownload*)> admit;
        // Runs the opening or revealing of a finished download, now or later (while the desk
        // is locked); absent: at once.
        std::function<void(std::function<void()>)> whenUnlocked;
    };

    explicit PortalDownloads(Parts parts);
    PortalDownloads(const PortalDownloads&) = delete;
    PortalDownloads& operator=(const PortalDownloads&) = delete;

    // Takes `download` (of this view) into this object's care; with `openWhenDone`, the file is
    // opened or revealed when it finishes, unless its admission said it may not be. Null is
    // ignored.
    void adopt(WebKitDownload* download, bool openWhenDone);

private:
    // One download in this object's care, held until it finishes so that this object lets go
    // of it before the engine does.
    struct Download {
        support::GObjectPtr<WebKitDownload> object;
        std::optional<std::string> destination;
        bool openWhenDone = false;
        bool mayOpen = true;
        support::SignalConnection decideDestination;
        support::SignalConnection finished;
        support::SignalConnection failed;
    };

    std::string folder() const;
    bool decideDestination(WebKitDownload* download, const char* suggested);
    void finish(WebKitDownload* download);
    void fail(WebKitDownload* download, const GError* error);

    Parts parts_;
    // Keyed by the download object's address.
    std::map<const void*, Download> downloads_;
    support::SignalConnection started_;
};

} // namespace ostral

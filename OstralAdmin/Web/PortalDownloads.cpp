#include <OstralAdmin/Platform/Workspace.h>
#include <OstralAdmin/Web/PortalDownloads.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <utility>

namespace ostral {

namespace {

bool fileExists(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) != FALSE;
}

// Whether the file is a PDF or an image by its name: those are opened when done, the rest
// revealed.
bool opensWhenDone(const std::string& path) {
    support::GCharPtr type(g_content_type_guess(path.c_str(), nullptr, 0, nullptr));
    if (!type) {
        return false;
    }
    support::GCharPtr mime(g_content_type_get_mime_type(type.get()));
    const std::string mimeType = mime ? mime.get() : "";
    return mimeType == "application/pdf" || mimeType.rfind("image/", 0) == 0;
}

} // namespace

namespace {

// The longest prefix of `text` of at most `bytes` bytes that does not split a UTF-8 character.
std::string prefixOf(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
        --cut;
    }
    return text.substr(0, cut);
}

// What the engine appends to a download's name while it writes the file.
constexpr std::string_view kEngineSuffix = ".wkdownload";

// An extension longer than this is no extension a person would want kept whole.
constexpr std::size_t kLongestKeptExtension = 32;

} // namespace

std::string downloadDestination(const std::string& folder, std::string_view suggested,
                                const std::function<bool(const std::string&)>& exists,
                                std::size_t maxNameBytes) {
    std::string name(suggested);
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    if (name.empty() || name.front() == '.') {
        name = "download";
    }
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    // A single component that does not start with "." cannot leave the folder; the check stays
    // for what a file system might still make of the name.
    const auto inside = [&](const std::string& candidateName) {
        const std::string candidate = base + "/" + candidateName;
        support::GCharPtr canonical(g_canonicalize_filename(candidate.c_str(), nullptr));
        support::GCharPtr canonicalFolder(g_canonicalize_filename(base.c_str(), nullptr));
        const std::string prefix = std::string(canonicalFolder.get()) + "/";
        return std::string(canonical.get()).rfind(prefix, 0) == 0;
    };
    if (!inside(name)) {
        name = "download";
    }
    const auto dot = name.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && dot > 0 && name.size() - dot - 1 <= kLongestKeptExtension;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot + 1) : "";
    // The name with `suffix` (" (2)") after its stem, the stem shortened so that the whole
    // name fits what the file system allows.
    const auto compose = [&](const std::string& suffix) {
        const std::string tail = suffix + (hasExtension ? "." + extension : "");
        const std::string head =
            prefixOf(stem, maxNameBytes > tail.size() ? maxNameBytes - tail.size() : 0);
        // No room for the stem beside the extension (a file system of very short names): the
        // extension goes.
        const std::string composed =
            head.empty() ? prefixOf("download" + suffix, maxNameBytes) : head + tail;
        return inside(composed) ? composed : std::string("download");
    };
    std::string candidate = base + "/" + compose("");
    for (int n = 2; exists(candidate); ++n) {
        candidate = base + "/" + compose(" (" + std::to_string(n) + ")");
    }
    return candidate;
}

PortalDownloads::PortalDownloads(Parts parts)
    : parts_(std::move(parts)) {
    started_ = support::connectSignal<void(WebKitWebContext*, WebKitDownload*)>(
        parts_.context, "download-started", [this](WebKitWebContext*, WebKitDownload* download) {
            // The context is shared by every portal view; each takes its own downloads.
            if (webkit_download_get_web_view(download) != parts_.view) {
                return;
            }
            const Admission admission = parts_.admit ? parts_.admit(download) : Admission{};
            if (!admission.admitted) {
                webkit_download_cancel(download);
                return;
            }
            adopt(download, false);
            if (const auto entry = downloads_.find(download); entry != downloads_.end()) {
                entry->second.mayOpen = admission.mayOpen;
            }
        });
}

std::string PortalDownloads::folder() const {
    if (parts_.folder) {
        return *parts_.folder;
    }
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder != nullptr ? folder : g_get_tmp_dir();
}

void PortalDownloads::adopt(WebKitDownload* download, bool openWhenDone) {
    if (download == nullptr) {
        return;
    }
    const auto [found, added] = downloads_.try_emplace(download);
    Download& entry = found->second;
    entry.openWhenDone = entry.openWhenDone || openWhenDone;
    if (!added) {
        return;
    }
    entry.object = support::retainGObject(download);
    entry.decideDestination = support::connectSignal<gboolean(WebKitDownload*, gchar*)>(
        download, "decide-destination", [this](WebKitDownload* object, gchar* suggested) {
            return decideDestination(object, suggested) ? TRUE : FALSE;
        });
    entry.finished = support::connectSignal<void(WebKitDownload*)>(
        download, "finished", [this](WebKitDownload* object) { finish(object); });
    entry.failed = support::connectSignal<void(WebKitDownload*, GError*)>(
        download, "failed", [this](WebKitDownload* object, GError* error) { fail(object, error); });
}

bool PortalDownloads::decideDestination(WebKitDownload* download, const char* suggested) {
    const std::string target = folder();
    g_mkdir_with_parents(target.c_str(), 0700);
    // The longest name the downloads folder's file system takes (255 bytes on most), less what
    // the engine appends to the name of the file it writes until the download completes.
    const long nameMax = pathconf(target.c_str(), _PC_NAME_MAX);
    const std::size_t longest = nameMax > 0 ? static_cast<std::size_t>(nameMax) : 255;
    const std::string destination = downloadDestination(
        target, suggested != nullptr ? suggested : "", fileExists,
        longest > kEngineSuffix.size() ? longest - kEngineSuffix.size() : longest);
    if (const auto entry = downloads_.find(download); entry != downloads_.end()) {
        entry->second.destination = destination;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination.c_str());
    return true;
}

void PortalDownloads::finish(WebKitDownload* download) {
    // The record leaves the map now and lets go of the download, and of its handlers, at the end
    // of this handler; the engine holds the download for the signal meanwhile.
    auto record = downloads_.extract(download);
    if (record.empty()) {
        return;
    }
    const Download& entry = record.mapped();
    if (!entry.openWhenDone || !entry.mayOpen || !entry.destination || !parts_.workspace) {
        return;
    }
    auto open = [workspace = parts_.workspace, path = *entry.destination] {
        if (opensWhenDone(path)) {
            workspace->openFile(path);
        } else {
            workspace->reveal({path});
        }
    };
    if (parts_.whenUnlocked) {
        parts_.whenUnlocked(std::move(open));
    } else {
        open();
    }
}

void PortalDownloads::fail(WebKitDownload* download, const GError* error) {
    // "finished" follows "failed"; with nothing to open it does nothing more.
    if (const auto entry = downloads_.find(download); entry != downloads_.end()) {
        entry->second.destination.reset();
        entry->second.openWhenDone = false;
    }
    if (parts_.reportFailure) {
        parts_.reportFailure("Download failed: " + support::errorMessage(error));
    }
}

} // namespace ostral

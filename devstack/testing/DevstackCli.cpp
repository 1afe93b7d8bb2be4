/*
 * Runs the devstack script as a child process and creates test users through it.
 * devstackScriptPath takes the script from an environment variable or from the source folder set
 * at build time. runDevstack builds the argument list, inserting the environment's data folder
 * right after the subcommand, captures both output streams and records the exit code. makeUser
 * invents a unique email and calls add-user, then takes the new user's id from the script's
 * standard output. GLib objects, errors and strings are held by unique_ptr deleters, so each
 * return path frees them.
 */
#include "DevstackCli.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace ostral::devstack {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

// Strips whitespace from both ends, first the tail, then the head: "  ab\n" becomes "ab".
std::string trimmed(std::string text) {
    const auto notSpace = [](unsigned char c) { return std::isspace(c) == 0; };
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    return text;
}

// Email addresses allow more, but a prefix made of these keeps the address obviously valid.
std::string emailSafe(std::string_view prefix) {
    // Keeps only letters, digits, '.', '-' and '_', lowercased, so "Jo Smith!" becomes "josmith".
    // An empty result falls back to "user".
    std::string safe;
    for (const char c : prefix) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '.' || c == '-' || c == '_') {
            safe += static_cast<char>(std::tolower(byte));
        }
    }
    return safe.empty() ? std::string("user") : safe;
}

} // namespace

std::string devstackScriptPath() {
    // An empty variable counts as unset.
    if (const char* path = std::getenv("OSTRAL_DEVSTACK_SCRIPT");
        path != nullptr && *path != '\0') {
        return path;
    }
    // The build names the source folder; __FILE__ would not do, since a compiler cache may make
    // it relative to the build tree.
    return (std::filesystem::path(OSTRAL_DEVSTACK_SOURCE_DIR) / "devstack").string();
}

CommandResult runDevstack(const DevstackEnv& env, const std::vector<std::string>& args) {
    CommandResult result;
    const std::string script = devstackScriptPath();
    const std::string dir = env.get("OSTRAL_DEVSTACK_DIR");

    // The argument pointers point into script, args and dir, which stay alive until the process
    // has been spawned. With dir "/d", {"add-user", "a"} becomes script add-user --dir /d a. The
    // final nullptr ends the list, as g_subprocess_newv requires.
    std::vector<const gchar*> argv{script.c_str()};
    for (std::size_t i = 0; i < args.size(); ++i) {
        argv.push_back(args[i].c_str());
        if (i == 0 && !dir.empty()) {
            argv.push_back("--dir");
            argv.push_back(dir.c_str());
        }
    }
    argv.push_back(nullptr);

    GError* rawError = nullptr;
    std::unique_ptr<GSubprocess, GObjectUnref> process(
        g_subprocess_newv(argv.data(),
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDERR_PIPE),
                          &rawError));
    std::unique_ptr<GError, GErrorFree> error(rawError);
    if (!process) {
        result.standardError = error ? error->message : "could not start " + script;
        return result;
    }
    gchar* rawOut = nullptr;
    gchar* rawErr = nullptr;
    // GLib requires a GError out-argument to be null before a call, so it is cleared before reuse.
    rawError = nullptr;
    const gboolean finished =
        g_subprocess_communicate_utf8(process.get(), nullptr, nullptr, &rawOut, &rawErr, &rawError);
    std::unique_ptr<gchar, GFree> out(rawOut);
    std::unique_ptr<gchar, GFree> err(rawErr);
    error.reset(rawError);
    result.standardOutput = out ? out.get() : "";
    result.standardError = err ? err.get() : "";
    // If the output could not be read, the child is killed and reaped, and the exit code is left
    // at CommandResult's default.
    if (!finished) {
        result.standardError += error ? error->message : "the command's output could not be read";
        g_subprocess_force_exit(process.get());
        g_subprocess_wait(process.get(), nullptr, nullptr);
        return result;
    }
    // A child that ended by a signal has no exit status, so exitCode is set only on a normal exit.
    if (g_subprocess_get_if_exited(process.get()) != FALSE) {
        result.exitCode = g_subprocess_get_exit_status(process.get());
    }
    return result;
}

std::optional<TestUser> makeUser(const DevstackEnv& env, std::string_view prefix,
                                 const TestUserOptions& options, std::string* error) {
    TestUser user;
    // The first 12 characters of a random UUID keep emails from clashing across runs: the
    // sanitized prefix, a dash, eight hex digits, a dash and three more.
    user.email = emailSafe(prefix) + "-" + randomUuid().substr(0, 12) + "@ostral.test";
    user.password = "ostral-test-password";

    std::vector<std::string> args{"add-user", user.email, user.password, "--name",
                                  std::string(prefix)};
    // Without a portal role the script is told --no-role explicitly, rather than the flag being
    // left out.
    if (options.portalRole) {
        args.insert(args.end(), {"--role", *options.portalRole});
    } else {
        args.emplace_back("--no-role");
    }
    if (options.lines) {
        args.insert(args.end(), {"--lines", *options.lines});
    }
    const CommandResult result = runDevstack(env, args);
    user.id = trimmed(result.standardOutput);
    // A zero exit is not enough: stdout, once trimmed, must be a 36-character id, the length of a
    // UUID string.
    if (!result.ok() || user.id.size() != 36) {
        if (error != nullptr) {
            *error = "devstack add-user failed (exit " + std::to_string(result.exitCode) +
                     "): " + result.standardError;
        }
        return std::nullopt;
    }
    return user;
}

std::string randomUuid() {
    // The GLib string is copied into the returned std::string before the deleter frees it.
    std::unique_ptr<gchar, GFree> uuid(g_uuid_string_random());
    return uuid.get();
}

} // namespace ostral::devstack

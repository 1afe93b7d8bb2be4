/*
 * Drives a Node process that runs the conformance peer script. The constructor spawns it with the
 * backend URL and anonymous key in its environment and passes all steps as one JSON argument.
 * next() then reads its standard output line by line, and the destructor force-exits and reaps it.
 * When the spawn fails, process_ and out_ stay empty and error_ holds the reason, so next()
 * returns nullopt at once and wait() does nothing. closeInput() has a pipe to close only when the
 * peer was built with withInput.
 */
#include "JsPeer.h"

namespace ostral::devstack {

JsPeer::JsPeer(const DevstackEnv& env, const nlohmann::json& steps, bool withInput) {
    const std::string script = std::string(OSTRAL_DEVSTACK_SOURCE_DIR) + "/conformance/peer.mjs";
    // No standard error flag is set, so the child inherits the test's standard error and Node's
    // diagnostics show up there instead of in next().
    const auto flags = static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_PIPE | (withInput ? G_SUBPROCESS_FLAGS_STDIN_PIPE : 0));
    std::unique_ptr<GSubprocessLauncher, Unref> launcher(g_subprocess_launcher_new(flags));
    g_subprocess_launcher_setenv(launcher.get(), "OSTRAL_DEVSTACK_URL",
                                 env.get("OSTRAL_DEVSTACK_URL").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher.get(), "OSTRAL_DEVSTACK_ANON_KEY",
                                 env.get("OSTRAL_DEVSTACK_ANON_KEY").c_str(), TRUE);
    // The dump is held in a named string so its buffer stays valid for the whole spawn call, which
    // takes it as a plain C string argument.
    const std::string stepsText = steps.dump();
    GError* error = nullptr;
    process_.reset(g_subprocess_launcher_spawn(launcher.get(), &error, "node", script.c_str(),
                                               stepsText.c_str(), nullptr));
    if (!process_) {
        error_ = std::string("node did not start: ") + error->message;
        g_error_free(error);
        return;
    }
    out_.reset(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
}

JsPeer::~JsPeer() {
    if (process_) {
        g_subprocess_force_exit(process_.get());
        g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
}

std::optional<nlohmann::json> JsPeer::next() {
    if (!out_) {
        return std::nullopt;
    }
    gsize length = 0;
    // GIO returns null both at end of stream and on a read or UTF-8 error, and next() treats
    // either as the peer having ended.
    char* text = g_data_input_stream_read_line_utf8(out_.get(), &length, nullptr, nullptr);
    if (text == nullptr) {
        return std::nullopt;
    }
    // Parsing with exceptions off yields a discarded value instead of throwing, so stray non-JSON
    // output becomes an error object that the test can print.
    nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded()) {
        line = {{"error", {{"message", text}}}};
    }
    g_free(text);
    return line;
}

void JsPeer::closeInput() {
    if (process_ != nullptr) {
        if (GOutputStream* input = g_subprocess_get_stdin_pipe(process_.get())) {
            g_output_stream_close(input, nullptr, nullptr);
        }
    }
}

void JsPeer::wait() {
    if (process_) {
        g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
}

} // namespace ostral::devstack

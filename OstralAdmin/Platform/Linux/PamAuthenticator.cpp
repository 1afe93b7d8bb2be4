/*
 * Confirms the current desktop user's password through PAM without blocking the caller.
 * authenticate copies the service, user and secret into an Attempt and hands it to a GTask, whose
 * worker thread calls run. run drives pam_start, pam_authenticate and pam_acct_mgmt, with converse
 * answering prompts from the same Attempt. The Outcome comes back as a heap copy that the
 * coroutine takes once the task completes. The Attempt, with its zeroed secret, is freed together
 * with the task.
 */
#include <OstralAdmin/Platform/Linux/PamAuthenticator.h>
#include <Support/Awaitables.h>
#include <Support/GObjectPtr.h>

#include <gio/gio.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace ostral {

namespace {

struct Attempt {
    std::string service;
    std::string user;
    std::string secret;
    OwnerAuthenticator::Outcome outcome;

    // Writing through volatile keeps the zeroing from being optimised away. Only the bytes in
    // secret are cleared; the copies handed out in converse belong to PAM.
    ~Attempt() {
        // The password does not linger in freed memory.
        volatile char* bytes = secret.data();
        for (std::size_t i = 0; i < secret.size(); ++i) {
            bytes[i] = 0;
        }
    }
};

// Answers PAM's prompts: the password for prompts that hide the answer, nothing for others.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    const auto* attempt = static_cast<const Attempt*>(data);
    // PAM frees the array and each resp with free(), hence calloc. Zeroing leaves a null resp for
    // info and error messages.
    auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (replies == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
            replies[i].resp = ::strdup(attempt->secret.c_str());
        } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            replies[i].resp = ::strdup(attempt->user.c_str());
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

void run(Attempt& attempt) {
    const pam_conv conversation{converse, &attempt};
    pam_handle_t* handle = nullptr;
    // If pam_start fails, handle may stay null; the message lookup and pam_end below check for
    // that.
    int status = pam_start(attempt.service.c_str(), attempt.user.c_str(), &conversation, &handle);
    if (status == PAM_SUCCESS) {
        // An empty password is refused outright.
        status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (status == PAM_SUCCESS) {
        // A correct password still fails here when account management rejects the account.
        status = pam_acct_mgmt(handle, 0);
    }
    const char* text = handle != nullptr ? pam_strerror(handle, status) : "PAM did not start";
    attempt.outcome.detail = text != nullptr ? text : "";
    // For example, a wrong password's PAM_AUTH_ERR maps to refused, while PAM_CONV_ERR or
    // PAM_ABORT map to cancelled.
    attempt.outcome.kind = status == PAM_SUCCESS ? OwnerAuthenticator::Outcome::Kind::confirmed
                           : status == PAM_CONV_ERR || status == PAM_ABORT
                               ? OwnerAuthenticator::Outcome::Kind::cancelled
                               : OwnerAuthenticator::Outcome::Kind::refused;
    if (handle != nullptr) {
        pam_end(handle, status);
    }
}

} // namespace

PamAuthenticator::PamAuthenticator(std::string service)
    : service_(std::move(service))
    , user_(g_get_user_name()) {}

std::optional<std::string> PamAuthenticator::unavailableReason() const {
    // GLib names an unknown user "somebody".
    if (user_.empty() || user_ == "somebody") {
        return "the desktop user is unknown";
    }
    return std::nullopt;
}

support::Task<OwnerAuthenticator::Outcome> PamAuthenticator::authenticate(std::string secret) {
    auto attempt = std::make_unique<Attempt>();
    attempt->service = service_;
    attempt->user = user_;
    attempt->secret = std::move(secret);
    support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
        [&attempt](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            GTask* task = g_task_new(nullptr, cancellable, callback, userData);
            // From here the GTask owns the Attempt and deletes it with the task, leaving the
            // captured unique_ptr empty.
            g_task_set_task_data(task, attempt.release(),
                                 [](gpointer data) { delete static_cast<Attempt*>(data); });
            g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
                auto* current = static_cast<Attempt*>(data);
                run(*current);
                // The outcome is copied because the Attempt is freed with the task.
                g_task_return_pointer(running, new Outcome(current->outcome),
                                      [](gpointer value) { delete static_cast<Outcome*>(value); });
            });
            // g_task_run_in_thread holds its own reference until the thread finishes.
            g_object_unref(task);
        });
    std::unique_ptr<Outcome> outcome(
        static_cast<Outcome*>(g_task_propagate_pointer(G_TASK(result.get()), nullptr)));
    // If no pointer came back, the attempt counts as refused.
    co_return outcome ? *outcome : Outcome{Outcome::Kind::refused, "PAM gave no answer"};
}

} // namespace ostral

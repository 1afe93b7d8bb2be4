/*
 * Routes the web view's script dialogs and file choosers to windows of the shell. A script dialog
 * becomes a GTK message dialog whose response handler owns a reference to the page's dialog,
 * answers it and then destroys the window. Before-unload confirms are left to the engine. A file
 * chooser first asks the page, through a bridge message, which frames hold an activation, and only
 * an answer naming a portal frame alone opens the native chooser, whose response handler owns the
 * request. When a LockHold is given, script dialogs are handed to it to run, and file choosers are
 * refused while it holds.
 */
#include <OstralAdmin/Web/PortalDialogs.h>
#include <OstralAdmin/WebExtension/BridgeWire.h>
#include <OstralAdmin/Workstation/LockHold.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace ostral {

namespace {

using ScriptDialogPtr =
    support::RefPtr<WebKitScriptDialog,
                    support::GLibRefTraits<WebKitScriptDialog, webkit_script_dialog_ref,
                                           webkit_script_dialog_unref>>;

GtkWindow* toplevelOf(GtkWidget* widget) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    // gtk_widget_get_toplevel returns the widget itself when it sits in no window, so this check
    // gives null for an unparented view, and the dialog then opens without a parent.
    return gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

// What a dialog window answers the page with; it lives as long as the window's handler.
struct DialogReply {
    // A reference of its own, so the page's dialog stays valid until the window's handler is
    // disconnected, which the window's destruction does.
    ScriptDialogPtr dialog;
    // The prompt's entry, owned by the dialog's message area; null for every other type, and read
    // only for prompts.
    GtkWidget* entry = nullptr;
};

// Destroy notify of the response handler; it runs when the handler is disconnected, so the reply
// goes with the window.
void freeDialogReply(gpointer data, GClosure*) {
    delete static_cast<DialogReply*>(data);
}

void dialogResponded(GtkDialog* window, gint response, gpointer data) {
    auto* reply = static_cast<DialogReply*>(data);
    WebKitScriptDialog* dialog = reply->dialog.get();
    // Any other response, such as the one closing the window gives, counts as a dismissal.
    const bool ok = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, ok);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // A cancelled prompt leaves the text unset.
        if (ok) {
            webkit_script_dialog_prompt_set_text(dialog,
                                                 gtk_entry_get_text(GTK_ENTRY(reply->entry)));
        }
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    // Must come before the destroy below, which drops the reference the reply holds on this
    // dialog.
    webkit_script_dialog_close(dialog);
    // Frees the reply, and with it the page's dialog.
    gtk_widget_destroy(GTK_WIDGET(window));
}

void openScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    GtkWindow* parent = toplevelOf(GTK_WIDGET(view));
    // No buttons yet: they are added below by type. The page's message is passed through "%s" so
    // that a percent sign in it is shown as written, not read as a format.
    GtkWidget* window = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                               GTK_BUTTONS_NONE, "Ostral Admin");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s",
                                             webkit_script_dialog_get_message(dialog));
    // An alert offers OK only; confirm and prompt get Cancel as well.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
        gtk_dialog_add_button(GTK_DIALOG(window), "Cancel", GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(window), "OK", GTK_RESPONSE_OK);
    // With activates-default on the entry, Enter in a prompt answers OK.
    gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    auto reply = std::make_unique<DialogReply>();
    // The signal only lends the dialog; the reply must keep it past this handler until the person
    // answers.
    reply->dialog = ScriptDialogPtr(dialog, support::kRetain);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        GtkWidget* entry = gtk_entry_new();
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
        gtk_entry_set_text(GTK_ENTRY(entry), text != nullptr ? text : "");
        // Pressing Enter in the entry answers OK through the default response set above.
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_widget_set_size_request(entry, 280, 24);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window));
        gtk_container_add(GTK_CONTAINER(area), entry);
        gtk_widget_show(entry);
        gtk_widget_grab_focus(entry);
        reply->entry = entry;
    }
    // The reply belongs to the window's handler: the dialog answers the page even when the view
    // has gone meanwhile.
    g_signal_connect_data(window, "response", G_CALLBACK(dialogResponded), reply.release(),
                          freeDialogReply, GConnectFlags(0));
    gtk_window_set_title(GTK_WINDOW(window), "Ostral Admin");
    gtk_widget_show(window);
}

// TRUE tells the engine the dialog is handled even though it is answered later; FALSE lets the
// engine apply its own default to before-unload confirms.
gboolean showScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, LockHold* hold) {
    if (webkit_script_dialog_get_dialog_type(dialog) ==
        WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        return FALSE;
    }
    if (hold == nullptr) {
        openScriptDialog(view, dialog);
        return TRUE;
    }
    // The page waits for its answer meanwhile; the view is kept for the dialog's parent.
    hold->run("script dialog", [view = support::retainGObject(view),
                                held = ScriptDialogPtr(dialog, support::kRetain)] {
        // The lambda's own references keep the view and the dialog alive for whenever the hold
        // runs it.
        openScriptDialog(view.get(), held.get());
    });
    return TRUE;
}

// Releases the request reference that openFileChooser handed to the response handler; runs when
// the chooser's handlers are disconnected.
void freeChooserRequest(gpointer data, GClosure*) {
    g_object_unref(data);
}

void fileChooserResponded(GtkNativeDialog* chooser, gint response, gpointer data) {
    // The chooser has kept itself since it was made; it goes once it has answered.
    const auto owned = support::GObjectPtr<GtkNativeDialog>(chooser, support::kAdopt);
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    // Cancel, or closing the chooser, cancels the request so the page's input is not left waiting.
    if (response != GTK_RESPONSE_ACCEPT) {
        webkit_file_chooser_request_cancel(request);
        return;
    }
    std::vector<support::GCharPtr> names;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* item = files; item != nullptr; item = item->next) {
        // GTK hands each filename over to the caller; GCharPtr takes it, and only the list cells
        // are freed below.
        names.emplace_back(static_cast<char*>(item->data));
    }
    g_slist_free(files);
    std::vector<const gchar*> list;
    list.reserve(names.size() + 1);
    for (const auto& name : names) {
        list.push_back(name.get());
    }
    // The engine takes a null-terminated array: two files give {a, b, nullptr}. The strings stay
    // owned by `names` until the call returns.
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, list.data());
}

void openFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request) {
    // No title and the default cancel label; the parent is null when the view sits in no window.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, toplevelOf(GTK_WIDGET(view)), GTK_FILE_CHOOSER_ACTION_OPEN, "Choose", nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                         webkit_file_chooser_request_get_select_multiple(request));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The chooser's handler holds the request until the chooser goes.
    g_signal_connect_data(chooser, "response", G_CALLBACK(fileChooserResponded),
                          support::retainGObject(request).release(), freeChooserRequest,
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The page's answer to whose activation is live, and with it whether the chooser may open: only
// when a frame of the portal's origin holds one and no other frame does. A click in a foreign
// frame gives that frame its activation (and its ancestors theirs), so a chooser asked for then
// may be the foreign frame's, whatever element asked; no answer refuses too.
void activationAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    // Adopts the reference showFileChooser passed as user data; it is released when this callback
    // returns, on either branch.
    const auto request = support::GObjectPtr<WebKitFileChooserRequest>(
        static_cast<WebKitFileChooserRequest*>(data), support::kAdopt);
    WebKitWebView* view = WEBKIT_WEB_VIEW(source);
    support::GErrorPtr error;
    const auto reply = support::adoptGObject(
        webkit_web_view_send_message_to_page_finish(view, result, error.out()));
    gboolean portalActive = FALSE;
    gboolean foreignActive = FALSE;
    GVariant* facts = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
    // A reply of any other shape also leaves the flags at their refusing defaults.
    if (facts != nullptr &&
        g_variant_is_of_type(facts, G_VARIANT_TYPE(BridgeWire::kActivationReplyType))) {
        g_variant_get(facts, "(bb)", &portalActive, &foreignActive);
    }
    // (true, false) opens the chooser; (true, true) and (false, false) refuse it.
    if (portalActive == FALSE || foreignActive != FALSE) {
        const support::Logger log{support::kAppSubsystem, "bridge"};
        log.error("file chooser refused: {}",
                  error ? "the page did not say who asked: " + support::errorMessage(error)
                  : foreignActive != FALSE ? std::string("a frame of another origin has the click")
                                           : std::string("no portal frame has the click"));
        webkit_file_chooser_request_cancel(request.get());
        return;
    }
    openFileChooser(view, request.get());
}

gboolean showFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                         const LockHold* hold) {
    // Refused rather than deferred: unlike a script dialog, the page is not made to wait.
    if (hold != nullptr && hold->holding()) {
        const support::Logger log{support::kAppSubsystem, "bridge"};
        log.error("file chooser refused: the desk is locked");
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    // Returning TRUE below claims the request, so the engine shows no chooser of its own; the
    // request's reference travels as user data to activationAnswered.
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(BridgeWire::kActivationQueryName, nullptr), nullptr,
        &activationAnswered, support::retainGObject(request).release());
    return TRUE;
}

} // namespace

// Both handlers capture only the hold pointer; the view arrives as the signal's argument.
PortalDialogs::PortalDialogs(WebKitWebView* view, LockHold* hold)
    : scriptDialog_(support::connectSignal<gboolean(WebKitWebView*, WebKitScriptDialog*)>(
          view, "script-dialog",
          [hold](WebKitWebView* v, WebKitScriptDialog* d) { return showScriptDialog(v, d, hold); }))
    , fileChooser_(support::connectSignal<gboolean(WebKitWebView*, WebKitFileChooserRequest*)>(
          view, "run-file-chooser", [hold](WebKitWebView* v, WebKitFileChooserRequest* r) {
              return showFileChooser(v, r, hold);
          })) {}

} // namespace ostral

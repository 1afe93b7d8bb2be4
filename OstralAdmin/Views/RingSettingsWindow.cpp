/*
 * A settings window built once on the first present and only hidden when closed; each present
 * reloads the saved ring device and volume and redraws the general, lines and notifications
 * sections from the services. While the window exists, observers on the audio system, the call
 * center, updates and the hotkey redraw the matching section, and changes to the lines are
 * gathered into one idle rebuild. Every change the code makes to a control is wrapped in
 * updating_, which the signal handlers check so that only the user's own edits act. Saving and
 * line-mode changes run as coroutines spawned with weak_from_this and set their status captions
 * when they finish.
 */
#include <OstralAdmin/Calls/AudioDevices.h>
#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Platform/AudioSystem.h>
#include <OstralAdmin/Platform/WorkstationSettings.h>
#include <OstralAdmin/Updates/UpdateStatus.h>
#include <OstralAdmin/Views/RingSettingsWindow.h>
#include <OstralAdmin/Views/Widgets.h>

#include <utility>

namespace ostral::views {

namespace {

// This is the width requested for the form, in pixels. The window is not resizable, so it keeps
// this width unless a row asks for more.
constexpr int kFormWidth = 440;

void setText(GtkWidget* label, const std::optional<std::string>& text) {
    // No text hides the label, while an empty string leaves it shown but blank.
    gtk_label_set_text(GTK_LABEL(label), text.value_or("").c_str());
    gtk_widget_set_visible(label, text.has_value());
}

GtkWidget* captionLabel(const char* text, const char* style) {
    GtkWidget* label = makeLabel(text, "ostral-caption");
    addStyleClass(label, style);
    // Kept out of the form's show_all, so a caption becomes visible only when setText or
    // set_visible shows it.
    gtk_widget_set_no_show_all(label, TRUE);
    return label;
}

GtkWidget* labelledRow(const char* title, GtkWidget* control) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* label = gtk_label_new(title);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    // The control is packed from the end, so it sits at the row's right edge with the title at the
    // left.
    gtk_box_pack_end(GTK_BOX(row), control, FALSE, FALSE, 0);
    return row;
}

} // namespace

RingSettingsWindow::RingSettingsWindow(RingSettingsServices services)
    : services_(std::move(services)) {}

RingSettingsWindow::~RingSettingsWindow() {
    // The idle callback holds a raw pointer to this window, so a pending one must be removed
    // before anything else.
    if (pendingLines_ != 0) {
        g_source_remove(pendingLines_);
    }
    // Observers and signal connections are dropped before the window is destroyed, so no callback
    // reaches a half-destroyed window.
    observers_.clear();
    signals_.clear();
    lineSignals_.clear();
    if (window_) {
        gtk_widget_destroy(window_.get());
    }
}

void RingSettingsWindow::present() {
    if (!window_) {
        build();
    }
    // Each present resets the device and volume to the saved values, which drops any edit that was
    // not saved.
    loadSaved();
    showGeneral();
    showLines();
    showNotifications();
    gtk_widget_show(window_.get());
    gtk_window_present(window());
}

GtkWidget* RingSettingsWindow::section(const char* title) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* header = makeLabel(title, "ostral-sidebar-header");
    gtk_box_pack_start(GTK_BOX(box), header, FALSE, FALSE, 0);
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_container_add(GTK_CONTAINER(frame), content);
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
    // The inner box is attached to the section as object data, and build's contentOf reads it back
    // to fill the section.
    g_object_set_data(G_OBJECT(box), "content", content);
    return box;
}

void RingSettingsWindow::build() {
    installShellStyle();
    window_ = own(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window(), "Ring Settings");
    gtk_window_set_resizable(window(), FALSE);
    // Closing hides it; the next "Ring Settings…" shows it again with the saved values.
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEvent*)>(
        window_.get(), "delete-event", [](GtkWidget* widget, GdkEvent*) -> gboolean {
            // Returning TRUE keeps GTK from destroying the window, so the widgets and their
            // handlers survive for the next present.
            gtk_widget_hide(widget);
            return TRUE;
        }));

    GtkWidget* form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_container_set_border_width(GTK_CONTAINER(form), 20);
    gtk_widget_set_size_request(form, kFormWidth, -1);
    gtk_container_add(GTK_CONTAINER(window_.get()), form);
    auto contentOf = [](GtkWidget* box) {
        return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "content"));
    };

    // General
    GtkWidget* general = section("General");
    GtkWidget* generalBox = contentOf(general);
    loginToggle_ = gtk_check_button_new_with_label("Open Ostral Admin when you log in");
    loginApproval_ = captionLabel("Allow Ostral Admin in System Settings → General → Login Items.",
                                  "ostral-secondary");
    loginStatus_ = captionLabel("", "ostral-error");
    const std::string hotkeyLabel = CallSurfaces::hotkeyToggleLabel();
    hotkeyToggle_ = gtk_check_button_new_with_label(hotkeyLabel.c_str());
    hotkeyNote_ = captionLabel("", "ostral-error");
    unavailable_ = captionLabel("", "ostral-secondary");
    GtkWidget* version = gtk_label_new(services_.updates.versionText().c_str());
    addStyleClass(version, "ostral-secondary");
    updateButton_ = gtk_button_new_with_label("");
    for (GtkWidget* row : {loginToggle_, loginApproval_, loginStatus_, hotkeyToggle_, hotkeyNote_,
                           unavailable_, labelledRow("Version", version)}) {
        gtk_box_pack_start(GTK_BOX(generalBox), row, FALSE, FALSE, 0);
    }
    GtkWidget* updateRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(updateRow), updateButton_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(generalBox), updateRow, FALSE, FALSE, 0);
    signals_.push_back(support::connectSignal<void(GtkToggleButton*)>(
        loginToggle_, "toggled", [this](GtkToggleButton* toggle) {
            if (updating_) {
                return;
            }
            // Only a change away from the real status acts. A toggle set by showGeneral is caught
            // by updating_, and a toggle already in step does nothing.
            const bool wanted = gtk_toggle_button_get_active(toggle) != FALSE;
            const bool enabled = services_.launchAtLogin.status() == LaunchAtLogin::Status::enabled;
            if (wanted == enabled) {
                return;
            }
            // The message returned by set, if any, is shown under the toggle. showGeneral then
            // sets the toggle to the status actually in force, so a refused change is undone on
            // screen.
            setText(loginStatus_, services_.launchAtLogin.set(wanted));
            showGeneral();
        }));
    signals_.push_back(support::connectSignal<void(GtkToggleButton*)>(
        hotkeyToggle_, "toggled", [this](GtkToggleButton* toggle) {
            if (!updating_) {
                // The change goes to the service at once, and showGeneral then redraws
                // availability and the in-use note.
                services_.hotkey.setEnabled(gtk_toggle_button_get_active(toggle) != FALSE);
                showGeneral();
            }
        }));
    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        updateButton_, "clicked", [this](GtkButton*) { services_.updates.checkNow(); }));

    // Ringing
    GtkWidget* ringing = section("Ringing");
    GtkWidget* ringingBox = contentOf(ringing);
    devicePicker_ = gtk_combo_box_text_new();
    gtk_widget_set_size_request(devicePicker_, 240, -1);
    // The volume runs from 0 to 1 in steps of 0.05, and its number is not drawn.
    volume_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.05);
    gtk_scale_set_draw_value(GTK_SCALE(volume_), FALSE);
    gtk_widget_set_size_request(volume_, 240, -1);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* testRing = gtk_button_new_with_label("Test Ring");
    saveButton_ = gtk_button_new_with_label("Save");
    gtk_box_pack_start(GTK_BOX(buttons), testRing, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), saveButton_, FALSE, FALSE, 0);
    status_ = captionLabel("", "ostral-secondary");
    for (GtkWidget* row : {labelledRow("Ring through", devicePicker_),
                           labelledRow("Ring volume", volume_), buttons, status_}) {
        gtk_box_pack_start(GTK_BOX(ringingBox), row, FALSE, FALSE, 0);
    }
    signals_.push_back(support::connectSignal<void(GtkComboBox*)>(
        devicePicker_, "changed", [this](GtkComboBox* picker) {
            const int index = gtk_combo_box_get_active(picker);
            // An index of -1 (no entry active, as while the list is rebuilt) or one past devices_
            // leaves deviceUID_ as it is.
            if (!updating_ && index >= 0 && static_cast<std::size_t>(index) < devices_.size()) {
                deviceUID_ = devices_[static_cast<std::size_t>(index)].uid;
            }
        }));
    signals_.push_back(
        support::connectSignal<void(GtkButton*)>(testRing, "clicked", [this](GtkButton*) {
            // The test ring uses the device and volume on screen, whether or not they have been
            // saved.
            services_.calls.testRing(deviceUID_, gtk_range_get_value(GTK_RANGE(volume_)));
        }));
    signals_.push_back(support::connectSignal<void(GtkButton*)>(saveButton_, "clicked",
                                                                [this](GtkButton*) { save(); }));

    // Your lines
    GtkWidget* lines = section("Your lines");
    GtkWidget* linesContent = contentOf(lines);
    linesBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    lineStatus_ = captionLabel("", "ostral-error");
    GtkWidget* note = makeLabel(
        "You can quiet your own lines. Only Dovrin can add or remove lines.", "ostral-caption");
    addStyleClass(note, "ostral-secondary");
    for (GtkWidget* row : {linesBox_, lineStatus_, note}) {
        gtk_box_pack_start(GTK_BOX(linesContent), row, FALSE, FALSE, 0);
    }

    // Notifications
    notificationsSection_ = section("Notifications");
    GtkWidget* notificationsBox = contentOf(notificationsSection_);
    gtk_box_pack_start(
        GTK_BOX(notificationsBox),
        makeLabel("Notifications are off for Ostral Admin. The call panel still appears."), FALSE,
        FALSE, 0);
    if (services_.openNotificationSettings) {
        GtkWidget* open = gtk_button_new_with_label("Open Notification Settings");
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_box_pack_start(GTK_BOX(row), open, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(notificationsBox), row, FALSE, FALSE, 0);
        signals_.push_back(support::connectSignal<void(GtkButton*)>(
            open, "clicked", [this](GtkButton*) { services_.openNotificationSettings(); }));
    }
    // The form's show_all passes over this section, so showNotifications alone decides whether it
    // is visible.
    gtk_widget_set_no_show_all(notificationsSection_, TRUE);
    gtk_widget_show_all(notificationsSection_);

    for (GtkWidget* part : {general, ringing, lines, notificationsSection_}) {
        gtk_box_pack_start(GTK_BOX(form), part, FALSE, FALSE, 0);
    }
    gtk_widget_show_all(form);

    // The lists follow the system and the call center while the window is open.
    observers_.push_back(services_.audio.observeConfigurationChanges([this] { showDevices(); }));
    // Prefs and config can both change at once; going through showLinesSoon rebuilds the lines
    // only once for both.
    auto linesChanged = [this](const auto&) { showLinesSoon(); };
    observers_.push_back(services_.calls.prefs().observe(linesChanged));
    observers_.push_back(services_.calls.config().observe(linesChanged));
    observers_.push_back(
        services_.calls.notificationsAllowed().observe([this](bool) { showNotifications(); }));
    auto generalChanged = [this](const auto&) { showGeneral(); };
    observers_.push_back(services_.updates.readyVersion().observe(generalChanged));
    observers_.push_back(services_.updates.enabled().observe(generalChanged));
    observers_.push_back(services_.hotkey.enabled().observe(generalChanged));
    observers_.push_back(services_.hotkey.inUseElsewhere().observe(generalChanged));
}

void RingSettingsWindow::loadSaved() {
    const auto& prefs = services_.calls.prefs().get();
    // Without saved prefs, no device is chosen.
    deviceUID_ = prefs ? prefs->ringDevice : std::nullopt;
    updating_ = true;
    // updating_ is held while the saved volume is set; initialVolume takes the value from the
    // prefs.
    gtk_range_set_value(GTK_RANGE(volume_), CallSurfaces::initialVolume(prefs));
    updating_ = false;
    showDevices();
}

void RingSettingsWindow::showDevices() {
    std::vector<CallSurfaces::OutputDevice> devices;
    for (const AudioDevices::Device& device : AudioDevices::outputDevices(services_.audio)) {
        devices.push_back({device.uid, device.name});
    }
    // devices_ is the list that the picker's indexes refer to, so it is replaced before the
    // entries are rebuilt.
    devices_ = CallSurfaces::deviceChoices(devices);
    // Clearing and refilling the picker emits changed, and updating_ keeps that from overwriting
    // deviceUID_.
    updating_ = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(devicePicker_));
    for (const CallSurfaces::DeviceChoice& choice : devices_) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(devicePicker_), choice.name.c_str());
    }
    // A saved device that is gone shows no entry, and stays the choice until another is picked.
    const auto chosen = CallSurfaces::chosenDevice(devices_, deviceUID_);
    // For example, with devices A and B listed and a saved UID for a device now unplugged, chosen
    // is empty and no entry is active. deviceUID_ keeps the old UID, so Save still sends it.
    gtk_combo_box_set_active(GTK_COMBO_BOX(devicePicker_), chosen ? static_cast<int>(*chosen) : -1);
    updating_ = false;
}

void RingSettingsWindow::showGeneral() {
    updating_ = true;
    const LaunchAtLogin::Status login = services_.launchAtLogin.status();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(loginToggle_),
                                 login == LaunchAtLogin::Status::enabled);
    // Unavailable login disables the toggle. Requires-approval keeps the toggle usable and shows
    // the approval note.
    gtk_widget_set_sensitive(loginToggle_, login != LaunchAtLogin::Status::unavailable);
    gtk_widget_set_visible(loginApproval_, login == LaunchAtLogin::Status::requiresApproval);

    const bool hotkeyAvailable = services_.hotkey.available();
    const bool hotkeyOn = services_.hotkey.enabled().get();
    // An unavailable hotkey is shown off and disabled, whatever its saved setting.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(hotkeyToggle_), hotkeyAvailable && hotkeyOn);
    gtk_widget_set_sensitive(hotkeyToggle_, hotkeyAvailable);
    // The in-use warning appears only while the hotkey is available, turned on, and reported in
    // use elsewhere.
    setText(hotkeyNote_, hotkeyAvailable && hotkeyOn && services_.hotkey.inUseElsewhere().get()
                             ? std::optional(CallSurfaces::hotkeyInUseText())
                             : std::nullopt);
    const bool loginMissing = login == LaunchAtLogin::Status::unavailable;
    std::optional<std::string> missing;
    // One message names whichever of the two features is missing; with neither missing, the label
    // is hidden.
    if (loginMissing && !hotkeyAvailable) {
        missing = "Opening at login and the search key are not available on this desktop.";
    } else if (loginMissing) {
        missing = "Opening at login is not available on this desktop.";
    } else if (!hotkeyAvailable) {
        missing = "The search key is not available on this desktop.";
    }
    setText(unavailable_, missing);

    const std::string title =
        CallSurfaces::updateButtonTitle(services_.updates.readyVersion().get());
    gtk_button_set_label(GTK_BUTTON(updateButton_), title.c_str());
    // The button's title follows the ready version, and the button can be used only while updates
    // are enabled.
    gtk_widget_set_sensitive(updateButton_, services_.updates.enabled().get());
    updating_ = false;
}

void RingSettingsWindow::showLines() {
    if (linesBox_ == nullptr) {
        return;
    }
    // Old toggle handlers are disconnected before their buttons are destroyed, and then every row
    // is rebuilt from the current prefs and config.
    lineSignals_.clear();
    gtk_container_foreach(
        GTK_CONTAINER(linesBox_), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
        nullptr);
    const auto& prefs = services_.calls.prefs().get();
    const auto groups =
        prefs ? CallSurfaces::lineModeGroups(*prefs, services_.calls.config().get(), false)
              : std::vector<CallSurfaces::LineModeGroup>{};
    // When there are no prefs yet, that also counts as no lines.
    if (groups.empty()) {
        gtk_box_pack_start(GTK_BOX(linesBox_), makeLabel("No lines assigned"), FALSE, FALSE, 0);
    }
    for (const CallSurfaces::LineModeGroup& group : groups) {
        // A segmented picker: one linked toggle per choice, the mode in force pressed.
        GtkWidget* segments = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        addStyleClass(segments, "linked");
        for (const CallSurfaces::ModeToggle& toggle : group.toggles) {
            GtkWidget* segment = gtk_toggle_button_new_with_label(toggle.label.c_str());
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(segment), toggle.on);
            gtk_box_pack_start(GTK_BOX(segments), segment, FALSE, FALSE, 0);
            lineSignals_.push_back(support::connectSignal<void(GtkToggleButton*)>(
                segment, "toggled", [this, toggle, lines = group.lines](GtkToggleButton* button) {
                    if (updating_) {
                        return;
                    }
                    // A non-saving segment is pressed again under updating_, so pressing it back
                    // does not run this handler a second time.
                    if (!toggle.saves) {
                        // The segment in force stays pressed.
                        updating_ = true;
                        gtk_toggle_button_set_active(button, TRUE);
                        updating_ = false;
                        return;
                    }
                    // A saving segment is not reset here. After setLineMode answers, runLineMode
                    // rebuilds the rows from the prefs then in force.
                    support::spawn(weak_from_this(), runLineMode(toggle.mode, lines));
                }));
        }
        gtk_box_pack_start(GTK_BOX(linesBox_), labelledRow(group.title.c_str(), segments), FALSE,
                           FALSE, 0);
    }
    gtk_widget_show_all(linesBox_);
}

void RingSettingsWindow::showLinesSoon() {
    // At most one rebuild is pending at a time, so further changes made before it runs are folded
    // into it.
    if (pendingLines_ != 0) {
        return;
    }
    pendingLines_ = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<RingSettingsWindow*>(data);
            // The id is cleared before the rebuild, so a change made during showLines can schedule
            // another one.
            self->pendingLines_ = 0;
            self->showLines();
            return G_SOURCE_REMOVE;
        },
        this);
}

void RingSettingsWindow::showNotifications() {
    if (notificationsSection_ != nullptr) {
        // The section is shown only while notifications are not allowed.
        gtk_widget_set_visible(notificationsSection_,
                               !services_.calls.notificationsAllowed().get());
    }
}

void RingSettingsWindow::save() {
    // Only one save runs at a time, and the button stays disabled until runSave finishes.
    if (saving_) {
        return;
    }
    saving_ = true;
    gtk_widget_set_sensitive(saveButton_, FALSE);
    // The device and volume are read when Save is clicked, so later edits do not change this save.
    support::spawn(weak_from_this(), runSave(deviceUID_, gtk_range_get_value(GTK_RANGE(volume_))));
}

support::Task<void> RingSettingsWindow::runSave(std::optional<std::string> deviceUID,
                                                double volume) {
    const std::string message =
        co_await services_.calls.saveRingSettings(std::move(deviceUID), volume);
    // An empty message hides the status caption, and any other message replaces its text.
    setText(status_, message.empty() ? std::nullopt : std::optional(message));
    saving_ = false;
    gtk_widget_set_sensitive(saveButton_, TRUE);
}

support::Task<void> RingSettingsWindow::runLineMode(LineMode mode, std::vector<std::string> lines) {
    const std::optional<std::string> message =
        co_await services_.calls.setLineMode(mode, std::move(lines));
    // No message hides the line status; the rows are rebuilt afterwards in either case.
    setText(lineStatus_, message);
    showLinesSoon();
}

} // namespace ostral::views

// The PDF viewer's actions: Save, Share and Print, each on a copy or a document of its own.
#include <OstralAdmin/Views/PdfWindow.h>
#include <OstralShellKit/PdfFileName.h>

#include <cmath>
#include <utility>

namespace ostral::views {
namespace {

// Print settings shared by every viewer, so that a printer chosen once is offered again.
GtkPrintSettings* sharedPrintSettings() {
    // Created on first use and never released, so every print operation in the process starts from
    // the same object and sees whatever the last applied print left in it.
    static GtkPrintSettings* settings = gtk_print_settings_new();
    return settings;
}

// A print that went ahead leaves its settings for the next one.
void keepPrintSettings(GtkPrintOperation* operation, GtkPrintOperationResult result, gpointer) {
    GtkPrintSettings* used = gtk_print_operation_get_print_settings(operation);
    // Only an applied print is kept, so a cancelled or failed one leaves the shared settings as
    // they were. When the operation already holds the shared object itself, there is nothing to
    // copy.
    if (result != GTK_PRINT_OPERATION_RESULT_APPLY || used == nullptr ||
        used == sharedPrintSettings()) {
        return;
    }
    // Each key and value of the used settings is written into the shared object one at a time, so
    // keys the print did not carry keep their earlier values.
    gtk_print_settings_foreach(
        used,
        [](const char* key, const char* value, gpointer) {
            gtk_print_settings_set(sharedPrintSettings(), key, value);
        },
        nullptr);
}

} // namespace

// Runs `handle` with the viewer, if it is still there, when `dialog` answers; the dialog is
// destroyed afterwards.
void PdfWindowController::onResponse(GtkWidget* dialog, ResponseHandler handle) {
    // One DialogResponse is allocated per dialog and deleted by the closure's destroy notifier
    // when the handler goes away with the dialog. It holds only a weak pointer, so an open dialog
    // does not keep the viewer alive.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&PdfWindowController::responded),
        new DialogResponse{weak_from_this(), handle},
        [](gpointer data, GClosure*) { delete static_cast<DialogResponse*>(data); },
        GConnectFlags(0));
}

void PdfWindowController::responded(GtkDialog* dialog, int response, gpointer data) {
    const auto* answer = static_cast<const DialogResponse*>(data);
    // The handler is skipped once the viewer is gone or closing, but the dialog is destroyed on
    // its first response in every case, so each dialog answers once.
    if (auto self = answer->viewer.lock(); self && !self->closing_) {
        answer->handle(*self, dialog, response);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Written beside the target and moved over it, so that a failure never leaves half a file.
void PdfWindowController::writeCopy(GFile* file) {
    // There is nothing to write while no downloaded bytes are held or the window is gone.
    if (!data_ || !window_) {
        return;
    }
    support::GErrorPtr error;
    gsize size = 0;
    const void* bytes = g_bytes_get_data(data_.get(), &size);
    // G_FILE_CREATE_REPLACE_DESTINATION lets an existing target be replaced; no etag is checked
    // and no backup is made.
    if (g_file_replace_contents(file, static_cast<const char*>(bytes), size, nullptr, FALSE,
                                G_FILE_CREATE_REPLACE_DESTINATION, nullptr, nullptr, error.out())) {
        return;
    }
    log_.error("pdf save failed: {}", support::errorMessage(error));
    // The failure is shown as a modal alert over the viewer. Its handler does nothing, so OK only
    // dismisses it, and responded destroys it.
    GtkWidget* alert =
        gtk_message_dialog_new(GTK_WINDOW(window_.get()), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_OK, "%s", "The document couldn't be saved.");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s",
                                             support::errorMessage(error).c_str());
    onResponse(alert, [](PdfWindowController&, GtkDialog*, int) {});
    showWindow(alert);
}

void PdfWindowController::savePdf() {
    // Save needs the downloaded bytes and an open window, and is ignored once the viewer is
    // closing.
    if (!data_ || !window_ || closing_) {
        return;
    }
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "Save", GTK_WINDOW(window_.get()), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    // With overwrite confirmation on, picking an existing file asks first, and only an accepted
    // answer reaches the handler below.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), pdfFileName(docTitle_).c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "PDF");
    gtk_file_filter_add_mime_type(filter, "application/pdf");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    onResponse(chooser, [](PdfWindowController& self, GtkDialog* dialog, int response) {
        // A file is asked for only on Save; g_autoptr releases it when the handler returns.
        g_autoptr(GFile) file = response == GTK_RESPONSE_ACCEPT
                                    ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))
                                    : nullptr;
        if (file != nullptr) {
            self.writeCopy(file);
        }
    });
    showWindow(chooser);
}

void PdfWindowController::sharePdf() {
    if (!data_ || !window_ || closing_) {
        return;
    }
    // The temporary copy is made on the first Share and reused by later ones while the viewer
    // lives.
    if (!shareCopy_) {
        g_autofree char* uuid = g_uuid_string_random();
        // Each copy gets a folder named by a fresh random UUID under the temporary directory, so
        // two viewers of documents with the same title never write the same path.
        const std::filesystem::path folder = std::filesystem::path(g_get_tmp_dir()) / uuid;
        const std::filesystem::path copy = folder / pdfFileName(docTitle_);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        gsize size = 0;
        const void* bytes = g_bytes_get_data(data_.get(), &size);
        support::GErrorPtr error;
        // If the folder can't be created or the write fails, the error is logged, the folder is
        // removed and no chooser is shown. The copy is written for the owner only (0600), and the
        // consistent flag means a reader never sees a partly written file.
        if (ec || !g_file_set_contents_full(copy.c_str(), static_cast<const char*>(bytes),
                                            static_cast<gssize>(size),
                                            G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out())) {
            log_.error("pdf share copy failed: {}",
                       ec ? ec.message() : support::errorMessage(error));
            std::filesystem::remove_all(folder, ec);
            return;
        }
        shareCopy_ = copy;
    }
    g_autoptr(GFile) file = g_file_new_for_path(shareCopy_->c_str());
    GtkWidget* chooser =
        gtk_app_chooser_dialog_new(GTK_WINDOW(window_.get()), GTK_DIALOG_MODAL, file);
    onResponse(chooser, [](PdfWindowController& self, GtkDialog* dialog, int response) {
        g_autoptr(GAppInfo) app = response == GTK_RESPONSE_OK
                                      ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))
                                      : nullptr;
        // Only OK with an application picked launches anything. shareCopy_ is checked again
        // because this runs later, when the dialog answers.
        if (app == nullptr || !self.shareCopy_) {
            return;
        }
        g_autoptr(GFile) shared = g_file_new_for_path(self.shareCopy_->c_str());
        // A single node on the stack is enough for one file; its next and prev links stay null.
        GList files{};
        files.data = shared;
        support::GErrorPtr error;
        if (!g_app_info_launch(app, &files, nullptr, error.out())) {
            self.log_.error("pdf share failed: {}", support::errorMessage(error));
        }
    });
    showWindow(chooser);
}

void PdfWindowController::printPdf() {
    if (!data_ || !renderer_ || !window_ || closing_) {
        return;
    }
    // Printing reads a document of its own: the one on screen belongs to the drawing worker.
    if (!printDocument_) {
        // The print copy is parsed once from the same bytes and kept for later prints.
        support::GErrorPtr openError;
        printDocument_ = support::adoptGObject(
            poppler_document_new_from_bytes(data_.get(), nullptr, openError.out()));
    }
    // If the print copy does not open, Print does nothing.
    if (!printDocument_) {
        return;
    }
    g_autoptr(GtkPrintOperation) operation = gtk_print_operation_new();
    gtk_print_operation_set_print_settings(operation, sharedPrintSettings());
    // The page count is the one read on the worker, so the print dialog offers the pages the
    // window shows.
    gtk_print_operation_set_n_pages(operation, pageCount());
    gtk_print_operation_set_job_name(operation, docTitle_.c_str());
    gtk_print_operation_set_allow_async(operation, TRUE);
    gtk_print_operation_set_embed_page_setup(operation, TRUE);
    // With async allowed, pages may be drawn after run returns. draw-page reaches the viewer only
    // through this heap weak pointer, which the destroy notifier deletes.
    g_signal_connect_data(
        operation, "draw-page", G_CALLBACK(&PdfWindowController::drawPrintPage),
        new std::weak_ptr<PdfWindowController>(weak_from_this()),
        [](gpointer data, GClosure*) {
            delete static_cast<std::weak_ptr<PdfWindowController>*>(data);
        },
        GConnectFlags(0));
    // keepPrintSettings runs once the operation is done and copies the settings of an applied
    // print.
    g_signal_connect(operation, "done", G_CALLBACK(&keepPrintSettings), nullptr);
    support::GErrorPtr error;
    const GtkPrintOperationResult result = gtk_print_operation_run(
        operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, GTK_WINDOW(window_.get()), error.out());
    // Cancel and apply need nothing here; only an error is logged.
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        log_.error("pdf print failed: {}", support::errorMessage(error));
    }
}

// Each page fitted to the printable area, turned when its orientation differs from the paper's.
void PdfWindowController::drawPrintPage(GtkPrintOperation*, GtkPrintContext* context,
                                        int pageNumber, gpointer data) {
    auto self = static_cast<std::weak_ptr<PdfWindowController>*>(data)->lock();
    // The viewer may have closed during the print, or the copy may be gone; in either case the
    // sheet is left blank, as it is for a page of zero size below.
    if (self == nullptr || !self->printDocument_) {
        return;
    }
    support::GObjectPtr<PopplerPage> page =
        support::adoptGObject(poppler_document_get_page(self->printDocument_.get(), pageNumber));
    if (!page) {
        return;
    }
    double pageWidth = 0;
    double pageHeight = 0;
    poppler_page_get_size(page.get(), &pageWidth, &pageHeight);
    if (pageWidth <= 0 || pageHeight <= 0) {
        return;
    }
    const double paperWidth = gtk_print_context_get_width(context);
    const double paperHeight = gtk_print_context_get_height(context);
    cairo_t* cr = gtk_print_context_get_cairo_context(context);
    // The page is turned when exactly one of page and paper is landscape.
    const bool turn = (pageWidth > pageHeight) != (paperWidth > paperHeight);
    const double shownWidth = turn ? pageHeight : pageWidth;
    const double shownHeight = turn ? pageWidth : pageHeight;
    // For example, a 612×792 page on 595×842 paper is not turned: scale = min(595/612, 842/792) ≈
    // 0.972, so the page is drawn 595 wide and about 770 high, with about 36 units above and below
    // it.
    const double scale = std::min(paperWidth / shownWidth, paperHeight / shownHeight);
    cairo_save(cr);
    cairo_translate(cr, (paperWidth - shownWidth * scale) / 2,
                    (paperHeight - shownHeight * scale) / 2);
    cairo_scale(cr, scale, scale);
    if (turn) {
        // After the shift and the quarter turn, page point (x, y) lands at (shownWidth − y, x). An
        // 842×595 page on 595×842 paper (scale 1) maps its corner (0, 0) to (595, 0) and (842,
        // 595) to (0, 842), filling the sheet.
        cairo_translate(cr, shownWidth, 0);
        cairo_rotate(cr, G_PI / 2);
    }
    poppler_page_render_for_printing(page.get(), cr);
    // Restoring here keeps this page's transform from carrying over to later drawing on the
    // context.
    cairo_restore(cr);
}

} // namespace ostral::views

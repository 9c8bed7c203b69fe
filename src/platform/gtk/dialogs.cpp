// Alerts and open / save panels, each modal and attached to the window it concerns.
#include "base/language.h"
#include "platform/gtk/gtk_window_system.h"
#include "platform/gtk/toolkit_language.h"

namespace morvo {
namespace fs = std::filesystem;

namespace {

// Builds modal alerts and native file choosers, and turns each one's response into a single call
// of the caller's callback. An alert keeps its callback and button data in a state object owned by
// the dialog, shared by the response and destroy handlers; its `answered` flag lets whichever runs
// first win. A file panel's state is owned by its response handler instead, which frees it after
// answering. Dialogs with an owner join that window's group, so the modal grab stays within it;
// for native panels this has to happen after they are shown.
struct AlertState {
    std::move_only_function<void(AlertResult)> done;
    GtkWidget* field = nullptr;
    int buttons = 0;
    int escape = -1;
    bool answered = false;
};

// GNOME's order: the backing-out button first, the default at the end, so the buttons are drawn
// in the reverse of their given order with the cancel one moved to the front.
std::vector<int> drawnOrder(const Alert& alert) {
    // Holds indices into `alert.buttons`, not labels. For Save, Discard, Cancel with cancel at 2
    // the result is 2, 1, 0; with cancel at 1 it would be 1, 2, 0. A cancel index out of range is
    // ignored and the plain reverse order remains.
    std::vector<int> order;
    int count = static_cast<int>(alert.buttons.size());
    if (alert.cancel && *alert.cancel >= 0 && *alert.cancel < count)
        order.push_back(*alert.cancel);
    for (int i = count - 1; i >= 0; --i)
        if (!alert.cancel || i != *alert.cancel)
            order.push_back(i);
    return order;
}

// Enter presses the first button unless it would discard or overwrite; then it backs out.
std::optional<int> defaultButton(const Alert& alert) {
    if (alert.buttons.empty())
        return std::nullopt;
    // For Delete, Cancel with destructive 0 and cancel 1, the loop finds nothing and the cancel
    // button 1 is returned. A lone destructive button without a cancel one gives no default, so
    // Enter does nothing by itself.
    for (int i = 0; i < static_cast<int>(alert.buttons.size()); ++i) {
        bool cancel = alert.cancel && *alert.cancel == i;
        bool destructive = alert.destructive && *alert.destructive == i;
        if (!cancel && !destructive)
            return i;
    }
    if (alert.cancel)
        return alert.cancel;
    return std::nullopt;
}

void finishAlert(GtkWidget* dialog, AlertState* state, int response) {
    if (state->answered)
        return;
    // Set before the dialog is destroyed: destroying it emits "destroy", whose handler would
    // otherwise answer a second time.
    state->answered = true;
    AlertResult result;
    // Escape and the window's close button answer the cancel button, or no button without one.
    result.button = response >= 0 && response < state->buttons ? response : state->escape;
    // The text has to be read while the field still exists, so before the dialog is destroyed.
    if (state->field)
        result.fieldText = gtk_editable_get_text(GTK_EDITABLE(state->field));
    // The callback is moved out first because the dialog owns `state`: destroying the dialog can
    // free it, so nothing may touch `state` after that. Calling `done` last also lets it open
    // another dialog with this one already gone.
    auto done = std::move(state->done);
    gtk_window_destroy(GTK_WINDOW(dialog));
    if (done)
        done(std::move(result));
}

GtkFileFilter* filterFor(const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name;
    // Extensions come without their dot. For png and jpg the filter's name reads "*.png, *.jpg".
    for (const auto& e : extensions) {
        gtk_file_filter_add_suffix(filter, e.c_str());
        name += (name.empty() ? "*." : ", *.") + e;
    }
    gtk_file_filter_set_name(filter, name.c_str());
    return filter;
}

// The folder is a starting point: a failure to set it is ignored and the panel opens wherever GTK
// chooses.
void setFolder(GtkFileChooser* chooser, const std::optional<fs::path>& folder) {
    if (!folder)
        return;
    GFile* file = g_file_new_for_path(folder->c_str());
    gtk_file_chooser_set_current_folder(chooser, file, nullptr);
    g_object_unref(file);
}

// A native panel makes its own dialog when no portal draws it: that dialog joins its parent's
// group too, so it blocks its own window only.
void joinParentGroup(GtkWindow* owner) {
    if (!owner)
        return;
    GtkWindowGroup* group = gtk_window_get_group(owner);
    // The list belongs to GTK and is not released here, but each item fetched from it comes with
    // its own reference, dropped at the end of each round.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        GtkWindow* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        // Matching on the transient parent finds the fallback dialog without a handle to it.
        // Windows already in the group are skipped, so repeated calls do no harm.
        if (gtk_window_get_transient_for(w) == owner && gtk_window_get_group(w) != group)
            gtk_window_group_add_window(group, w);
        g_object_unref(w);
    }
}

template <class Done> struct PanelState { Done done; };

} // namespace

void GtkWindowSystem::showAlert(Window* parent, Alert alert,
                                std::move_only_function<void(AlertResult)> done) {
    ToolkitLanguage::follow();
    // Any style other than informational or critical shows as a warning.
    GtkMessageType type = alert.style == AlertStyle::Informational ? GTK_MESSAGE_INFO
                          : alert.style == AlertStyle::Critical    ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_WARNING;
    // The owner may be null; the alert then stands alone and joins no group.
    GtkWindow* owner = dialogParent(parent);
    // Texts are shown as plain text, never as markup.
    GtkWidget* dialog =
        GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "message-type", type, "buttons", GTK_BUTTONS_NONE,
                                "text", alert.message.c_str(), "use-markup", FALSE, "modal", TRUE,
                                "transient-for", owner, "destroy-with-parent", TRUE, "application",
                                app_.get(), "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT_DIALOG, nullptr));
    // A sheet blocks its own window only: it joins that window's group, the grab's reach.
    if (owner)
        gtk_window_group_add_window(gtk_window_get_group(owner), GTK_WINDOW(dialog));
    gtk_window_set_title(GTK_WINDOW(dialog), alert.message.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   alert.message.c_str(), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   alert.informative.c_str(), -1);
    if (!alert.informative.empty())
        g_object_set(dialog, "secondary-text", alert.informative.c_str(), "secondary-use-markup", FALSE,
                     nullptr);
    // Only the callback is given; the other members start at their defaults, so `escape` stays -1
    // unless a valid cancel index is found below.
    auto* state = new AlertState{std::move(done)};
    state->buttons = static_cast<int>(alert.buttons.size());
    if (alert.cancel && *alert.cancel >= 0 && *alert.cancel < state->buttons)
        state->escape = *alert.cancel;
    for (int i : drawnOrder(alert)) {
        // The response ID is the button's index in the given order, not its drawn position.
        // `finishAlert` reports it unchanged, so the two must stay in step.
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), i);
        // Named once: left alone, GTK 4.8 reads the button's text twice (through its label too).
        gtk_accessible_reset_relation(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
        gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       alert.buttons[i].c_str(), -1);
        if (alert.destructive && *alert.destructive == i)
            gtk_widget_add_css_class(button, "destructive-action");
    }
    if (auto chosen = defaultButton(alert)) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), *chosen);
        // When the cancel button is the default, Enter backs out, but the button is not
        // highlighted as the suggested choice.
        if (!(alert.cancel && *alert.cancel == *chosen))
            if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), *chosen))
                gtk_widget_add_css_class(button, "suggested-action");
    }
    if (alert.field) {
        const AlertField& f = *alert.field;
        GtkWidget* field = f.secure ? gtk_password_entry_new() : gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(field), f.text.c_str());
        if (!f.placeholder.empty())
            g_object_set(field, "placeholder-text", f.placeholder.c_str(), nullptr);
        // Return in the field presses the default button.
        g_object_set(field, "activates-default", TRUE, nullptr);
        if (f.width > 0)
            gtk_widget_set_size_request(field, f.width, -1);
        // The field has no label of its own, so assistive technology gets the alert's message as
        // its name.
        gtk_accessible_update_property(GTK_ACCESSIBLE(field), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       alert.message.c_str(), -1);
        gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), field);
        // A borrowed pointer: the dialog owns the field, so it is valid until the dialog is
        // destroyed.
        state->field = field;
        if (f.focus)
            gtk_window_set_focus(GTK_WINDOW(dialog), field);
    }
    // From here the dialog owns `state` and deletes it when it is finalized. Both signal handlers
    // below borrow the pointer and must not free it.
    g_object_set_data_full(G_OBJECT(dialog), "morvo-alert", state,
                           [](gpointer p) { delete static_cast<AlertState*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         finishAlert(GTK_WIDGET(d), static_cast<AlertState*>(data), response);
                     }),
                     state);
    // Closed with its parent: still answered once.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<AlertState*>(data);
                         // This is also reached after a normal answer, since `finishAlert`
                         // destroys the dialog itself; the flag then stops it here.
                         if (state->answered)
                             return;
                         // No button was pressed, so a default-built result goes out, without the
                         // field's text and without the `escape` index.
                         state->answered = true;
                         auto done = std::move(state->done);
                         if (done)
                             done(AlertResult{});
                     }),
                     state);
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkWindowSystem::showOpenPanel(
    Window* parent, OpenPanel panel,
    std::move_only_function<void(std::optional<std::vector<fs::path>>)> done) {
    ToolkitLanguage::follow();
    // A folder panel needs folders allowed and files not; when both are allowed, the panel picks
    // files.
    bool folders = panel.chooseFolders && !panel.chooseFiles;
    // The native chooser is given no separate message text, so the message serves as title when
    // there is none.
    std::string title = panel.title.empty() ? panel.message : panel.title;
    std::string confirm = panel.confirm.empty() ? L("Abrir", "Open") : panel.confirm;
    GtkWindow* owner = dialogParent(parent);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), owner, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        confirm.c_str(), L("Cancelar", "Cancel").c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), panel.multiple);
    if (!panel.extensions.empty() && !folders)
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filterFor(panel.extensions));
    setFolder(GTK_FILE_CHOOSER(native), panel.folder);
    using Done = std::move_only_function<void(std::optional<std::vector<fs::path>>)>;
    auto* state = new PanelState<Done>{std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         // Takes ownership, so the state is freed when this handler returns. It
                         // must run once per panel.
                         std::unique_ptr<PanelState<Done>> state(static_cast<PanelState<Done>*>(data));
                         std::optional<std::vector<fs::path>> chosen;
                         // After Cancel a folder chooser still reports its current folder: only
                         // an accepted panel counts.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             chosen.emplace();
                             GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                             for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                                 GFile* file = G_FILE(g_list_model_get_item(files, i));
                                 GCharPtr path(g_file_get_path(file));
                                 // A file without a local path, such as one on some remote
                                 // locations, gives null and is left out.
                                 if (path)
                                     chosen->emplace_back(path.get());
                                 g_object_unref(file);
                             }
                             g_object_unref(files);
                             // An accepted panel whose files all lacked a local path counts as
                             // cancelled, so a caller that gets a list finds at least one path in
                             // it.
                             if (chosen->empty())
                                 chosen.reset();
                         }
                         // Drops the reference from creating the panel, after the files were read.
                         // The callback survives this because `state`, not the panel, holds it.
                         g_object_unref(d);
                         if (state->done)
                             state->done(std::move(chosen));
                     }),
                     state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    // Has to follow the show call: GTK's own dialog, if one is used, is not among the toplevels
    // before that.
    joinParentGroup(owner);
}

void GtkWindowSystem::showSavePanel(Window* parent, SavePanel panel,
                                    std::move_only_function<void(std::optional<fs::path>)> done) {
    ToolkitLanguage::follow();
    std::string title = panel.title.empty() ? panel.message : panel.title;
    std::string confirm = panel.confirm.empty() ? L("Guardar", "Save") : panel.confirm;
    GtkWindow* owner = dialogParent(parent);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SAVE, confirm.c_str(), L("Cancelar", "Cancel").c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (!panel.extensions.empty())
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filterFor(panel.extensions));
    setFolder(GTK_FILE_CHOOSER(native), panel.folder);
    // A name is a suggestion for a file that need not exist yet, so it is set apart from the
    // folder.
    if (!panel.suggestedName.empty())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), panel.suggestedName.c_str());
    using Done = std::move_only_function<void(std::optional<fs::path>)>;
    auto* state = new PanelState<Done>{std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         std::unique_ptr<PanelState<Done>> state(static_cast<PanelState<Done>*>(data));
                         // Stays empty after Cancel, when no file is reported, or when the chosen
                         // place has no local path; the caller sees the same result for all three.
                         std::optional<fs::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                             if (file) {
                                 GCharPtr path(g_file_get_path(file));
                                 if (path)
                                     chosen = fs::path(path.get());
                                 g_object_unref(file);
                             }
                         }
                         // As in the open panel, the panel is released before the callback runs,
                         // so the callback may show another one.
                         g_object_unref(d);
                         if (state->done)
                             state->done(std::move(chosen));
                     }),
                     state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    joinParentGroup(owner);
}

} // namespace morvo

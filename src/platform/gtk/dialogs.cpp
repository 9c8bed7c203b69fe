// Alerts and open / save panels, each modal and attached to the window it concerns.
#include "base/language.h"
#include "platform/gtk/gtk_window_system.h"

namespace morvo {
namespace fs = std::filesystem;

namespace {

struct AlertState {
    std::move_only_function<void(AlertResult)> done;
    GtkWidget* field = nullptr;
    int buttons = 0;
    bool answered = false;
};

void finishAlert(GtkWidget* dialog, AlertState* state, int response) {
    if (state->answered) return;
    state->answered = true;
    AlertResult result;
    // Escape and the window's close button answer without a button.
    result.button = response >= 0 && response < state->buttons ? response : -1;
    if (state->field) result.fieldText = gtk_editable_get_text(GTK_EDITABLE(state->field));
    auto done = std::move(state->done);
    gtk_window_destroy(GTK_WINDOW(dialog));
    if (done) done(std::move(result));
}

GtkFileFilter* filterFor(const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name;
    for (const auto& e : extensions) {
        gtk_file_filter_add_suffix(filter, e.c_str());
        name += (name.empty() ? "*." : ", *.") + e;
    }
    gtk_file_filter_set_name(filter, name.c_str());
    return filter;
}

void setFolder(GtkFileChooser* chooser, const std::optional<fs::path>& folder) {
    if (!folder) return;
    GFile* file = g_file_new_for_path(folder->c_str());
    gtk_file_chooser_set_current_folder(chooser, file, nullptr);
    g_object_unref(file);
}

template <class Done> struct PanelState {
    Done done;
};

} // namespace

void GtkWindowSystem::showAlert(Window* parent, Alert alert, std::move_only_function<void(AlertResult)> done) {
    GtkMessageType type = alert.style == AlertStyle::Informational ? GTK_MESSAGE_INFO
                          : alert.style == AlertStyle::Critical    ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_WARNING;
    GtkWindow* owner = dialogParent(parent);
    // Texts are shown as plain text, never as markup.
    GtkWidget* dialog = GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "message-type", type, "buttons", GTK_BUTTONS_NONE,
                                                "text", alert.message.c_str(), "use-markup", FALSE, "modal", TRUE,
                                                "transient-for", owner, "destroy-with-parent", TRUE, "application",
                                                app_.get(), nullptr));
    if (!alert.informative.empty())
        g_object_set(dialog, "secondary-text", alert.informative.c_str(), "secondary-use-markup", FALSE, nullptr);
    auto* state = new AlertState{std::move(done)};
    state->buttons = static_cast<int>(alert.buttons.size());
    for (size_t i = 0; i < alert.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    if (alert.field) {
        const AlertField& f = *alert.field;
        GtkWidget* field = f.secure ? gtk_password_entry_new() : gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(field), f.text.c_str());
        if (!f.placeholder.empty()) g_object_set(field, "placeholder-text", f.placeholder.c_str(), nullptr);
        // Return in the field presses the first button.
        g_object_set(field, "activates-default", TRUE, nullptr);
        if (f.width > 0) gtk_widget_set_size_request(field, f.width, -1);
        gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), field);
        state->field = field;
        if (f.focus) gtk_window_set_focus(GTK_WINDOW(dialog), field);
    }
    g_object_set_data_full(G_OBJECT(dialog), "morvo-alert", state, [](gpointer p) { delete static_cast<AlertState*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         finishAlert(GTK_WIDGET(d), static_cast<AlertState*>(data), response);
                     }),
                     state);
    // Closed with its parent: still answered once.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<AlertState*>(data);
                         if (state->answered) return;
                         state->answered = true;
                         auto done = std::move(state->done);
                         if (done) done(AlertResult{});
                     }),
                     state);
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkWindowSystem::showOpenPanel(Window* parent, OpenPanel panel,
                                    std::move_only_function<void(std::optional<std::vector<fs::path>>)> done) {
    bool folders = panel.chooseFolders && !panel.chooseFiles;
    std::string title = panel.title.empty() ? panel.message : panel.title;
    std::string confirm = panel.confirm.empty() ? L("Abrir", "Open") : panel.confirm;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), dialogParent(parent),
                                    folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    confirm.c_str(), L("Cancelar", "Cancel").c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), panel.multiple);
    if (!panel.extensions.empty() && !folders) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filterFor(panel.extensions));
    setFolder(GTK_FILE_CHOOSER(native), panel.folder);
    using Done = std::move_only_function<void(std::optional<std::vector<fs::path>>)>;
    auto* state = new PanelState<Done>{std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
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
                                 if (path) chosen->emplace_back(path.get());
                                 g_object_unref(file);
                             }
                             g_object_unref(files);
                             if (chosen->empty()) chosen.reset();
                         }
                         g_object_unref(d);
                         if (state->done) state->done(std::move(chosen));
                     }),
                     state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkWindowSystem::showSavePanel(Window* parent, SavePanel panel, std::move_only_function<void(std::optional<fs::path>)> done) {
    std::string title = panel.title.empty() ? panel.message : panel.title;
    std::string confirm = panel.confirm.empty() ? L("Guardar", "Save") : panel.confirm;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), dialogParent(parent), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                               confirm.c_str(), L("Cancelar", "Cancel").c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (!panel.extensions.empty()) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filterFor(panel.extensions));
    setFolder(GTK_FILE_CHOOSER(native), panel.folder);
    if (!panel.suggestedName.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), panel.suggestedName.c_str());
    using Done = std::move_only_function<void(std::optional<fs::path>)>;
    auto* state = new PanelState<Done>{std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         std::unique_ptr<PanelState<Done>> state(static_cast<PanelState<Done>*>(data));
                         std::optional<fs::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                             if (file) {
                                 GCharPtr path(g_file_get_path(file));
                                 if (path) chosen = fs::path(path.get());
                                 g_object_unref(file);
                             }
                         }
                         g_object_unref(d);
                         if (state->done) state->done(std::move(chosen));
                     }),
                     state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace morvo

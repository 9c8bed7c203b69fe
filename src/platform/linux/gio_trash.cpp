/*
 * Sends a file to the desktop's trash through a blocking GIO call and turns a failure into a
 * message in Spanish and English, with a separate one for disks that have no trash.
 */
#include "platform/linux/gio_trash.h"

#include "base/language.h"

#include <gio/gio.h>

namespace morvo {

Result<void> GioTrash::put(const std::filesystem::path& file) {
    GFile* location = g_file_new_for_path(file.c_str());
    GError* error = nullptr;
    const bool trashed = g_file_trash(location, nullptr, &error);
    g_object_unref(location);
    if (trashed)
        return {};
    // The text is copied, and the code tested below, before the error is freed.
    std::string why = error ? error->message : "";
    // Some disks have no trash; the file then stays rather than being removed outright.
    const bool unsupported = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    if (error)
        g_error_free(error);
    if (unsupported)
        return fail(L("Este disco no tiene papelera; " + file.string() + " sigue en su sitio.",
                      "This disk has no trash; " + file.string() + " stays where it is."));
    return fail(L("No se pudo enviar a la papelera: ", "Could not move to the trash: ") + why);
}

} // namespace morvo

/*
 * Keeps the toolkit, the page background and the registered listeners on one light or dark scheme.
 * At start the desktop portal is asked once over the session bus, and later its change signal
 * brings new values; both routes unwrap the value the same way and end in apply. The current
 * scheme, the listeners and the style provider live in one process-wide state without a lock, so
 * calls belong on the GTK thread.
 */
#include "platform/gtk/colour_scheme.h"

#include "platform/gtk/glib_ptr.h"

#include <optional>

namespace morvo {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* colorScheme = "color-scheme";
// A portal that does not answer in this time leaves the toolkit's default; changes still follow.
constexpr int portalTimeoutMs = 400;

// The provider is null until the first apply that finds a display; after that the same one is
// reloaded.
struct State {
    Scheme scheme = Scheme::Light;
    bool following = false;
    std::vector<std::function<void(Scheme)>> listeners;
    GtkCssProvider* css = nullptr;
};

State& state() {
    static State s;
    return s;
}

// Both Read (a variant in a variant) and ReadOne (a variant) answer here.
std::optional<unsigned> schemeValue(GVariant* value) {
    // Takes over the caller's reference and releases each wrapper as it is opened. A Read answer
    // arrives here as a variant holding uint32 1 and takes one turn of the loop; a ReadOne answer
    // is already the uint32 and takes none. Any other type gives no value.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<unsigned> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        out = g_variant_get_uint32(value);
    if (value)
        g_variant_unref(value);
    return out;
}

std::optional<unsigned> readPortal(GDBusConnection* bus) {
    for (const char* method : {"ReadOne", "Read"}) {
        // Declared inside the loop because GLib wants an empty error at the start of each call;
        // the one from ReadOne must not reach Read.
        GErrorPtr error;
        // This blocks the calling thread, hence the short limit. A ReadOne that times out ends the
        // search, since only an unknown method leads to the second call.
        GVariant* reply = g_dbus_connection_call_sync(bus, portalName, portalPath, settingsInterface, method,
                                                      g_variant_new("(ss)", appearance, colorScheme), nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, portalTimeoutMs,
                                                      nullptr, error.out());
        if (!reply) {
            // An old portal without ReadOne answers UnknownMethod: try Read. Anything else ends it.
            if (error && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
                continue;
            return std::nullopt;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return schemeValue(value);
    }
    return std::nullopt;
}

void changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // Checked first because g_variant_get requires the format to match the value's type.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    // The two strings are borrowed from the parameters and must not be freed, while value is a new
    // reference: it is released below for a foreign key, or by schemeValue for ours.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    bool ours = g_str_equal(ns, appearance) && g_str_equal(key, colorScheme);
    if (!ours) {
        g_variant_unref(value);
        return;
    }
    // A value of an unexpected type leaves the current scheme in place.
    if (auto v = schemeValue(value))
        ColourScheme::apply(ColourScheme::fromPortal(*v));
}

} // namespace

Scheme ColourScheme::fromPortal(unsigned value) {
    // Values other than 1, including ones not known here, give light.
    return value == 1 ? Scheme::Dark : Scheme::Light;
}

const char* ColourScheme::background(Scheme scheme) {
    return scheme == Scheme::Dark ? "#15181c" : "#f6f7f9";
}

Scheme ColourScheme::current() {
    return state().scheme;
}

// The listener is not called on registration, only by later applies. It stays for the life of the
// process, so whatever it captures must remain usable that long.
void ColourScheme::onChange(std::function<void(Scheme)> listener) {
    state().listeners.push_back(std::move(listener));
}

void ColourScheme::apply(Scheme scheme) {
    State& s = state();
    // Stored before anything else, so a listener that asks for current() already gets the new
    // scheme.
    s.scheme = scheme;
    // The web views read prefers-color-scheme from the same toolkit setting.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == Scheme::Dark, nullptr);
    if (GdkDisplay* display = gdk_display_get_default()) {
        if (!s.css) {
            s.css = gtk_css_provider_new();
            gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(s.css),
                                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        std::string css =
            std::string("window.morvo-page, window.morvo-page > *, window.morvo-page .morvo-opening { "
                        "background-color: ") +
            background(scheme) + "; }";
        // Loading replaces the provider's earlier rules, so the light and dark backgrounds do not
        // pile up.
        gtk_css_provider_load_from_data(s.css, css.c_str(), -1);
    }
    // Iterating over a copy lets a listener register another one without invalidating the loop;
    // the newcomer is first called at the next apply. Listeners run even when the scheme is the
    // same as before.
    auto listeners = s.listeners;
    for (auto& l : listeners)
        l(scheme);
}

void ColourScheme::follow() {
    State& s = state();
    if (s.following)
        return;
    // Set before the bus is tried, so a second call does nothing even if the first found no bus,
    // and the signal is not subscribed twice.
    s.following = true;
    GErrorPtr error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    std::optional<unsigned> value;
    if (bus) {
        value = readPortal(bus);
        // The subscription lives as long as the process: the bus connection is kept with it.
        g_dbus_connection_signal_subscribe(bus, nullptr, settingsInterface, "SettingChanged", portalPath,
                                           appearance, G_DBUS_SIGNAL_FLAGS_NONE, changed, nullptr, nullptr);
    }
    // Runs even without a bus or an answer, so the style provider and the toolkit setting get a
    // definite light start.
    apply(value ? fromPortal(*value) : Scheme::Light);
}

} // namespace morvo

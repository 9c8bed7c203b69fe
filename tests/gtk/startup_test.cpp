// What the program sets up before its first window: GTK's language, the caFile check, the icon.
#include "base/files.h"
#include "base/language.h"
#include "platform/gtk/ca_file_check.h"
#include "platform/gtk/toolkit_language.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;
namespace {

// The language L() answers in for one test, then the environment's again.
struct InLanguage {
    // Held as a local, so the destructor puts the language back even when a failed ASSERT leaves
    // the test early.
    explicit InLanguage(MorvoLanguage l) { Language::save(l); }
    ~InLanguage() { Language::save(Language::choose(Language::preferred())); }
};

// A dialog without a cancel button yields an empty string, so the comparison fails with a readable
// message instead of passing null to GTK.
std::string cancelLabel(GtkWidget* dialog) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// The colour chooser a page's colour field opens is GTK's own: its texts follow the program.
TEST(ToolkitLanguage, ChoosersFollowTheProgramsLanguage) {
    ASSERT_TRUE(gtk_init_check());
    const char* before = std::getenv("LANGUAGE");
    // Copied, because setenv may invalidate the text getenv points to. Afterwards the pointer only
    // tells whether the variable was set, which an empty copy could not.
    std::string kept = before ? before : "";
    struct Case {
        MorvoLanguage language;
        const char* cancel;
        const char* title;
    };
    // Spanish comes back after English, so a switch that works once, or texts left over from the
    // previous language, would fail the third case.
    for (Case c : {Case{MorvoLanguage::es, "_Cancelar", "Seleccionar un color"},
                   Case{MorvoLanguage::en, "_Cancel", "Select a Color"},
                   Case{MorvoLanguage::es, "_Cancelar", "Seleccionar un color"}}) {
        // Has to come before the dialog is built, since its button labels are fetched during
        // construction.
        ToolkitLanguage::follow(c.language);
        GtkWidget* dialog = gtk_color_chooser_dialog_new(nullptr, nullptr);
        EXPECT_EQ(cancelLabel(dialog), c.cancel) << Language::raw(c.language);
        // Asks GTK's own message domain directly. The lookup key is the English text, so the
        // English case expects it back unchanged.
        EXPECT_STREQ(g_dgettext("gtk40", "Select a Color"), c.title);
        gtk_window_destroy(GTK_WINDOW(dialog));
    }
    if (before)
        setenv("LANGUAGE", kept.c_str(), 1);
    else
        unsetenv("LANGUAGE");
    ToolkitLanguage::follow(Language::current());
}

TEST(ToolkitLanguage, KeepsTheUsersOwnListWhenItAgrees) {
    struct Case {
        MorvoLanguage language;
        const char* current;
        const char* list;
    };
    // The first entry decides: "es_MX:es" already starts with Spanish and stays whole, while
    // "eo:es" becomes "es" although Spanish stands second. Unset and empty both give the bare
    // language code.
    for (Case c :
         {Case{MorvoLanguage::es, "es_MX:es", "es_MX:es"}, Case{MorvoLanguage::es, "en_GB:en", "es"},
          Case{MorvoLanguage::en, nullptr, "en"}, Case{MorvoLanguage::en, "", "en"},
          Case{MorvoLanguage::en, "en_US.UTF-8", "en_US.UTF-8"}, Case{MorvoLanguage::es, "eo:es", "es"}})
        EXPECT_EQ(ToolkitLanguage::list(c.language, c.current), c.list)
            << (c.current ? c.current : "(unset)");
}

// Messages are looked up under a UTF-8 locale even when the environment names none.
TEST(ToolkitLanguage, MessagesNeverUnderTheCLocale) {
    // A null second argument only queries. The test sets no locale itself, so it judges what the
    // process set up before it.
    std::string messages = setlocale(LC_MESSAGES, nullptr);
    EXPECT_NE(messages, "C");
    EXPECT_NE(messages, "POSIX");
}

struct CaFile : ::testing::Test {
    fs::path folder = [] {
        // A writable array, because mkdtemp replaces the X's in place; the path copies the result
        // before the array goes away.
        char name[] = "/tmp/morvo-ca-file.XXXXXX";
        return fs::path(mkdtemp(name));
    }();
    ~CaFile() override { fs::remove_all(folder); }
};

TEST_F(CaFile, SaysWhyItCannotBeUsed) {
    // The body is just "MIIB", yet no problem is expected below: the check looks for a PEM
    // certificate block and does not need one that decodes.
    ASSERT_TRUE(Files::writeAtomic(folder / "ca.pem",
                                   "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"));
    ASSERT_TRUE(Files::writeAtomic(folder / "notes.txt", "not a certificate\n"));
    fs::create_directory(folder / "tls");
    // An empty setting means no file was chosen, which is no problem.
    EXPECT_FALSE(CaFileCheck::problem(""));
    EXPECT_FALSE(CaFileCheck::problem((folder / "ca.pem").string()));
    struct Case {
        fs::path file;
        MorvoLanguage language;
        const char* reason;
    };
    for (const Case& c : {Case{folder / "missing.pem", MorvoLanguage::en, ": it does not exist."},
                          Case{folder / "tls", MorvoLanguage::en, ": it is a folder."},
                          Case{folder / "notes.txt", MorvoLanguage::en, ": it holds no PEM certificate."},
                          Case{folder / "missing.pem", MorvoLanguage::es, ": no existe."}}) {
        // Must be in place before the call, as the problem's text is put together in the current
        // language.
        InLanguage in(c.language);
        auto problem = CaFileCheck::problem(c.file.string());
        // ASSERT rather than EXPECT, since the next lines dereference the result.
        ASSERT_TRUE(problem) << c.file;
        EXPECT_NE(problem->find(c.file.string()), std::string::npos) << *problem;
        EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
        EXPECT_NE(problem->find("/etc/morvo-team-server/ca.pem"), std::string::npos) << *problem;
    }
    // A file of the service's own, as the state folder's was: root reads everything.
    if (geteuid() != 0) {
        InLanguage in(MorvoLanguage::en);
        // The same file passed above, so only the lost read permission can cause the refusal. The
        // folder stays writable, so the fixture can still delete it.
        fs::permissions(folder / "ca.pem", fs::perms::none);
        auto problem = CaFileCheck::problem((folder / "ca.pem").string());
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(": you are not allowed to read it."), std::string::npos) << *problem;
    }
}

} // namespace
} // namespace morvo

/*
 * Builds small catalogs by hand and compares the JSON document made from them with exact text.
 * Comparing bytes rather than parsed values fixes key order, spacing and escaping as well as
 * content. One test checks the result against the general JSON writer, so the two must change
 * together.
 */
#include "catalog/inventory.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

std::string text(const Bytes& b) {
    return std::string(asText(b));
}

// Empty lists are still written, so a reader finds all four keys.
TEST(InventoryDocument, EmptyCatalog) {
    Catalog catalog(Catalog::Parts{});
    EXPECT_EQ(text(inventory(catalog)), R"({"sources":[],"items":[],"issues":[],"revisions":[]})");
}

// The first field of each entry is an index into the sources, and the registry holds one element
// per source.
Catalog sample() {
    Catalog::Parts parts;
    parts.sources = {Source{"Lumenreach", "/home/u/Work/Quon/Lumenreach/game", true},
                     Source{"Mis modelos", "/tmp/mis modelos"}};
    Entry hero{0, "models/hero.qmodel", "hero", "Héroe", "Personaje", "ab/cd+ef=", true, 12};
    hero.refs = {{"client/main.ts", "Línea 3", "models/hero.qmodel", "SDK"}};
    // No references are given here, which must come out as an empty "refs" list.
    Entry rock{1, "props/rock.json", "rock", "rock", "Malla SDK", "", false, 0};
    parts.items = {hero, rock};
    parts.issues = {"Mis modelos · levels/a.json"};
    parts.revisions = {"fp/+=", "6F9619FF-8B86-D011-B42D-00C04FC964FF"};
    parts.registry = {{}, {}};
    return Catalog(std::move(parts));
}

// Compact, keys in declaration order, "/" and non-ASCII text as they are.
TEST(InventoryDocument, ExactBytes) {
    // Only the root is percent-encoded, since it becomes a file URL: the space in "mis modelos"
    // turns into %20, while "Línea 3" stays readable.
    const std::string expected =
        R"({"sources":[{"name":"Lumenreach","root":"file:///home/u/Work/Quon/Lumenreach/game","pinned":true,"downloads":false},)"
        R"({"name":"Mis modelos","root":"file:///tmp/mis%20modelos","pinned":false,"downloads":false}],)"
        R"("items":[{"source":0,"path":"models/hero.qmodel","id":"hero","name":"Héroe","type":"Personaje","hash":"ab/cd+ef=",)"
        R"("registered":true,"bytes":12,"refs":[{"file":"client/main.ts","field":"Línea 3","label":"models/hero.qmodel","role":"SDK"}]},)"
        R"({"source":1,"path":"props/rock.json","id":"rock","name":"rock","type":"Malla SDK","hash":"","registered":false,"bytes":0,"refs":[]}],)"
        R"("issues":["Mis modelos · levels/a.json"],"revisions":["fp/+=","6F9619FF-8B86-D011-B42D-00C04FC964FF"]})";
    const Catalog catalog = sample();
    EXPECT_EQ(text(inventory(catalog)), expected);
    // The free function and the encoder class must give the same bytes.
    EXPECT_EQ(text(Inventory(catalog).encode()), expected);
}

// The same text the general JSON writer gives for the records, escapes included.
TEST(InventoryDocument, AgreesWithTheRecordsJsonForms) {
    Catalog::Parts parts;
    parts.sources = {Source{"a\"b\\c", "/x/\xC3\xB1/%#"}};
    // Covers short escapes, control characters without one, the unescaped 0x7f and a negative
    // size.
    Entry e{0, "p\tq", "i\x01", "n\x1f\x7f", "t\n\r\b\f", "h", false, -5};
    e.refs = {{"f", "fi\xE2\x80\xA8", "\xF0\x9F\x98\x80", "r"}};
    parts.items = {e};
    parts.issues = {"quote \" and slash /"};
    parts.revisions = {"r"};
    const Catalog catalog(std::move(parts));
    // The keys are added in the order in which the inventory writes them.
    Json j = Json::object();
    j["sources"] = Json::array({catalog.sources[0].toJson()});
    j["items"] = Json::array({catalog.items[0].toJson()});
    j["issues"] = catalog.issues;
    j["revisions"] = catalog.revisions;
    EXPECT_EQ(text(inventory(catalog)), JsonText::write(j, JsonForm::Ordered));
}

// Text that is not UTF-8 (a file name, say) is written with replacement characters, not lost.
TEST(InventoryDocument, InvalidUtf8IsReplaced) {
    Catalog::Parts parts;
    // 0xFF can't occur in UTF-8, and 0xC3 lacks its second byte; each becomes one U+FFFD.
    parts.issues = {"bad \xFF name \xC3"};
    const Catalog catalog(std::move(parts));
    const std::string doc = text(inventory(catalog));
    EXPECT_EQ(
        doc,
        "{\"sources\":[],\"items\":[],\"issues\":[\"bad \xEF\xBF\xBD name \xEF\xBF\xBD\"],\"revisions\":[]}");
    EXPECT_TRUE(JsonText::parse(doc));
}

} // namespace
} // namespace morvo

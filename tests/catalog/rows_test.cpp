/*
 * Checks the JSON text made from a catalog against literal strings. `twoSources` builds a small
 * catalog in memory, without a scan; `encode` writes its entries as rows grouped by source, and
 * `entry` writes one entry in full. Rows carry no member names, so the order of their values is
 * part of the format.
 */
#include "catalog/rows.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

Catalog twoSources() {
    Catalog::Parts parts;
    parts.sources = {Source{"A", "/a"}, Source{"B", "/b"}};
    // The quotes in the first name test the escaping. The second entry gives no references, so its
    // row ends in 0.
    parts.items = {Entry{0,
                         "m/x.qmodel",
                         "x",
                         "X \"1\"",
                         "Objeto",
                         "h1",
                         true,
                         10,
                         {Reference{"l.json", "units[0].model", "U", "Juego"}}},
                   Entry{1, "y.json", "y", "y", "Malla SDK", "h2", false, 5}};
    parts.issues = {"A · bad.json"};
    parts.registry = {{}, {}};
    parts.revisions = {"ra", "rb"};
    parts.dangling = {{1, "ghost", Reference{"d.json", "boss.model", "Boss", "Juego"}}};
    return Catalog(std::move(parts));
}

// Sources the page does not hold come as rows; held ones as the position of their revision.
TEST(CatalogRows, RowsOnlyForRevisionsNotHeld) {
    const Catalog catalog = twoSources();
    EXPECT_EQ(
        CatalogRows::encode(catalog, 7, {}),
        R"({"version":7,"sources":[{"name":"A","root":"file:///a","pinned":false,"downloads":false},)"
        R"({"name":"B","root":"file:///b","pinned":false,"downloads":false}],"issues":["A · bad.json"],)"
        R"("revisions":["ra","rb"],"dangling":1,"parts":[[["m/x.qmodel","x","X \"1\"","Objeto","h1",true,10,1]],)"
        R"([["y.json","y","y","Malla SDK","h2",false,5,0]]]})");
    // `rb` is held at position 1, so the number 1 stands in place of its rows. `old` matches no
    // source, and `ra` is not held and comes in full.
    const std::vector<std::string> held = {"old", "rb"};
    const std::string text = CatalogRows::encode(catalog, 8, held);
    EXPECT_TRUE(text.ends_with(R"("parts":[[["m/x.qmodel","x","X \"1\"","Objeto","h1",true,10,1]],1]})"))
        << text;
}

// A source without entries is an empty list of rows.
TEST(CatalogRows, EmptySource) {
    // Source 0 has no entry. Its empty list keeps the place, so the position of a part still tells
    // its source.
    Catalog::Parts parts;
    parts.sources = {Source{"A", "/a"}, Source{"B", "/b"}};
    parts.items = {Entry{1, "y.json", "y", "y", "Malla SDK", "", false, 0}};
    parts.registry = {{}, {}};
    parts.revisions = {"ra", "rb"};
    const std::string text = CatalogRows::encode(Catalog(std::move(parts)), 1, {});
    EXPECT_TRUE(text.ends_with(R"("parts":[[],[["y.json","y","y","Malla SDK","",false,0,0]]]})")) << text;
}

TEST(CatalogRows, EntryInFullWithItsReferences) {
    const Catalog catalog = twoSources();
    // A row ends in the number of references; here they are written out, and the source is named
    // too.
    EXPECT_EQ(
        CatalogRows::entry(catalog.items[0], 3),
        R"({"version":3,"entry":{"source":0,"path":"m/x.qmodel","id":"x","name":"X \"1\"","type":"Objeto",)"
        R"("hash":"h1","registered":true,"bytes":10,)"
        R"("refs":[{"file":"l.json","field":"units[0].model","label":"U","role":"Juego"}]}})");
}

} // namespace
} // namespace morvo

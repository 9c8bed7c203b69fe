#pragma once
// The inventory document: the whole catalog as one compact JSON text for the catalog page.
#include "base/bytes.h"
#include "catalog/catalog.h"
#include "catalog/scan.h"

#include <string>
#include <vector>

namespace morvo {

struct Inventory {
    std::vector<Source> sources;
    Runs<Entry> items;
    std::vector<std::string> issues;
    std::vector<std::string> revisions;

    explicit Inventory(const Catalog& catalog);
    // {"sources","items","issues","revisions"}: compact, keys in declaration order, "/" and
    // non-ASCII characters written as they are.
    Bytes encode() const;
};

// The document of a catalog, written without copying its lists; empty bytes if encoding fails.
Bytes inventory(const Catalog& catalog);
// The same document in consecutive pieces, without one buffer for the whole. `entryText[i]`, when
// present and not empty, is source i's entries as `CatalogScan::parts` gave them, written where
// the catalog's own entries of that source would be. Throws when memory runs out.
std::vector<std::string> inventoryText(const Catalog& catalog, std::vector<EntryText> entryText = {});

} // namespace morvo

#pragma once
// The inventory document: the whole catalog as one compact JSON text for the catalog page.
#include "base/bytes.h"
#include "catalog/catalog.h"

#include <string>
#include <vector>

namespace morvo {

struct Inventory {
    std::vector<Source> sources;
    std::vector<Entry> items;
    std::vector<std::string> issues;
    std::vector<std::string> revisions;

    explicit Inventory(const Catalog& catalog);
    // {"sources","items","issues","revisions"}: compact, keys in declaration order, "/" and
    // non-ASCII characters written as they are.
    Bytes encode() const;
};

// The document of a catalog, written without copying its lists; empty bytes if encoding fails.
Bytes inventory(const Catalog& catalog);

} // namespace morvo

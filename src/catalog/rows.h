#pragma once
// The catalog page's lean form of a catalog: entries as short rows without their references, and
// only the sources whose revision the page does not hold yet.
#include "catalog/catalog.h"

#include <cstdint>
#include <span>
#include <string>

namespace morvo {

struct CatalogRows {
    CatalogRows() = delete;
    // {"version", "sources", "issues", "revisions", "dangling", "parts"}. "dangling" counts the
    // references that name no asset of their source. "parts" has one element per source:
    // the position in `known` of the source's revision when the page already holds the rows of
    // that revision, otherwise the source's rows in catalog order, each
    // [path, id, name, type, hash, registered, bytes, number of references].
    static std::string encode(const Catalog& catalog, std::int64_t version,
                              std::span<const std::string> known);
    // One entry in full, its references included, with the catalog version it belongs to.
    static std::string entry(const Entry& entry, std::int64_t version);
};

} // namespace morvo

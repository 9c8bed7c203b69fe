#pragma once
// A catalog's inventory text for comparing two scans of one tree.
#include "catalog/inventory.h"

#include <string>

namespace morvo::test {

// Sources without a fingerprint get a random revision on every scan: those are left out.
inline std::string comparableText(const Catalog& catalog) {
    Catalog copy = catalog;
    for (auto& r : copy.revisions)
        if (r.size() == 36)
            r = "random";
    return std::string(asText(inventory(copy)));
}

} // namespace morvo::test

#pragma once
// Fast compact JSON writing of the catalog's records, for the large documents of the catalog
// (inventory, snapshots). Produces what JsonText::write produces for the same records.
#include "catalog/catalog.h"

#include <span>
#include <string>
#include <string_view>

namespace morvo {

enum class Slash { Plain, Escaped };

struct JsonOut {
    JsonOut() = delete;
    // A quoted JSON string. Invalid UTF-8 sequences are written as U+FFFD.
    static void string(std::string& out, std::string_view text, Slash slash);
    // The entries joined by ",", each with its own index, written in place in one step.
    static void entries(std::string& out, std::span<const Entry> items, Slash slash);
};

} // namespace morvo

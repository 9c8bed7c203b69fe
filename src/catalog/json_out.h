#pragma once
// Fast compact JSON writing of the catalog's records, for the large documents of the catalog
// (inventory, snapshots). Produces what JsonText::write produces for the same records.
#include "base/bytes.h"
#include "catalog/catalog.h"

#include <span>
#include <string>
#include <string_view>

namespace morvo {

enum class Slash { Plain, Escaped };

// Text is written to a std::string or straight into Bytes (no copy for documents handed on as bytes).
struct JsonOut {
    JsonOut() = delete;
    // A quoted JSON string. Invalid UTF-8 sequences are written as U+FFFD.
    template <class Out> static void string(Out& out, std::string_view text, Slash slash);
    template <class Out> static void reference(Out& out, const Reference& ref, Slash slash);
    // `source` is written instead of the entry's own index.
    template <class Out> static void entry(Out& out, const Entry& entry, std::int64_t source, Slash slash);
    template <class Out> static void entry(Out& out, const Entry& entry, Slash slash) {
        JsonOut::entry(out, entry, entry.source, slash);
    }
    // The entries joined by ",", each with its own index.
    static void entries(std::string& out, std::span<const Entry> items, Slash slash);
    // About the length of the entry's text, so the output can be reserved once.
    static size_t estimate(const Entry& entry);
};

} // namespace morvo

/*
 * Builds JSON text by appending to one string, with no document tree for the whole catalog. The
 * full encoding walks the sources in order and moves one iterator through the entries, so each
 * source's slice is found from where the previous one ended. A slice becomes either rows or a
 * number that refers back to the caller's list of known revisions.
 */
#include "catalog/rows.h"

#include "catalog/json_out.h"

#include <algorithm>

namespace morvo {

namespace {

// Values have no keys, so their order is the format: an unregistered entry of 10 bytes with 3
// references ends in false,10,3].
void row(std::string& out, const Entry& e) {
    out += '[';
    for (const std::string* text : {&e.path, &e.id, &e.name, &e.type, &e.hash}) {
        JsonOut::string(out, *text, Slash::Plain);
        out += ',';
    }
    out += e.registered ? "true," : "false,";
    out += std::to_string(e.bytes);
    out += ',';
    out += std::to_string(e.refs.size());
    out += ']';
}

// Takes iterators so that a slice of the entries can be written without copying it; an empty range
// gives [].
template <class It, class Write> void list(std::string& out, It from, It to, Write&& write) {
    out += '[';
    for (It item = from; item != to; ++item) {
        if (item != from)
            out += ',';
        write(*item);
    }
    out += ']';
}

template <class List, class Write> void list(std::string& out, const List& items, Write&& write) {
    list(out, items.begin(), items.end(), write);
}

} // namespace

std::string CatalogRows::encode(const Catalog& catalog, std::int64_t version,
                                std::span<const std::string> known) {
    std::string out = "{\"version\":" + std::to_string(version) + ",\"sources\":";
    list(out, catalog.sources,
         [&](const Source& s) { out += JsonText::write(s.toJson(), JsonForm::Ordered); });
    out += ",\"issues\":";
    list(out, catalog.issues, [&](const std::string& s) { JsonOut::string(out, s, Slash::Plain); });
    out += ",\"revisions\":";
    list(out, catalog.revisions, [&](const std::string& s) { JsonOut::string(out, s, Slash::Plain); });
    // Counted here so the page can show them without asking for the usage report.
    out += ",\"dangling\":" + std::to_string(catalog.dangling.size());
    out += ",\"parts\":[";
    // The entries of a source are consecutive and the sources in order.
    auto next = catalog.items.begin();
    for (size_t i = 0; i < catalog.sources.size(); ++i) {
        // The binary search needs entries grouped by ascending source index; a source without
        // entries gets an empty slice.
        auto end = std::partition_point(next, catalog.items.end(), [&](const Entry& e) {
            return e.source == static_cast<std::int64_t>(i);
        });
        if (i)
            out += ',';
        const std::string revision = i < catalog.revisions.size() ? catalog.revisions[i] : std::string();
        // With known revisions b, a and sources at a, c, the parts are 1 and then an array of
        // rows.
        auto held = std::find(known.begin(), known.end(), revision);
        if (held != known.end())
            out += std::to_string(held - known.begin());
        else
            list(out, next, end, [&](const Entry& e) { row(out, e); });
        // Moves on even when the rows were not written; otherwise the next search would start on
        // this source's entries and find nothing.
        next = end;
    }
    out += "]}";
    return out;
}

std::string CatalogRows::entry(const Entry& entry, std::int64_t version) {
    std::string out = "{\"version\":" + std::to_string(version) + ",\"entry\":";
    JsonOut::entries(out, std::span<const Entry>(&entry, 1), Slash::Plain);
    out += '}';
    return out;
}

} // namespace morvo

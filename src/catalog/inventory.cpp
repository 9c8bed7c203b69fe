/*
 * Writes a catalog as one JSON document with its sources, items, issues and revisions. pieces lays
 * the text out as ordered strings, splitting the entries into parts written in parallel, and
 * joined copies those strings into one buffer, also in parallel. Inventory::encode and inventory
 * return that buffer, while inventoryText hands out the strings themselves and can place
 * ready-made entry text among them.
 */
#include "catalog/inventory.h"

#include "base/log.h"
#include "catalog/json_out.h"
#include "catalog/parallel.h"

#include <cstring>
#include <utility>

namespace morvo {

namespace {

// Entries per piece of text written by one thread.
constexpr size_t piece = 32;

std::vector<std::string> pieces(const std::vector<Source>& sources, const Runs<Entry>& items,
                                const std::vector<std::string>& issues,
                                const std::vector<std::string>& revisions, std::vector<EntryText> entryText) {
    std::string head = "{\"sources\":[";
    for (size_t i = 0; i < sources.size(); ++i) {
        if (i)
            head += ',';
        head += JsonText::write(sources[i].toJson(), JsonForm::Ordered);
    }
    head += "],\"items\":[";
    std::string tail = "],\"issues\":[";
    for (size_t i = 0; i < issues.size(); ++i) {
        if (i)
            tail += ',';
        JsonOut::string(tail, issues[i], Slash::Plain);
    }
    tail += "],\"revisions\":[";
    for (size_t i = 0; i < revisions.size(); ++i) {
        if (i)
            tail += ',';
        JsonOut::string(tail, revisions[i], Slash::Plain);
    }
    tail += "]}";

    // In document order: each source's given text, else its entries (which the catalog keeps in
    // source order) in runs of `piece`, written on every core.
    struct Part {
        size_t first = 0, count = 0; // entries, when `text` is not used
        std::string text;
    };
    std::vector<Part> parts;
    size_t next = 0;
    auto at = items.begin();
    // The extra round after the last source takes whatever entries are left, so one whose source
    // number lies past the list is still written.
    for (size_t s = 0; s <= sources.size(); ++s) {
        while (at != items.end() && (s == sources.size() || at->source <= static_cast<std::int64_t>(s)))
            ++at;
        const size_t end = at.index();
        // 70 entries give parts of 32, 32 and 6. No entries give no part, so an entry part's count
        // is at least 1 and a count of 0 can mark a text part.
        for (size_t first = next; first < end; first += piece)
            parts.push_back({first, std::min(piece, end - first), {}});
        next = end;
        // Empty text gets no part: a comma follows each part but the last, so an empty one would
        // leave a stray comma.
        if (s < entryText.size())
            for (auto& text : entryText[s])
                if (!text.empty())
                    parts.push_back({0, 0, std::move(text)});
    }
    std::vector<std::string> out(parts.size() + 2);
    out.front() = std::move(head);
    out.back() = std::move(tail);
    // Each call writes only its own slot, shifted by one for the head, so the parts need no lock
    // and keep their order whichever thread finishes first.
    parallel(parts.size(), availableCores(), [&](size_t i) {
        std::string& text = out[i + 1];
        if (parts[i].count) {
            const auto from = items.begin() + static_cast<std::ptrdiff_t>(parts[i].first);
            bool first = true;
            items.spans(from, from + static_cast<std::ptrdiff_t>(parts[i].count),
                        [&](std::span<const Entry> run) {
                            if (!std::exchange(first, false))
                                text += ',';
                            JsonOut::entries(text, run, Slash::Plain);
                        });
        } else
            text = std::move(parts[i].text);
        if (i + 1 < parts.size())
            text += ',';
    });
    return out;
}

// One buffer for the whole text of the pieces `make` gives, filled on every core; empty when
// memory runs out.
template <class Make> Bytes joined(Make&& make) {
    try {
        // Called inside the try, so an exception while the strings are being built also ends as an
        // empty result.
        const std::vector<std::string> pieces = make();
        std::vector<size_t> at(pieces.size() + 1, 0);
        // Running sum of the sizes: pieces of 3, 5 and 2 bytes start at 0, 3 and 8 and need 10 in
        // all, so the parallel copies never overlap.
        for (size_t i = 0; i < pieces.size(); ++i)
            at[i + 1] = at[i] + pieces[i].size();
        Bytes out(at.back());
        parallel(pieces.size(), availableCores(),
                 [&](size_t i) { std::memcpy(out.data() + at[i], pieces[i].data(), pieces[i].size()); });
        return out;
    } catch (const std::exception& e) {
        // Out of memory, in practice; the caller gets an empty document.
        Log::error("inventory document not built", {{"error", Error{e.what()}}});
        return {};
    } catch (...) {
        Log::error("inventory document not built");
        return {};
    }
}

} // namespace

Inventory::Inventory(const Catalog& catalog)
    : sources(catalog.sources), items(catalog.items), issues(catalog.issues), revisions(catalog.revisions) {}

Bytes Inventory::encode() const {
    return joined([&] { return pieces(sources, items, issues, revisions, {}); });
}

Bytes inventory(const Catalog& catalog) {
    return joined([&] { return inventoryText(catalog); });
}

std::vector<std::string> inventoryText(const Catalog& catalog, std::vector<EntryText> entryText) {
    return pieces(catalog.sources, catalog.items, catalog.issues, catalog.revisions, std::move(entryText));
}

} // namespace morvo

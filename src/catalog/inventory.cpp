#include "catalog/inventory.h"

#include "catalog/json_out.h"

namespace morvo {

namespace {

Bytes encode(const std::vector<Source>& sources, const std::vector<Entry>& items,
             const std::vector<std::string>& issues, const std::vector<std::string>& revisions) {
    try {
        // One allocation for the whole text: the strings plus a margin for keys and escapes.
        size_t size = 128;
        for (const auto& e : items)
            size += JsonOut::estimate(e);
        for (const auto& t : issues)
            size += 4 + t.size();
        for (const auto& t : revisions)
            size += 4 + t.size();
        Bytes out;
        out.reserve(size);
        auto put = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
        put("{\"sources\":[");
        for (size_t i = 0; i < sources.size(); ++i) {
            if (i)
                out.push_back(',');
            put(JsonText::write(sources[i].toJson(), JsonForm::Ordered));
        }
        put("],\"items\":[");
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out.push_back(',');
            JsonOut::entry(out, items[i], Slash::Plain);
        }
        put("],\"issues\":[");
        for (size_t i = 0; i < issues.size(); ++i) {
            if (i)
                out.push_back(',');
            JsonOut::string(out, issues[i], Slash::Plain);
        }
        put("],\"revisions\":[");
        for (size_t i = 0; i < revisions.size(); ++i) {
            if (i)
                out.push_back(',');
            JsonOut::string(out, revisions[i], Slash::Plain);
        }
        put("]}");
        return out;
    } catch (...) {
        return {};
    }
}

} // namespace

Inventory::Inventory(const Catalog& catalog)
    : sources(catalog.sources), items(catalog.items), issues(catalog.issues), revisions(catalog.revisions) {}

Bytes Inventory::encode() const {
    return morvo::encode(sources, items, issues, revisions);
}

Bytes inventory(const Catalog& catalog) {
    return encode(catalog.sources, catalog.items, catalog.issues, catalog.revisions);
}

} // namespace morvo

// The catalog page's view of references both ways: the graph around one node ("graph") and the
// unused entries and dangling references of the whole catalog ("usage").
#include "app/app.h"

#include "base/language.h"
#include "catalog/dangling.h"
#include "catalog/graph.h"

namespace morvo {

namespace {

// A node as the page addresses it: an entry by its index; a referring file by one reference it
// holds ("at"), which is also what "reveal" and "copy" take.
Json nodeJson(const CatalogGraph& g, size_t n, const GraphEdge* held) {
    // An entry's "at" is its own index. A file that is no entry has index -1 and borrows its "at"
    // from the held edge: the entry the edge leads to and the position of the reference in that
    // entry's refs. With neither, "at" is null.
    const auto& node = g.node(n);
    const Entry* e = node.entry ? &g.catalog().items[*node.entry] : nullptr;
    Json out = {{"key", g.key(n)},   {"index", e ? Json(*node.entry) : Json(-1)}, {"name", g.name(n)},
                {"path", node.path}, {"type", e ? e->type : std::string()},       {"source", node.source}};
    out["at"] = e      ? Json{{"index", *node.entry}}
                : held ? Json{{"index", held->to}, {"ref", held->ref}}
                       : Json(nullptr);
    return out;
}

// Edges run from the referring node to the entry referred to, so the far end depends on the side
// being listed. For an edge from 7 to 2, the uses of 7 show node 2 and the users of 2 show node 7.
// The edge itself goes to nodeJson, so that a plain file at the far end can still be addressed.
Json links(const CatalogGraph& g, std::span<const GraphEdge> edges, GraphDirection d) {
    Json out = Json::array();
    for (const GraphEdge& e : edges) {
        const Reference& r = g.reference(e);
        const size_t other = d == GraphDirection::Uses ? e.to : e.from;
        out.push_back(
            {{"node", nodeJson(g, other, &e)}, {"field", r.field}, {"label", r.label}, {"role", r.role}});
    }
    return out;
}

// The switch has no default, so a compiler can warn when a new reason is added; until it gets a
// case, such a reason reads "unreferenced".
const char* reasonCode(CatalogGraph::UnusedReason reason) {
    switch (reason) {
    case CatalogGraph::UnusedReason::RegisteredOnly:
        return "registeredOnly";
    case CatalogGraph::UnusedReason::OnlyUnused:
        return "onlyUnused";
    case CatalogGraph::UnusedReason::Unreferenced:
        break;
    }
    return "unreferenced";
}

// The graph is built anew for each call, and both lists come from the same catalog. The indexes in
// "index" and "users" are positions in that catalog's items and mean nothing for another one.
Json usageOf(const Catalog& catalog) {
    CatalogGraph graph(catalog);
    Json unused = Json::array();
    for (const auto& u : graph.unused(CatalogGraph::projectRoots(catalog))) {
        Json users = Json::array();
        for (size_t i : u.users)
            users.push_back(i);
        unused.push_back({{"index", u.entry}, {"reason", reasonCode(u.reason)}, {"users", std::move(users)}});
    }
    Json dangling = Json::array();
    for (const auto& d : Dangling::list(catalog))
        dangling.push_back({{"source", d.source},
                            {"file", d.ref.file},
                            {"field", d.ref.field},
                            {"line", d.line},
                            {"target", d.target},
                            {"label", d.ref.label},
                            {"role", d.ref.role}});
    return Json{{"unused", std::move(unused)}, {"dangling", std::move(dangling)}};
}

} // namespace

// Without a catalog, an empty one is answered at once, so the page gets an object with the same
// two keys and needs no special case.
void App::usage(Reply reply) {
    std::shared_ptr<const Catalog> catalog = catalog_;
    if (!catalog) {
        reply.value(usageOf(Catalog(Catalog::Parts{})));
        return;
    }
    // Lines of dangling references may need a few files read, so this runs off the main thread.
    platform_.background->run([catalog, main = platform_.main, reply = std::move(reply)]() mutable {
        Json result = usageOf(*catalog);
        main->post([result = std::move(result), reply = std::move(reply)]() mutable {
            reply.value(std::move(result));
        });
    });
}

// The entry must be an element of this catalog's items, since its index is found from its address.
// Only the index goes to the background task, together with the shared catalog that keeps it
// meaningful.
void App::graph(std::shared_ptr<const Catalog> catalog, const Entry& entry, const Json& body, Reply reply) {
    const size_t index = catalog->items.indexOf(&entry);
    std::optional<size_t> ref;
    // Without "ref" the graph is centred on the entry itself; with it, on the file holding that
    // reference. For an entry with 3 references, 0 to 2 pass, while -1, 3 or a value that is no
    // integer is refused before any work is queued.
    if (const Json* raw = JsonText::member(body, "ref")) {
        auto r = JsonText::integer(*raw);
        if (!r || *r < 0 || *r >= static_cast<std::int64_t>(entry.refs.size())) {
            reply.error(L("Selección inválida", "Invalid selection"));
            return;
        }
        ref = static_cast<size_t>(*r);
    }
    platform_.background->run(
        [catalog, index, ref, main = platform_.main, reply = std::move(reply)]() mutable {
            CatalogGraph g(*catalog);
            // An entry's index also serves as its node number in the graph.
            size_t node = index;
            GraphEdge held{};
            if (ref) {
                // The edge is rebuilt from the request: the referring file is its start, the entry
                // its end. The centre then moves to that file, and nodeJson needs the edge to fill
                // "at" if the file is no entry.
                held = GraphEdge{*g.find(catalog->items[index].source, catalog->items[index].refs[*ref].file),
                                 index, *ref};
                node = held.from;
            }
            Json result = {{"node", nodeJson(g, node, ref ? &held : nullptr)},
                           {"uses", links(g, g.uses(node), GraphDirection::Uses)},
                           {"usedBy", links(g, g.usedBy(node), GraphDirection::UsedBy)}};
            main->post([result = std::move(result), reply = std::move(reply)]() mutable {
                reply.value(std::move(result));
            });
        });
}

} // namespace morvo

/*
 * Turns a catalog's references into an indexed graph and answers what a node uses, what uses it,
 * what can be reached from it and which entries no root needs. The constructor numbers the nodes
 * and sorts the edges into two arrays, one per end; uses and usedBy hand out slices of these.
 * reach walks the slices breadth first and unused walks them from its roots. An entry's node has
 * the same index as its item, so ids index the catalog's items directly.
 */
#include "catalog/graph.h"

#include "base/language.h"

#include <algorithm>
#include <deque>

namespace morvo {

namespace {

// The source number holds no slash, so the first slash ends it and two different pairs cannot
// share a key: source 1 with path 2/a gives 1/2/a.
std::string nodeKey(std::int64_t source, std::string_view path) {
    std::string key = std::to_string(source);
    key += '/';
    key += path;
    return key;
}

} // namespace

CatalogGraph::CatalogGraph(const Catalog& catalog) : catalog_(catalog) {
    const auto& items = catalog.items;
    nodes_.reserve(items.size());
    byKey_.reserve(items.size() * 2);
    for (size_t i = 0; i < items.size(); ++i) {
        nodes_.push_back(Node{items[i].source, items[i].path, i});
        // When two items share source and path, emplace keeps the first id: both have a node, but
        // find and the references held in that file lead to the first.
        byKey_.emplace(nodeKey(items[i].source, items[i].path), i);
    }
    // The entries must have their nodes by now, or fileNode would add a second, entryless node for
    // an entry's file. Until the constructor ends, in_ is just the list of edges.
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t r = 0; r < items[i].refs.size(); ++r)
            in_.push_back(GraphEdge{fileNode(items[i].source, items[i].refs[r].file), i, r});

    // Edges grouped by one end, by counting; a stable pass keeps the order of `refs`.
    auto group = [&](std::vector<GraphEdge>& into, std::vector<size_t>& start, auto end) {
        start.assign(nodes_.size() + 1, 0);
        for (const auto& e : in_)
            ++start[end(e) + 1];
        // After counting, start[n + 1] holds the number of edges at node n; the running sum turns
        // counts into offsets. With three nodes and edges ending at 0, 2 and 2, start goes from 0,
        // 1, 0, 2 to 0, 1, 1, 3, so node 1 gets an empty slice.
        for (size_t n = 0; n < nodes_.size(); ++n)
            start[n + 1] += start[n];
        into.resize(in_.size());
        std::vector<size_t> next(start.begin(), start.end() - 1);
        for (const auto& e : in_)
            into[next[end(e)]++] = e;
    };
    // group reads in_ while it fills its target, so the edges by target are built apart and
    // replace in_ only after both calls.
    std::vector<GraphEdge> byTarget;
    group(byTarget, inStart_, [](const GraphEdge& e) { return e.to; });
    group(out_, outStart_, [](const GraphEdge& e) { return e.from; });
    in_ = std::move(byTarget);
}

size_t CatalogGraph::fileNode(std::int64_t source, const std::string& path) {
    // The id offered is the index the push below will fill, which keeps byKey_ and nodes_ in step;
    // a known key keeps its id and adds nothing.
    auto [it, fresh] = byKey_.try_emplace(nodeKey(source, path), nodes_.size());
    if (fresh)
        nodes_.push_back(Node{source, path, std::nullopt});
    return it->second;
}

std::optional<size_t> CatalogGraph::find(std::int64_t source, std::string_view path) const {
    auto it = byKey_.find(nodeKey(source, path));
    if (it == byKey_.end())
        return std::nullopt;
    return it->second;
}

std::vector<size_t> CatalogGraph::lookup(std::string_view text) const {
    if (auto it = byKey_.find(std::string(text)); it != byKey_.end())
        return {it->second};
    std::vector<size_t> found;
    // A pass runs only if the earlier ones found nothing, so a path match hides entries whose id
    // or name is the same text. One pass can find several nodes, such as one path in two sources.
    auto pass = [&](auto matches) {
        if (!found.empty())
            return;
        for (size_t n = 0; n < nodes_.size(); ++n)
            if (matches(n))
                found.push_back(n);
    };
    const auto& items = catalog_.items;
    pass([&](size_t n) { return nodes_[n].path == text; });
    pass([&](size_t n) { return nodes_[n].entry && items[*nodes_[n].entry].id == text; });
    pass([&](size_t n) { return nodes_[n].entry && items[*nodes_[n].entry].name == text; });
    return found;
}

std::string CatalogGraph::key(size_t id) const {
    return nodeKey(nodes_[id].source, nodes_[id].path);
}

std::string CatalogGraph::name(size_t id) const {
    const Node& n = nodes_[id];
    return n.entry ? catalog_.items[*n.entry].name : n.path;
}

std::span<const GraphEdge> CatalogGraph::uses(size_t id) const {
    return std::span(out_).subspan(outStart_[id], outStart_[id + 1] - outStart_[id]);
}

std::span<const GraphEdge> CatalogGraph::usedBy(size_t id) const {
    return std::span(in_).subspan(inStart_[id], inStart_[id + 1] - inStart_[id]);
}

const Reference& CatalogGraph::reference(const GraphEdge& edge) const {
    return catalog_.items[edge.to].refs[edge.ref];
}

std::vector<CatalogGraph::Reached> CatalogGraph::reach(size_t start, GraphDirection direction,
                                                       size_t depth) const {
    constexpr size_t none = std::numeric_limits<size_t>::max();
    // Breadth first, so the edge each node was first reached by lies on a shortest chain.
    std::vector<size_t> via(nodes_.size(), none), level(nodes_.size(), none);
    std::vector<GraphEdge> edges;
    std::vector<size_t> order;
    std::deque<size_t> queue{start};
    // level doubles as the visited mark, so setting it here keeps the start out of the result even
    // when a cycle leads back to it.
    level[start] = 0;
    while (!queue.empty()) {
        const size_t n = queue.front();
        queue.pop_front();
        // A node at the limit is listed but not expanded; a depth of 0 gives an empty result.
        if (level[n] >= depth)
            continue;
        for (const GraphEdge& e : direction == GraphDirection::Uses ? uses(n) : usedBy(n)) {
            const size_t next = direction == GraphDirection::Uses ? e.to : e.from;
            if (level[next] != none)
                continue;
            level[next] = level[n] + 1;
            via[next] = edges.size();
            edges.push_back(e);
            order.push_back(next);
            queue.push_back(next);
        }
    }
    std::vector<Reached> out;
    out.reserve(order.size());
    for (size_t n : order) {
        Reached r{n, level[n], {}};
        // Follows the via edges back to the start. If A uses B and B uses C, the path for C is
        // collected as B to C, then A to B, and reversed below.
        for (size_t at = n; at != start;) {
            const GraphEdge& e = edges[via[at]];
            r.path.push_back(e);
            at = direction == GraphDirection::Uses ? e.from : e.to;
        }
        std::reverse(r.path.begin(), r.path.end());
        out.push_back(std::move(r));
    }
    return out;
}

CatalogGraph::Roots CatalogGraph::projectRoots(const Catalog& catalog) {
    Roots roots(catalog.sources.size());
    for (size_t s = 0; s < catalog.sources.size(); ++s) {
        const Source& source = catalog.sources[s];
        // The same document the scan takes the registry from.
        std::optional<Json> project = source.json("project.quon.json");
        // Read only when the first document gives nothing; a first document without a roots array
        // leaves this source's list empty.
        if (!project)
            project = source.json("assets.json");
        const Json* list = project ? JsonText::member(*project, "roots") : nullptr;
        if (!list || !list->is_array())
            continue;
        for (const Json& item : *list)
            if (item.is_string() && !item.get_ref<const std::string&>().empty())
                roots[s].push_back(item.get<std::string>());
    }
    return roots;
}

std::vector<CatalogGraph::Unused> CatalogGraph::unused(const Roots& extra) const {
    const auto& items = catalog_.items;
    std::vector<char> used(nodes_.size(), 0);
    std::vector<size_t> queue;
    auto root = [&](size_t n) {
        // Marking before queueing lets a node in only once, so cycles come to an end.
        if (!used[n]) {
            used[n] = 1;
            queue.push_back(n);
        }
    };
    for (size_t n = items.size(); n < nodes_.size(); ++n)
        root(n);
    for (size_t i = 0; i < items.size(); ++i) {
        const std::int64_t s = items[i].source;
        if (s >= 0 && s < static_cast<std::int64_t>(catalog_.sources.size()) &&
            catalog_.sources[static_cast<size_t>(s)].downloads)
            root(i);
    }
    for (size_t s = 0; s < extra.size() && s < catalog_.sources.size(); ++s) {
        const std::int64_t source = static_cast<std::int64_t>(s);
        for (const std::string& named : extra[s]) {
            if (named.ends_with('/')) {
                for (size_t i = 0; i < items.size(); ++i)
                    if (items[i].source == source && items[i].path.starts_with(named))
                        root(i);
                continue;
            }
            // A name found in the source's registry stands for the path given there; any other is
            // taken as a path itself. One that matches no node is ignored.
            std::string path = named;
            if (s < catalog_.registry.size())
                if (auto it = catalog_.registry[s].find(named); it != catalog_.registry[s].end())
                    path = it->second;
            if (auto n = find(source, path))
                root(*n);
        }
    }
    while (!queue.empty()) {
        const size_t n = queue.back();
        queue.pop_back();
        for (const GraphEdge& e : uses(n))
            root(e.to);
    }

    std::vector<Unused> out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (used[i])
            continue;
        Unused u{i, UnusedReason::Unreferenced, {}};
        // Referring files are roots and whatever a used node uses is used, so the users found here
        // are unused entries too. Two entries that refer only to each other both come out as
        // OnlyUnused.
        for (const GraphEdge& e : usedBy(i))
            if (nodes_[e.from].entry)
                u.users.push_back(*nodes_[e.from].entry);
        std::sort(u.users.begin(), u.users.end());
        u.users.erase(std::unique(u.users.begin(), u.users.end()), u.users.end());
        if (!u.users.empty())
            u.reason = UnusedReason::OnlyUnused;
        else if (items[i].registered)
            u.reason = UnusedReason::RegisteredOnly;
        out.push_back(std::move(u));
    }
    return out;
}

std::string CatalogGraph::reason(const Unused& unused) const {
    switch (unused.reason) {
    case UnusedReason::Unreferenced:
        return L("Ningún dato, script ni modelo lo usa", "No game data, script or model uses it");
    case UnusedReason::RegisteredOnly:
        return L("Solo lo nombra el registro del proyecto", "Only the project's registry names it");
    case UnusedReason::OnlyUnused:
        break;
    }
    std::string names;
    for (size_t i : unused.users) {
        if (!names.empty())
            names += ", ";
        names += catalog_.items[i].name;
    }
    return L("Solo lo usan recursos sin uso: ", "Used only by unused assets: ") + names;
}

} // namespace morvo

/*
 * Renders what a catalog node uses and what uses it, as indented text, JSON or a Graphviz digraph.
 * `GraphReport::write` walks the graph once in each direction down to the given depth and hands
 * both walks to the chosen format. Text nests each node under the one it was reached from, JSON
 * lists each node with its whole path, and the digraph goes back to the graph for the edges among
 * the reached nodes.
 */
#include "report.h"

#include "base/json.h"
#include "base/language.h"

#include <set>
#include <tuple>
#include <unordered_map>

namespace morvo::cli {

namespace {

constexpr std::string_view separator = " \xC2\xB7 ";

using Reached = std::vector<CatalogGraph::Reached>;

struct Walks {
    Reached uses, usedBy;
};

// The node a reached node hangs from in the tree of first arrivals.
size_t parentOf(const CatalogGraph::Reached& r, GraphDirection d) {
    // Edges point from user to used in both walks, so the parent's end depends on the direction.
    // If A uses B, the walk from A finds B under `from`, and the UsedBy walk from B finds A under
    // `to`. The path must not be empty.
    const GraphEdge& last = r.path.back();
    return d == GraphDirection::Uses ? last.from : last.to;
}

std::string nodeText(const CatalogGraph& g, size_t n) {
    const auto& node = g.node(n);
    // A node without a catalog entry has no name or type to show, so its key stands alone.
    if (!node.entry)
        return g.key(n);
    const Entry& e = g.catalog().items[*node.entry];
    return e.name + std::string(separator) + g.key(n) + " (" + Words::type(e.type) + ")";
}

std::string edgeText(const CatalogGraph& g, const GraphEdge& e) {
    const Reference& r = g.reference(e);
    // With label "L" and role "R" the brackets hold "L, R"; without a label just "R", so no stray
    // comma appears.
    const std::string role = Words::role(r.role.str());
    return Words::field(r.field) + " (" + (r.label.empty() ? role : r.label + ", " + role) + ")";
}

using Children = std::unordered_map<size_t, std::vector<const CatalogGraph::Reached*>>;

// Each reached node under the node it was first reached from, nearest first.
void tree(const CatalogGraph& g, const Children& children, size_t parent, size_t depth, std::string& out) {
    // A node that is no one's parent is not in the map, which ends the recursion.
    auto it = children.find(parent);
    if (it == children.end())
        return;
    for (const auto* r : it->second) {
        out += std::string(2 * depth, ' ') + nodeText(g, r->node) + " \xE2\x80\x94 " +
               edgeText(g, r->path.back()) + "\n";
        tree(g, children, r->node, depth + 1, out);
    }
}

void tree(const CatalogGraph& g, const Reached& reached, GraphDirection d, size_t start, std::string& out) {
    // Holds pointers into `reached`, so the loop must go by reference and `reached` must outlive
    // the map. Siblings keep the order of the walk.
    Children children;
    for (const auto& r : reached)
        children[parentOf(r, d)].push_back(&r);
    // Depth 1 indents the first level by two spaces, the next by four, leaving the start node's
    // own line at the margin.
    tree(g, children, start, 1, out);
}

std::string text(const CatalogGraph& g, size_t start, const Walks& w) {
    std::string out = nodeText(g, start) + "\n";
    out += L("Usa:", "Uses:") + "\n";
    if (w.uses.empty())
        out += "  " + L("(nada)", "(nothing)") + "\n";
    tree(g, w.uses, GraphDirection::Uses, start, out);
    out += L("Lo usan:", "Used by:") + "\n";
    if (w.usedBy.empty())
        out += "  " + L("(nada)", "(nothing)") + "\n";
    tree(g, w.usedBy, GraphDirection::UsedBy, start, out);
    return out;
}

Json nodeJson(const CatalogGraph& g, size_t n) {
    const auto& node = g.node(n);
    // Null for a node without an entry; its "kind" is then "file" and its "type" an empty string,
    // so the same keys are present in both cases.
    const Entry* e = node.entry ? &g.catalog().items[*node.entry] : nullptr;
    return Json{{"key", g.key(n)},   {"source", node.source},
                {"path", node.path}, {"kind", e ? "entry" : "file"},
                {"name", g.name(n)}, {"type", e ? e->type : std::string()}};
}

Json edgeJson(const CatalogGraph& g, const GraphEdge& e) {
    // Field and role go out as stored, not through Words as in the text, so readers of the JSON do
    // not depend on display wording.
    const Reference& r = g.reference(e);
    return Json{{"from", g.key(e.from)}, {"to", g.key(e.to)}, {"file", r.file},
                {"field", r.field},      {"label", r.label},  {"role", r.role}};
}

Json reachedJson(const CatalogGraph& g, const Reached& reached) {
    Json list = Json::array();
    for (const auto& r : reached) {
        Json path = Json::array();
        for (const auto& e : r.path)
            path.push_back(edgeJson(g, e));
        list.push_back({{"node", nodeJson(g, r.node)}, {"depth", r.depth}, {"path", std::move(path)}});
    }
    return list;
}

std::string dotString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // A newline becomes a backslash and an n, which Graphviz shows as a line break; quotes and
        // backslashes get a backslash in front. So a"b is written as "a\"b".
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Every edge among the nodes each walk reached, in the direction it walked.
std::string dot(const CatalogGraph& g, size_t start, const Walks& w) {
    // Two sets, both seeded with the start node so that its own edges count. If A uses S, S uses B
    // and A also uses B, then `down` is {S, B} and `up` is {S, A}: A to S and S to B are drawn, A
    // to B is not.
    std::set<size_t> up{start}, down{start};
    for (const auto& r : w.uses)
        down.insert(r.node);
    for (const auto& r : w.usedBy)
        up.insert(r.node);
    // An edge found by both walks is kept once, while two references between the same nodes differ
    // in `ref` and stay two edges.
    std::set<std::tuple<size_t, size_t, size_t>> edges;
    for (size_t n : down)
        for (const auto& e : g.uses(n))
            if (down.contains(e.to))
                edges.emplace(e.from, e.to, e.ref);
    for (size_t n : up)
        for (const auto& e : g.usedBy(n))
            if (up.contains(e.from))
                edges.emplace(e.from, e.to, e.ref);
    // The union, so a node reached both ways is declared once.
    std::set<size_t> nodes = down;
    nodes.insert(up.begin(), up.end());
    std::string out = "digraph morvo {\n  rankdir=LR;\n";
    for (size_t n : nodes) {
        const auto& node = g.node(n);
        std::string label = g.name(n);
        if (node.entry)
            label += "\n" + node.path;
        out += "  " + dotString(g.key(n)) + " [label=" + dotString(label) +
               (node.entry ? ", shape=box" : ", shape=note") + (n == start ? ", style=bold" : "") + "];\n";
    }
    for (const auto& [from, to, ref] : edges)
        out += "  " + dotString(g.key(from)) + " -> " + dotString(g.key(to)) +
               " [label=" + dotString(Words::field(g.catalog().items[to].refs[ref].field)) + "];\n";
    return out + "}\n";
}

} // namespace

std::string GraphReport::write(const CatalogGraph& graph, size_t node, size_t depth, Format format) {
    const Walks walks{graph.reach(node, GraphDirection::Uses, depth),
                      graph.reach(node, GraphDirection::UsedBy, depth)};
    switch (format) {
    case Format::Json:
        return JsonText::write(Json{{"node", nodeJson(graph, node)},
                                    {"uses", reachedJson(graph, walks.uses)},
                                    {"usedBy", reachedJson(graph, walks.usedBy)}}) +
               "\n";
    case Format::Dot:
        return dot(graph, node, walks);
    case Format::Text:
    // Sarif has no form of its own here and gets the text.
    case Format::Sarif:
        break;
    }
    return text(graph, node, walks);
}

} // namespace morvo::cli

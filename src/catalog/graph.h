#pragma once
// Where used, both ways: the graph of a catalog's references. Its nodes are the entries and the
// files that refer to entries without being one (game data documents, client scripts); each edge is
// one reference, from the file that holds it to the entry it names. Built from a finished catalog,
// which must outlive the graph; only read afterwards, from any thread.
#include "catalog/catalog.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvo {

struct GraphEdge {
    size_t from = 0; // the node whose file holds the reference
    size_t to = 0;   // the entry's node
    size_t ref = 0;  // position of the reference in that entry's `refs`
    bool operator==(const GraphEdge&) const = default;
};

enum class GraphDirection {
    Uses,   // towards what a node is built from or names
    UsedBy, // towards what refers to a node
};

class CatalogGraph {
public:
    struct Node {
        std::int64_t source = 0;
        std::string path;
        std::optional<size_t> entry; // index into `Catalog::items`; none for a referring file
    };

    // A node reached from a start, with one shortest chain of references leading to it.
    struct Reached {
        size_t node = 0;
        size_t depth = 0;
        std::vector<GraphEdge> path; // in walking order, from the start
    };

    enum class UnusedReason {
        Unreferenced,   // nothing refers to it
        RegisteredOnly, // only the project's registry names it
        OnlyUnused,     // only unused entries refer to it
    };
    struct Unused {
        size_t entry = 0;
        UnusedReason reason = UnusedReason::Unreferenced;
        std::vector<size_t> users; // entries that refer to it, for `OnlyUnused`
        bool operator==(const Unused&) const = default;
    };

    // Per source, at the same index: the extra roots its project lists.
    using Roots = std::vector<std::vector<std::string>>;

    explicit CatalogGraph(const Catalog& catalog);

    const Catalog& catalog() const { return catalog_; }
    size_t size() const { return nodes_.size(); }
    // Entries are the nodes 0 to items - 1, at their own index; referring files follow.
    const Node& node(size_t id) const { return nodes_[id]; }
    std::optional<size_t> find(std::int64_t source, std::string_view path) const;
    // Nodes that `text` names: an entry key or node key ("0/models/hero.qmodel"), else a path, else
    // an entry id, else an entry name; the first of these that names any.
    std::vector<size_t> lookup(std::string_view text) const;
    // "<source>/<path>".
    std::string key(size_t id) const;
    // The entry's name, or the file's path.
    std::string name(size_t id) const;

    // References held by the node's file, by the entry they name.
    std::span<const GraphEdge> uses(size_t id) const;
    // References to the node's entry, in the order of its `refs`.
    std::span<const GraphEdge> usedBy(size_t id) const;
    const Reference& reference(const GraphEdge& edge) const;

    // Every node reachable from `start` (itself left out), nearest first, at most `depth` steps away.
    std::vector<Reached> reach(size_t start, GraphDirection direction,
                               size_t depth = std::numeric_limits<size_t>::max()) const;

    // Entries that no root reaches, in catalog order. Roots: every referring file (the game loads
    // its data and client scripts by itself), every entry of the downloads folder, and what the
    // project lists (a registry key, a path, or a folder ending in "/").
    std::vector<Unused> unused(const Roots& extra = {}) const;
    // The "roots" array of each source's project document (the one its registry comes from).
    static Roots projectRoots(const Catalog& catalog);
    // Why an entry is listed, in the interface language.
    std::string reason(const Unused& unused) const;

private:
    size_t fileNode(std::int64_t source, const std::string& path);

    const Catalog& catalog_;
    std::vector<Node> nodes_;
    std::unordered_map<std::string, size_t> byKey_;
    std::vector<GraphEdge> out_, in_;        // grouped by `from`, by `to`
    std::vector<size_t> outStart_, inStart_; // per node, plus one at the end
};

} // namespace morvo

#pragma once
// What morvo-inventory reports besides the inventory document: problems (issue lines, dangling
// references, unused entries) as text, JSON or SARIF, and the graph around one entry.
#include "catalog/graph.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvo::cli {

struct Problem {
    std::string kind; // "issue", "dangling", "unused"
    std::int64_t source = -1;
    std::string file;      // relative to the source root; empty for the folder itself
    std::int64_t line = 0; // from 1; 0 when not known
    std::string field;
    std::string message;
    std::string target; // the name a dangling reference gives
    std::string text;   // the line the text form prints
};

enum class Format { Text, Json, Sarif, Dot };

struct Problems {
    Problems() = delete;
    // The catalog's issue lines, each with its file when it names one.
    static std::vector<Problem> issues(const Catalog& catalog);
    static std::vector<Problem> dangling(const Catalog& catalog);
    static std::vector<Problem> unused(const CatalogGraph& graph);
    // The report in a format; `Text` prints each problem's `text`.
    static std::string write(const Catalog& catalog, const std::vector<Problem>& problems, Format format);
};

// The catalog keeps entry types, reference roles and script fields ("Línea 12") in Spanish; the
// text forms show them in the interface language, the JSON forms as they are kept.
struct Words {
    Words() = delete;
    static std::string type(std::string_view type);
    static std::string role(std::string_view role);
    static std::string field(std::string_view field);
};

struct GraphReport {
    GraphReport() = delete;
    // Both directions around `node`, at most `depth` steps away.
    static std::string write(const CatalogGraph& graph, size_t node, size_t depth, Format format);
};

} // namespace morvo::cli

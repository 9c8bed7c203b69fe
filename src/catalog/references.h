#pragma once
// Reference discovery: which documents, scripts and models point at which asset of one source.
// Searching (parsing a document, tokenising a script) needs no scan state and may run on any
// thread; filing (`ReferenceBook`) follows the scan's order on one thread.
#include "base/bytes.h"
#include "base/json.h"
#include "catalog/preview.h"
#include "catalog/records.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morvo {

// A reference found before it is filed: `target` is the text that names the asset.
struct Finding {
    std::string target;
    Reference ref;
    bool operator==(const Finding&) const = default;
};

// What the document pass learns from one JSON document.
struct DocumentSearch {
    bool mesh = false;             // top-level object with "vertices" and "triangles" arrays
    std::vector<Finding> findings; // in the order they were found; none for a mesh
};

// One quoted token of a client script.
struct ScriptToken {
    std::int64_t line = 0; // from 1
    std::string text;
    bool operator==(const ScriptToken&) const = default;
};

struct References {
    References() = delete;
    static constexpr size_t longestLabel = 80;
    // "Reserva", "Prueba", "Diseño", "Interfaz", "Isla" by the first path component, else "Juego".
    static std::string_view sectionRole(std::string_view path);
    // Parses a document (top-level object or array, standard JSON) and searches it; no value
    // when it is not valid JSON. `padded`: the bytes are followed by simdjson::SIMDJSON_PADDING
    // readable bytes, so the parser need not copy them.
    static std::optional<DocumentSearch> document(std::string_view path, ByteView bytes, bool padded = false);
    // The same search over a value parsed elsewhere.
    static DocumentSearch document(std::string_view path, const Json& value);
    // Quoted tokens of valid UTF-8 script text, line by line.
    static std::vector<ScriptToken> scriptTokens(std::string_view text);
    // A model's own references: base, pieces, detail levels.
    static std::vector<Finding> model(std::string_view path, std::string_view name, const Header& header);
    // Frees this thread's parser when one unusually large document made it grow.
    static void trim();
    // By `file`, then `field`, keeping the found order of equal pairs.
    static void sort(std::vector<Reference>& refs);
};

// References by path for one source's scan.
class ReferenceBook {
public:
    explicit ReferenceBook(const Registry& registry);
    // Known paths: registry values, model files, and mesh documents, all known before any filing.
    void know(const std::string& path);
    void knowMesh(const std::string& path);
    bool known(std::string_view path) const;
    // Files the reference under the registry value of `target`, else under `target` when it is a
    // known path; drops it otherwise.
    void record(std::string_view target, Reference ref);
    void record(Finding&& finding) { record(finding.target, std::move(finding.ref)); }
    // Files the tokens of the client script at `path` ("SDK" references).
    void script(std::string_view path, const std::vector<ScriptToken>& tokens);

    // Findings put in their places ahead of filing, so that many files are looked up at once and
    // then filed one after the other, as `record` and `script` would have filed them.
    class Placed {
        friend class ReferenceBook;
        static constexpr size_t groups = 64;
        std::vector<Finding> findings_; // a target only where `record` decides, or it is dropped
        // By finding, the list it is filed in; none where `record` decides, `dropMark` where it
        // is dropped.
        std::vector<std::vector<Reference>*> lists_;
        // The positions of the kept findings by the group of their list, each group in found
        // order from `groupStart_[g]`, so that a thread files a group without looking at the rest.
        std::vector<std::uint32_t> byGroup_;
        std::array<std::uint32_t, groups + 1> groupStart_{};
    };
    // The places of a document's findings, or of a script's tokens. Any number of these may run
    // at the same time on different threads, while nothing is filed or made known.
    Placed place(std::vector<Finding>&& findings);
    Placed placeScript(std::string_view path, const std::vector<ScriptToken>& tokens);
    // Makes the fields of script lines up to `lines` ("Línea N") once, for the scripts placed
    // next: many threads making the same few texts at once wait on one another.
    void prepareLines(std::int64_t lines);
    // Files what was placed, in its order; one thread.
    void file(Placed&& placed);
    // Files each of `all` in turn, as `file` one after the other would, on up to `threads` threads.
    void file(std::vector<Placed>&& all, unsigned threads);
    // The references filed under `path`, sorted; the book forgets them. Takes of different paths
    // may run at the same time (nothing else may).
    std::vector<Reference> take(std::string_view path);
    // References whose target named nothing, in the order found; the book forgets them.
    std::vector<Finding> takeDropped();

private:
    // The list a reference to `target` is filed in; none when `record` decides (a target it
    // drops, or a registry member whose path is not known yet).
    std::vector<Reference>* listOf(std::string_view target);
    static std::vector<Reference>* dropMark();
    static size_t groupOf(const std::vector<Reference>* list);
    // Sorts the kept findings of `placed` by the group of their list.
    static void group(Placed& placed);

    const Registry& registry_;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string_view, const std::string*> paths_; // registry key to its path
    // The known paths, each with what is filed under it: one lookup files a reference.
    std::unordered_map<std::string, std::vector<Reference>, TextHash, std::equal_to<>> byPath_;
    std::unordered_map<std::string, std::vector<std::string>> meshesByStem_;
    std::vector<Finding> dropped_;
    std::vector<Atom> lineFields_; // by line number, from `prepareLines`
};

} // namespace morvo

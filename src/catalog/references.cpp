/*
 * Finds which assets the JSON documents, client scripts and models of a source point at, and files
 * each hit under the path of its target. A document goes through a light mesh check, then
 * simdjson, then the general parser, and a Search walks the tree that results. ReferenceBook
 * resolves the targets against registry keys and known paths. Paths have to be made known before
 * findings are placed; placing only reads the book and so can run on many threads, while filing
 * changes it. The document searches share one simdjson parser per thread.
 */
#include "catalog/references.h"

#include "base/utf8.h"
#include "catalog/json_check.h"
#include "catalog/parallel.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace morvo {

namespace {

// Compared whole and with case. visit hands the key of an array down to its elements, so "models":
// ["a", "b"] gives two findings, while an object inside the array brings its own keys.
constexpr std::array<std::string_view, 6> modelKeys = {"model",   "models",   "mix",
                                                       "offered", "model_id", "modelId"};
constexpr std::string_view modelSuffix = "_model";
constexpr std::string_view modelValueSuffix = ".qmodel";
constexpr std::string_view defaultRole = "Juego";
constexpr std::string_view generationRole = "Generación";
// simdjson's own limit, which the light check and the fallback parser share.
constexpr int deepest = JsonText::deepest;
// All three limits have to agree: with different ones, whether a deeply nested document is
// accepted would depend on which reader happened to take it.
static_assert(JsonCheck::deepest == deepest && simdjson::DEFAULT_MAX_DEPTH == size_t(deepest));

// The field of a script reference on line `n`.
std::string lineField(std::int64_t n) {
    return "Línea " + std::to_string(n);
}

bool modelKey(std::string_view key) {
    return std::find(modelKeys.begin(), modelKeys.end(), key) != modelKeys.end() ||
           key.ends_with(modelSuffix);
}

// The label children receive: at most 80 user-perceived characters. A text of at most 80 bytes
// cannot hold more, so only longer ones are measured.
std::string cut(std::string_view label) {
    if (label.size() <= References::longestLabel)
        return std::string(label);
    return Utf8::prefix(label, References::longestLabel);
}

// The last member named `key` of an object (later duplicates win).
std::optional<simdjson::dom::element> lastMember(simdjson::dom::object o, std::string_view key) {
    // The walk goes on to the end because stopping at the first match would return the earlier
    // duplicate. An absent key gives no value.
    std::optional<simdjson::dom::element> found;
    for (auto field : o)
        if (field.key == key)
            found = field.value;
    return found;
}

// One document's search; `Value` is a simdjson element or a parsed Json.
class Search {
public:
    Search(std::string_view file, std::vector<Finding>& out) : file_(file), out_(out) {}

    // Files a text when either its key or its own ending marks it: under "icon", "ship.qmodel" is
    // kept and "ship" is not. Whether the text names an asset is settled later, in ReferenceBook.
    void string(std::string_view s, std::string_view key, const std::string& label, std::string_view role) {
        if (!modelKey(key) && !s.ends_with(modelValueSuffix))
            return;
        std::string_view used =
            ((key == "mix" || key == "offered") && role == defaultRole) ? generationRole : role;
        if (label_.view() != label)
            label_ = Atom(label);
        if (role_.view() != used)
            role_ = Atom(used);
        // The path is taken as it stands at this moment, so visit has to extend path_ before it
        // descends and cut it back afterwards.
        out_.push_back(Finding{std::string(s), Reference{file_, path_, label_, role_}});
    }

    // simdjson values.
    void visit(simdjson::dom::element v, std::string_view key, const std::string& label,
               std::string_view role) {
        using simdjson::dom::element_type;
        switch (v.type()) {
        case element_type::STRING:
            string(v.get_string().value_unsafe(), key, label, role);
            return;
        case element_type::ARRAY: {
            size_t i = 0;
            const simdjson::dom::array array = v.get_array().value_unsafe();
            for (simdjson::dom::element child : array) {
                // path_ is one buffer used as a stack. At "ships" with i = 2 it becomes "ships[2]"
                // and mark is 5; without the resize to 5 the next element would read
                // "ships[2][3]".
                size_t mark = index(i++);
                visit(child, key, label, role);
                path_.resize(mark);
            }
            return;
        }
        case element_type::OBJECT: {
            simdjson::dom::object o = v.get_object().value_unsafe();
            // Most objects are small: their members are gathered once, on the stack.
            constexpr size_t small = 16;
            std::string_view keys[small];
            simdjson::dom::element values[small];
            size_t count = 0;
            for (auto field : o) {
                if (count < small) {
                    keys[count] = field.key;
                    values[count] = field.value;
                }
                ++count;
            }
            if (count > small)
                return large(o, label, role);
            // The label: the last value of the first of "name", "title", "id" present.
            int found[3] = {-1, -1, -1};
            for (size_t i = 0; i < count; ++i) {
                const std::string_view k = keys[i];
                if (k.size() == 4 && k == "name")
                    found[0] = static_cast<int>(i);
                else if (k.size() == 5 && k == "title")
                    found[1] = static_cast<int>(i);
                else if (k.size() == 2 && k == "id")
                    found[2] = static_cast<int>(i);
            }
            const std::string* inherited = &label;
            std::string own;
            // The first key present decides even when its value is no string: {"name": 5, "title":
            // "Reef"} inherits the outer label and does not look at the title.
            for (int f : found) {
                if (f < 0)
                    continue;
                if (values[f].is_string()) {
                    own = cut(values[f].get_string().value_unsafe());
                    inherited = nullptr;
                }
                break;
            }
            std::string cutLabel;
            if (inherited && inherited->size() > References::longestLabel)
                cutLabel = cut(*inherited);
            const std::string& childLabel = !inherited                                     ? own
                                            : inherited->size() > References::longestLabel ? cutLabel
                                                                                           : *inherited;
            for (size_t i = 0; i < count; ++i) {
                // A key that appears again later takes its value from the last occurrence.
                bool repeated = false;
                // Comparing pairs is cheap here, at most 120 comparisons for 16 members. With keys
                // a, b, a the first a is skipped, and b is visited before the last a.
                for (size_t j = i + 1; j < count && !repeated; ++j)
                    repeated = keys[j].size() == keys[i].size() && keys[j] == keys[i];
                if (repeated)
                    continue;
                size_t mark = member(keys[i]);
                visit(values[i], keys[i], childLabel, role);
                path_.resize(mark);
            }
            return;
        }
        default:
            return;
        }
    }

    // Parsed Json values (documents simdjson declines, such as numbers beyond 64 bits).
    bool visit(const Json& v, std::string_view key, const std::string& label, std::string_view role,
               int depth) {
        // The root has depth 0, so a value at depth `deepest` is still read and the next level
        // gives up. On false path_ is left uncut and the findings are partial, so the caller has
        // to discard them.
        if (depth > deepest)
            return false;
        if (v.is_string()) {
            string(v.get_ref<const std::string&>(), key, label, role);
        } else if (v.is_array()) {
            for (size_t i = 0; i < v.size(); ++i) {
                size_t mark = index(i);
                if (!visit(v[i], key, label, role, depth + 1))
                    return false;
                path_.resize(mark);
            }
        } else if (v.is_object()) {
            std::optional<std::string> own;
            for (const char* labelKey : {"name", "title", "id"}) {
                auto it = v.find(labelKey);
                if (it == v.end())
                    continue;
                if (it->is_string())
                    own = it->get<std::string>();
                break;
            }
            std::string childLabel = cut(own ? *own : label);
            for (auto it = v.begin(); it != v.end(); ++it) {
                size_t mark = member(it.key());
                if (!visit(it.value(), it.key(), childLabel, role, depth + 1))
                    return false;
                path_.resize(mark);
            }
        }
        return true;
    }

private:
    // Objects with many members: repeated keys are found through a map.
    void large(simdjson::dom::object o, const std::string& label, std::string_view role) {
        std::optional<std::string_view> own;
        for (std::string_view labelKey : {"name", "title", "id"}) {
            std::optional<simdjson::dom::element> found = lastMember(o, labelKey);
            if (!found)
                continue;
            if (found->is_string())
                own = found->get_string().value_unsafe();
            break;
        }
        const std::string childLabel = own ? cut(*own) : cut(label);
        // Keys are views into the parsed document. Each repeat overwrites the position, so keys a,
        // b, a leave a at 2 and b at 1, and the second walk visits positions 1 and 2.
        std::unordered_map<std::string_view, size_t> last;
        size_t i = 0;
        for (auto field : o)
            last[field.key] = i++;
        i = 0;
        for (auto field : o) {
            if (last[field.key] != i++)
                continue;
            size_t mark = member(field.key);
            visit(field.value, field.key, childLabel, role);
            path_.resize(mark);
        }
    }

    size_t index(size_t i) {
        size_t mark = path_.size();
        path_ += '[';
        path_ += std::to_string(i);
        path_ += ']';
        return mark;
    }
    size_t member(std::string_view key) {
        size_t mark = path_.size();
        if (!path_.empty())
            path_ += '.';
        path_ += key;
        return mark;
    }
    Atom file_;
    Atom label_; // the last label and role given, which most findings of a document share
    Atom role_;
    std::vector<Finding>& out_;
    std::string path_;
};

bool meshDocument(simdjson::dom::element root) {
    simdjson::dom::object o;
    if (root.get_object().get(o))
        return false;
    auto vertices = lastMember(o, "vertices");
    auto triangles = lastMember(o, "triangles");
    return vertices && triangles && vertices->is_array() && triangles->is_array();
}

bool meshDocument(const Json& root) {
    if (!root.is_object())
        return false;
    auto v = root.find("vertices");
    auto t = root.find("triangles");
    return v != root.end() && t != root.end() && v->is_array() && t->is_array();
}

// Elements and the texts they show live inside this parser and end with its next parse on the
// thread, so document() copies what it keeps into findings before it returns.
thread_local simdjson::dom::parser parser;

// Tells JsonCheck::run which members to report. checkedMesh takes a reported key other than
// "vertices" for "triangles", so a name added here needs a change there as well.
bool meshMember(std::string_view key) {
    return key == "vertices" || key == "triangles";
}

// A mesh document settled by the light check, without a parse tree of its geometry; false when
// the check leaves it to the parser (not a mesh, or not clearly valid).
bool checkedMesh(std::string_view text) {
    // Two plain text searches spare other documents the full check. A key written with escapes is
    // missed here and left to the parser.
    if (text.find("\"vertices\"") == std::string_view::npos ||
        text.find("\"triangles\"") == std::string_view::npos)
        return false;
    const JsonCheck::Result checked = JsonCheck::run(text, meshMember);
    if (checked.verdict != JsonCheck::Verdict::Valid || !checked.object)
        return false;
    std::string_view vertices, triangles; // the last of each wins
    for (const auto& m : checked.members)
        (m.key == "vertices" ? vertices : triangles) = m.value;
    return vertices.starts_with('[') && triangles.starts_with('[');
}

} // namespace

// Only the first component counts, with case: "ui/menu/a.json" is "Interfaz". With no slash, find
// gives npos and substr keeps the whole path, so "menu.json" falls through to the default.
std::string_view References::sectionRole(std::string_view path) {
    std::string_view first = path.substr(0, path.find('/'));
    if (first == "reserve")
        return "Reserva";
    if (first == "tests")
        return "Prueba";
    if (first == "design")
        return "Diseño";
    if (first == "ui")
        return "Interfaz";
    if (first == "islands")
        return "Isla";
    return defaultRole;
}

// Tries the cheapest reader first and goes on only when one cannot settle the document. No value
// means no usable document, while a mesh comes back with its flag set and no findings.
std::optional<DocumentSearch> References::document(std::string_view path, ByteView bytes, bool padded) {
    if (checkedMesh(asText(bytes)))
        return DocumentSearch{true, {}};
    simdjson::dom::element root;
    // The last argument is simdjson's realloc_if_needed: unless the caller states that the bytes
    // are padded, the parser copies them into a padded buffer of its own before reading.
    if (!parser.parse(bytes.data(), bytes.size(), !padded).get(root)) {
        if (root.type() != simdjson::dom::element_type::OBJECT &&
            root.type() != simdjson::dom::element_type::ARRAY)
            return std::nullopt;
        DocumentSearch result;
        result.mesh = meshDocument(root);
        if (!result.mesh) {
            Search search(path, result.findings);
            search.visit(root, "", std::string(), sectionRole(path));
        }
        return result;
    }
    // simdjson refuses a few documents that standard JSON allows (numbers beyond 64 bits, a byte
    // order mark); the general parser decides those.
    std::optional<Json> value = JsonText::parse(asText(bytes));
    if (!value || !(value->is_object() || value->is_array()))
        return std::nullopt;
    DocumentSearch result;
    result.mesh = meshDocument(*value);
    if (!result.mesh) {
        Search search(path, result.findings);
        if (!search.visit(*value, "", std::string(), sectionRole(path), 0))
            return std::nullopt;
    }
    return result;
}

DocumentSearch References::document(std::string_view path, const Json& value) {
    DocumentSearch result;
    result.mesh = meshDocument(value);
    if (!result.mesh) {
        Search search(path, result.findings);
        // There is no way to report a failure here, so nesting beyond the limit gives a result
        // without findings rather than a partial list.
        if (!search.visit(value, "", std::string(), sectionRole(path), 0))
            result.findings.clear();
    }
    return result;
}

// Lines are scanned apart, so an unmatched quote only costs the rest of its line. The three quote
// characters are not told apart: in "a'b" the token is a, closed by the apostrophe, and the final
// quote finds no partner.
std::vector<ScriptToken> References::scriptTokens(std::string_view text) {
    std::vector<ScriptToken> tokens;
    std::int64_t line = 1;
    size_t start = 0;
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    auto scan = [&](std::string_view l) {
        size_t i = 0;
        while (i < l.size()) {
            size_t open = i;
            while (open < l.size() && !quote(l[open]))
                ++open;
            if (open >= l.size())
                return;
            size_t close = open + 1;
            while (close < l.size() && !quote(l[close]))
                ++close;
            if (close >= l.size())
                return;
            if (close == open + 1) {
                i = close; // an empty run: the closing quote may open the next token
                continue;
            }
            tokens.push_back(ScriptToken{line, std::string(l.substr(open + 1, close - open - 1))});
            i = close + 1;
        }
    };
    size_t i = 0;
    while (i < text.size()) {
        const size_t width = Utf8::lineBreak(text, i);
        if (!width) {
            ++i;
            continue;
        }
        scan(text.substr(start, i - start));
        ++line;
        i += width;
        start = i;
    }
    scan(text.substr(start));
    return tokens;
}

// The fields are spelled like the paths Search builds, "pieces[0]" or "lod.far", because the
// planner in reorganise.cpp finds the texts in the model file by them.
std::vector<Finding> References::model(std::string_view path, std::string_view name, const Header& header) {
    std::vector<Finding> out;
    auto add = [&](const std::string& target, std::string field, std::string_view role) {
        out.push_back(Finding{
            target, Reference{std::string(path), std::move(field), std::string(name), std::string(role)}});
    };
    if (header.base)
        add(*header.base, "base", "Figura");
    for (size_t i = 0; i < header.pieces.size(); ++i)
        add(header.pieces[i].id, "pieces[" + std::to_string(i) + "]", "Figura");
    if (header.lod) {
        if (header.lod->medium)
            add(*header.lod->medium, "lod.medium", "Detalle");
        if (header.lod->far)
            add(*header.lod->far, "lod.far", "Detalle");
    }
    return out;
}

void References::trim() {
    // The limit is 16 x 1,048,576 = 16,777,216 bytes. Assigning a new parser ends the elements of
    // the old one, so call this between documents.
    if (parser.capacity() > (16u << 20))
        parser = simdjson::dom::parser();
}

void References::sort(std::vector<Reference>& refs) {
    const auto before = [](const Reference& a, const Reference& b) {
        if (auto c = a.file <=> b.file; c != 0)
            return c < 0;
        return a.field < b.field;
    };
    if (std::is_sorted(refs.begin(), refs.end(), before))
        return;
    // Positions are sorted rather than the references, which would be moved many times over.
    std::vector<std::uint32_t> order(refs.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return before(refs[a], refs[b]); });
    std::vector<Reference> sorted;
    sorted.reserve(refs.size());
    for (std::uint32_t i : order)
        sorted.push_back(std::move(refs[i]));
    refs = std::move(sorted);
}

// paths_ holds views of the registry's keys and pointers to its paths, so the registry has to
// outlive the book and stay unchanged. Its paths do not become known by this; know() does that.
ReferenceBook::ReferenceBook(const Registry& registry) : registry_(registry) {
    paths_.reserve(registry.size());
    for (const auto& [key, path] : registry_)
        paths_.emplace(key, &path);
}

void ReferenceBook::know(const std::string& path) {
    if (!byPath_.contains(std::string_view(path)))
        byPath_.try_emplace(path);
}

// Adds the path on each call, so call it once per mesh: a second entry would file each script
// token twice. "props/rock.mesh.json" is listed under "rock.mesh", since only the last extension
// goes, the same name stemOf gives in reorganise.cpp.
void ReferenceBook::knowMesh(const std::string& path) {
    know(path);
    std::string_view name = path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    meshesByStem_[std::string(name)].push_back(path);
}

bool ReferenceBook::known(std::string_view path) const {
    return byPath_.contains(path);
}

// A registry key is tried before a path, so a text that is both goes to the key's asset. Where
// that asset's path is not known yet, it is made known here.
void ReferenceBook::record(std::string_view target, Reference ref) {
    auto at = byPath_.end();
    if (auto it = paths_.find(target); it != paths_.end()) {
        at = byPath_.find(std::string_view(*it->second));
        if (at == byPath_.end())
            at = byPath_.try_emplace(*it->second).first;
    } else if (at = byPath_.find(target); at == byPath_.end()) {
        dropped_.push_back(Finding{std::string(target), std::move(ref)});
        return;
    }
    at->second.push_back(std::move(ref));
}

void ReferenceBook::script(std::string_view path, const std::vector<ScriptToken>& tokens) {
    file(placeScript(path, tokens));
}

// Decides as record does but changes nothing, so many threads can call it at once. The pointer
// stays good while further paths are added, because unordered_map does not move its elements when
// it grows.
std::vector<Reference>* ReferenceBook::listOf(std::string_view target) {
    if (auto it = paths_.find(target); it != paths_.end()) {
        auto at = byPath_.find(std::string_view(*it->second));
        return at == byPath_.end() ? nullptr : &at->second;
    }
    auto at = byPath_.find(target);
    return at == byPath_.end() ? nullptr : &at->second;
}

// Only the address matters: it sets a finding to be dropped apart from null, which leaves the
// decision to record.
std::vector<Reference>* ReferenceBook::dropMark() {
    static std::vector<Reference> mark; // never filed in
    return &mark;
}

// One list has one address and so one group, which keeps two threads off the same list. List
// addresses are multiples of the alignment, so without the division an alignment of 8 would use
// only 8 of the 64 groups.
size_t ReferenceBook::groupOf(const std::vector<Reference>* list) {
    return (reinterpret_cast<std::uintptr_t>(list) / alignof(std::vector<Reference>)) % Placed::groups;
}

// A counting sort. With kept findings in groups 2, 0, 2 the counts add up to starts of 0, 1, 1, 3
// for groups 0 to 3, and byGroup_ becomes 1, 0, 2.
void ReferenceBook::group(Placed& placed) {
    const auto kept = [](const std::vector<Reference>* list) { return list && list != dropMark(); };
    auto& start = placed.groupStart_;
    start.fill(0);
    for (const auto* list : placed.lists_)
        if (kept(list))
            ++start[groupOf(list) + 1];
    for (size_t g = 0; g < Placed::groups; ++g)
        start[g + 1] += start[g];
    placed.byGroup_.resize(start.back());
    auto next = start;
    for (size_t i = 0; i < placed.lists_.size(); ++i)
        if (kept(placed.lists_[i]))
            placed.byGroup_[next[groupOf(placed.lists_[i])]++] = static_cast<std::uint32_t>(i);
}

ReferenceBook::Placed ReferenceBook::place(std::vector<Finding>&& findings) {
    Placed out;
    out.findings_ = std::move(findings);
    findings = {};
    out.lists_.reserve(out.findings_.size());
    for (auto& f : out.findings_) {
        out.lists_.push_back(listOf(f.target));
        // Freed here, on the thread that placed it, rather than all together after filing.
        if (out.lists_.back())
            std::string().swap(f.target);
    }
    group(out);
    return out;
}

// Tries a token as a known path, then as a mesh name, then by its ".qmodel" ending; other tokens
// leave no trace. A name shared by several meshes gives a finding for each. planScript in
// reorganise.cpp relies on this order.
ReferenceBook::Placed ReferenceBook::placeScript(std::string_view path,
                                                 const std::vector<ScriptToken>& tokens) {
    Placed out;
    const Atom file(path), role("SDK");
    auto add = [&](std::string_view target, Reference ref, bool drop) {
        auto* list = drop ? dropMark() : listOf(target);
        const bool kept = list && list != dropMark();
        out.findings_.push_back(Finding{kept ? std::string() : std::string(target), std::move(ref)});
        out.lists_.push_back(list);
    };
    for (const auto& token : tokens) {
        auto reference = [&] {
            const auto line = static_cast<size_t>(token.line);
            if (token.line > 0 && line < lineFields_.size())
                return Reference{file, lineFields_[line], token.text, role};
            return Reference{file, lineField(token.line), token.text, role};
        };
        if (known(token.text)) {
            add(token.text, reference(), false);
        } else if (auto it = meshesByStem_.find(token.text); it != meshesByStem_.end()) {
            for (const auto& mesh : it->second)
                add(mesh, reference(), false);
        } else if (token.text.ends_with(modelValueSuffix)) {
            add(token.text, reference(), true);
        }
    }
    group(out);
    return out;
}

void ReferenceBook::prepareLines(std::int64_t lines) {
    for (auto n = static_cast<std::int64_t>(std::max<size_t>(lineFields_.size(), 1)); n <= lines; ++n) {
        if (lineFields_.empty())
            lineFields_.emplace_back();
        lineFields_.emplace_back(lineField(n));
    }
}

void ReferenceBook::file(Placed&& placed) {
    std::vector<Placed> one;
    one.push_back(std::move(placed));
    file(std::move(one), 1);
}

// Works in two steps because record can add paths to the map and writes dropped_, which only one
// thread may do; once that is done, the map stays as it is while the groups fill the lists.
void ReferenceBook::file(std::vector<Placed>&& all, unsigned threads) {
    // What `record` decides, and drops, in their order on this thread. A list `record` makes
    // here was not there when the rest was placed, so no kept reference goes to it.
    for (auto& placed : all) {
        for (size_t i = 0; i < placed.findings_.size(); ++i)
            if (!placed.lists_[i])
                record(std::move(placed.findings_[i]));
            else if (placed.lists_[i] == dropMark())
                dropped_.push_back(std::move(placed.findings_[i]));
    }
    // The kept ones by group of their lists, a group at a time on each thread: a list's
    // references keep their order, and no two threads touch one list.
    parallel(Placed::groups, threads, [&](size_t g) {
        // Going through the placed files in turn, and through each group in found order, gives
        // each list the order that filing one by one would give.
        for (auto& placed : all)
            for (std::uint32_t k = placed.groupStart_[g]; k < placed.groupStart_[g + 1]; ++k) {
                Finding& f = placed.findings_[placed.byGroup_[k]];
                placed.lists_[placed.byGroup_[k]]->push_back(std::move(f.ref));
            }
    });
    all = {};
}

std::vector<Finding> ReferenceBook::takeDropped() {
    // A path made known after a name of it was dropped still names an asset of the catalog.
    std::erase_if(dropped_, [&](const Finding& f) { return known(f.target); });
    return std::move(dropped_);
}

std::vector<Reference> ReferenceBook::take(std::string_view path) {
    // Only this list is changed and the map is not, which is what lets takes of different paths
    // overlap in time. A second take of the same path returns nothing.
    auto it = byPath_.find(path);
    if (it == byPath_.end())
        return {};
    // The path stays known; only its references go.
    std::vector<Reference> refs = std::exchange(it->second, {});
    References::sort(refs);
    // The list grew one by one; the catalog keeps it, so without the room to spare.
    refs.shrink_to_fit();
    return refs;
}

} // namespace morvo

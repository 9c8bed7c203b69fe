/*
 * Collects the problems of a catalog into one common record and writes them as text, JSON or
 * SARIF. Three collectors fill the records: scan issues are parsed back out of their text lines,
 * while dangling references and unused entries come from structured results and have their text
 * line composed here. The writer then uses only that line for text, and the separate fields for
 * the other two forms. A source of -1 means that no source is known, and a line of 0 that there is
 * no line number. Small word tables translate the Spanish terms kept in the data when English is
 * shown.
 */
#include "report.h"

#include "base/file_url.h"
#include "base/json.h"
#include "base/language.h"
#include "catalog/dangling.h"

#include <array>
#include <filesystem>

namespace morvo::cli {
namespace fs = std::filesystem;

namespace {

// A middle dot in UTF-8 between spaces. It both joins the text lines built here and splits the
// scan's issue lines, so it must match what the scan writes.
constexpr std::string_view separator = " \xC2\xB7 ";
// Compared with the text of the issue line, so it stays in Spanish whatever language is shown.
constexpr std::string_view folderIssue = "Carpeta no disponible";
constexpr std::string_view rootBase = "%SRCROOT%";
// The order fixes each rule's position in the SARIF rules list, which "ruleIndex" refers to. The
// strings must equal the kinds the collectors set.
constexpr std::array<std::string_view, 3> kinds = {"issue", "dangling", "unused"};

// Empty for an index outside the catalog, such as the -1 of an issue that matched no source.
std::string sourceName(const Catalog& catalog, std::int64_t source) {
    return source >= 0 && source < static_cast<std::int64_t>(catalog.sources.size())
               ? catalog.sources[static_cast<size_t>(source)].name
               : std::string();
}

std::string where(const Problem& p) {
    std::string at = p.file;
    if (p.line > 0)
        at += ":" + std::to_string(p.line);
    return at;
}

Json jsonOf(const Catalog& catalog, const Problem& p) {
    Json o = {{"kind", p.kind},
              {"source", sourceName(catalog, p.source)},
              {"file", p.file},
              {"line", p.line > 0 ? Json(p.line) : Json(nullptr)},
              {"field", p.field.empty() ? Json(nullptr) : Json(p.field)},
              {"message", p.message}};
    if (p.kind == "dangling")
        o["target"] = p.target;
    return o;
}

std::string ruleText(std::string_view kind) {
    if (kind == "issue")
        return L("Archivo o carpeta que no se puede leer", "File or folder that cannot be read");
    if (kind == "dangling")
        return L("Referencia a un recurso que el catálogo no tiene",
                 "Reference to an asset the catalog does not have");
    return L("Recurso que nada alcanza", "Asset that nothing reaches");
}

// The SARIF location of a problem: relative to the working folder when the file lies below it,
// which is how code hosts name the files of a checkout; an absolute file URL otherwise.
Json locationOf(const Catalog& catalog, const Problem& p, const std::string& base) {
    // With no file, the location is the source's root folder itself.
    fs::path file;
    if (p.source >= 0 && p.source < static_cast<std::int64_t>(catalog.sources.size()))
        file = catalog.sources[static_cast<size_t>(p.source)].root;
    if (!p.file.empty())
        file /= p.file;
    const std::string url = FileUrl::from(file.lexically_normal());
    Json artifact = Json::object();
    // The base ends in a slash, so with /work/app/ as base a file in /work/app2 does not match.
    // The size test keeps the base folder itself absolute, as its relative URI would be empty.
    if (!base.empty() && url.starts_with(base) && url.size() > base.size()) {
        artifact["uri"] = url.substr(base.size());
        artifact["uriBaseId"] = rootBase;
    } else {
        artifact["uri"] = url;
    }
    Json physical = {{"artifactLocation", std::move(artifact)}};
    if (p.line > 0)
        physical["region"] = {{"startLine", p.line}};
    return Json{{"physicalLocation", std::move(physical)}};
}

std::string sarif(const Catalog& catalog, const std::vector<Problem>& problems) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // The root folder already ends in a slash, so none is added. If the working folder cannot be
    // read the base is empty, and every location is then written as an absolute URL.
    const std::string base = ec ? std::string() : FileUrl::from(cwd) + (cwd == cwd.root_path() ? "" : "/");
    Json rules = Json::array();
    for (auto kind : kinds)
        rules.push_back({{"id", kind}, {"shortDescription", {{"text", ruleText(kind)}}}});
    Json results = Json::array();
    for (const auto& p : problems) {
        size_t rule = 0;
        // Finds the position of the kind: "dangling" stops at 1. The bound leaves the last index
        // for "unused" without comparing it.
        while (rule + 1 < kinds.size() && kinds[rule] != p.kind)
            ++rule;
        const char* level = p.kind == "issue" ? "error" : p.kind == "dangling" ? "warning" : "note";
        results.push_back(
            {{"ruleId", p.kind}, {"ruleIndex", rule}, {"level", level}, {"message", {{"text", p.message}}}});
        // An issue line that names no source of the catalog has nowhere to point.
        if (p.source >= 0)
            results.back()["locations"] = Json::array({locationOf(catalog, p, base)});
    }
    Json run = {{"tool", {{"driver", {{"name", "morvo-inventory"}, {"rules", std::move(rules)}}}}}};
    // Defines the base that relative locations name through "uriBaseId"; without a base none of
    // them uses it.
    if (!base.empty())
        run["originalUriBaseIds"] = {{rootBase, {{"uri", base}}}};
    run["results"] = std::move(results);
    const Json log = {{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
                      {"version", "2.1.0"},
                      {"runs", Json::array({std::move(run)})}};
    return JsonText::write(log) + "\n";
}

} // namespace

std::string Words::type(std::string_view type) {
    static constexpr std::pair<std::string_view, std::string_view> english[] = {
        {"Personaje", "Character"}, {"Equipo", "Equipment"}, {"Objeto", "Object"},
        {"Malla SDK", "SDK mesh"},  {"Sprite", "Sprite"},    {"Revisar", "Needs review"}};
    for (const auto& [spanish, name] : english)
        if (type == spanish)
            return L(spanish, name);
    // A word missing from the table is shown as it is stored.
    return std::string(type);
}

std::string Words::role(std::string_view role) {
    static constexpr std::pair<std::string_view, std::string_view> english[] = {
        {"Juego", "Game"},         {"Reserva", "Reserve"}, {"Prueba", "Test"},           {"Diseño", "Design"},
        {"Interfaz", "Interface"}, {"Isla", "Island"},     {"Generación", "Generation"}, {"SDK", "SDK"},
        {"Figura", "Figure"},      {"Detalle", "Detail"}};
    for (const auto& [spanish, name] : english)
        if (role == spanish)
            return L(spanish, name);
    return std::string(role);
}

std::string Words::field(std::string_view field) {
    constexpr std::string_view line = "Línea ";
    const std::string_view number = field.substr(std::min(field.size(), line.size()));
    if (!field.starts_with(line) || number.empty() ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
        return std::string(field);
    return L(std::string(field), "Line " + std::string(number));
}

// Takes each line apart: for a source named Base, "Base · a/b.json · bad value" gives file
// a/b.json and message "bad value". The whole line is kept as the text form.
std::vector<Problem> Problems::issues(const Catalog& catalog) {
    std::vector<Problem> out;
    for (const auto& line : catalog.issues) {
        Problem p{"issue", -1, "", 0, "", "", "", line};
        // The first source whose name and separator open the line wins. With no match the source
        // stays -1 and the file empty, so the general message below is used.
        for (size_t s = 0; s < catalog.sources.size() && p.source < 0; ++s) {
            const std::string prefix = catalog.sources[s].name + std::string(separator);
            if (line.starts_with(prefix)) {
                p.source = static_cast<std::int64_t>(s);
                p.file = line.substr(prefix.size());
            }
        }
        // "path · reason": the scan says why when it can.
        std::string why;
        // Splits at the last separator, so a path that contains one stays whole when a reason
        // follows it. The reason is copied out before the file is cut short.
        if (const size_t at = p.file.rfind(separator); at != std::string::npos) {
            why = p.file.substr(at + separator.size());
            p.file.resize(at);
        }
        // The words stand where a path would, so they are cleared and the problem points at the
        // source's root.
        if (p.file == folderIssue) {
            p.file.clear();
            p.message = L("Carpeta no disponible", "Folder unavailable");
        } else if (!why.empty()) {
            p.message = std::move(why);
        } else {
            p.message = L("No se puede leer o no es un documento válido",
                          "Cannot be read or is not a valid document");
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<Problem> Problems::dangling(const Catalog& catalog) {
    std::vector<Problem> out;
    for (auto& d : Dangling::list(catalog)) {
        Problem p{"dangling", d.source, d.ref.file, d.line, d.ref.field, "", d.target, ""};
        p.message = L("«" + d.target + "» no es ningún recurso del catálogo",
                      "“" + d.target + "” names no asset in the catalog");
        p.text = sourceName(catalog, p.source) + std::string(separator) + where(p) + std::string(separator) +
                 Words::field(p.field) + std::string(separator) + p.message;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<Problem> Problems::unused(const CatalogGraph& graph) {
    const Catalog& catalog = graph.catalog();
    std::vector<Problem> out;
    // What counts as unused depends on the roots chosen here: entries are judged by whether the
    // project's roots reach them.
    for (const auto& u : graph.unused(CatalogGraph::projectRoots(catalog))) {
        const Entry& e = catalog.items[u.entry];
        Problem p{"unused", e.source, e.path, 0, "", graph.reason(u), "", ""};
        p.text = sourceName(catalog, p.source) + std::string(separator) + p.file + std::string(separator) +
                 p.message;
        out.push_back(std::move(p));
    }
    return out;
}

std::string Problems::write(const Catalog& catalog, const std::vector<Problem>& problems, Format format) {
    if (format == Format::Sarif)
        return sarif(catalog, problems);
    std::string out;
    if (format == Format::Json) {
        out = "[";
        // One object per line, with commas between them; an empty list gives "[]", still a valid
        // document.
        for (size_t i = 0; i < problems.size(); ++i)
            out += (i ? ",\n" : "\n") + JsonText::write(jsonOf(catalog, problems[i]));
        return out + (problems.empty() ? "]\n" : "\n]\n");
    }
    for (const auto& p : problems)
        out += p.text + "\n";
    return out;
}

} // namespace morvo::cli

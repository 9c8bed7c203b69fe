// morvo-inventory --help
// morvo-inventory [--defaults] [--cache DIR] [--force] [--check] [--dangling] [--unused]
//                 [--graph ENTRY [--depth N]] [--format text|json|sarif|dot] FOLDER...
// morvo-inventory (--move FROM TO | --delete ENTRY) [--dry-run] [--format text|json] FOLDER...
// Prints the inventory document of a catalog of the built-in sources (with --defaults) and the
// given folders; or a report of its problems, which fails when it lists one; or the graph of
// references around one entry; or renames, moves or deletes an entry with its references.
#include "base/digest.h"
#include "base/files.h"
#include "base/language.h"
#include "base/log.h"
#include "catalog/inventory.h"
#include "catalog/scan.h"
#include "platform/linux/gio_trash.h"
#include "reorganise_cli.h"
#include "report.h"

#include <malloc.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace morvo;
using cli::Format;

namespace {

struct Options {
    bool defaults = false;
    ScanOptions scan;
    std::vector<std::string> folders;
    // Reports: --check (issue lines; with a format also dangling references), --dangling, --unused.
    bool check = false, dangling = false, unused = false;
    std::optional<std::string> graph;
    size_t depth = std::numeric_limits<size_t>::max();
    std::optional<Format> format;
    std::optional<cli::ReorganiseOptions> reorganise;
    bool dryRun = false;

    bool report() const { return check || dangling || unused; }
};

// A usage error: one line on standard error, status 2.
struct UsageError {
    std::string problem;
};

// --help asks for this.
struct HelpWanted {};

std::string synopsis() {
    return L("uso: morvo-inventory [--defaults] [--cache CARPETA] [--force] [--check] [--dangling] "
             "[--unused] [--graph RECURSO [--depth N]] [--format text|json|sarif|dot] CARPETA... | "
             "(--move DE A | --delete RECURSO) [--dry-run] [--format text|json] CARPETA...",
             "usage: morvo-inventory [--defaults] [--cache FOLDER] [--force] [--check] [--dangling] "
             "[--unused] [--graph ENTRY [--depth N]] [--format text|json|sarif|dot] FOLDER... | "
             "(--move FROM TO | --delete ENTRY) [--dry-run] [--format text|json] FOLDER...");
}

int usage(const std::string& problem) {
    std::cerr << "morvo-inventory: " << problem << " (" << synopsis() << ")\n";
    return 2;
}

// Why the output could not be written: without it a full disk looks like success with no output.
int writeFailed(int err) {
    std::cerr << "morvo-inventory: " << L("no se pudo escribir la salida: ", "cannot write the output: ")
              << Files::writeCause(err).value_or(std::strerror(err)) << "\n";
    return 3;
}

bool writeAll(std::string_view data) {
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() && std::fflush(stdout) == 0;
}

int help() {
    const std::string text =
        synopsis() + "\n\n" +
        L("Imprime el inventario (JSON) del catálogo de las carpetas dadas, un informe de sus problemas o el "
          "grafo de referencias alrededor de un recurso; o mueve, renombra o borra un recurso.\n\n"
          "  --defaults          también las fuentes propias del programa\n"
          "  --cache CARPETA     guarda las instantáneas del escaneo en CARPETA\n"
          "  --force             vuelve a leer todos los archivos\n"
          "  --check             las líneas de incidencias del escaneo\n"
          "  --dangling          las referencias a recursos que el catálogo no tiene\n"
          "  --unused            los recursos que nada usa\n"
          "  --graph RECURSO     lo que usa RECURSO y lo que lo usa\n"
          "  --depth N           con --graph, como mucho N pasos\n"
          "  --move DE A         mueve o renombra el recurso DE a A (rutas dentro de su fuente) y reescribe\n"
          "                      cada referencia; copia antes cada archivo en la carpeta de respaldos\n"
          "  --delete RECURSO    envía a la papelera un recurso que nada usa\n"
          "  --dry-run           con --move o --delete, solo lista los cambios\n"
          "  --format FORMATO    text, json o sarif para los informes; text, json o dot para --graph;\n"
          "                      text o json para --move y --delete\n"
          "  --help              esta ayuda\n\n"
          "Estado de salida: 0 bien, 1 el informe lista problemas o el recurso no existe, 2 línea de órdenes "
          "incorrecta, 3 no se pudo escribir la salida; con --move o --delete, 1 si se rechazó o no se "
          "escribió.\n",
          "Prints the inventory document (JSON) of the catalog of the given folders, a report of its "
          "problems "
          "or the graph of references around one entry; or moves, renames or deletes an entry.\n\n"
          "  --defaults          also the program's built-in sources\n"
          "  --cache FOLDER      keep the scan's snapshots in FOLDER\n"
          "  --force             read every file again\n"
          "  --check             the scan's issue lines\n"
          "  --dangling          references to assets the catalog does not have\n"
          "  --unused            entries that nothing uses\n"
          "  --graph ENTRY       what ENTRY uses and what uses it\n"
          "  --depth N           with --graph, at most N steps away\n"
          "  --move FROM TO      move or rename the entry FROM to TO (paths inside its source) and rewrite\n"
          "                      every reference to it; each file is first copied to the backups folder\n"
          "  --delete ENTRY      move an entry that nothing uses to the trash\n"
          "  --dry-run           with --move or --delete, only list the changes\n"
          "  --format FORMAT     text, json or sarif for the reports; text, json or dot for --graph;\n"
          "                      text or json for --move and --delete\n"
          "  --help              this help\n\n"
          "Exit status: 0 done, 1 the report lists problems or the entry does not exist, 2 wrong command "
          "line, 3 the output could not be written; with --move or --delete, 1 when it was refused or not "
          "written.\n");
    return writeAll(text) ? 0 : writeFailed(errno);
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; none when `arg` is another option.
std::optional<std::string> valueOf(std::string_view name, std::string_view arg, int& i, int argc, char** argv,
                                   const std::string& missing) {
    if (arg == name) {
        if (i + 1 >= argc)
            throw UsageError{missing};
        return std::string(argv[++i]);
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
        return std::string(arg.substr(name.size() + 1));
    return std::nullopt;
}

Format formatOf(const std::string& name) {
    if (name == "text")
        return Format::Text;
    if (name == "json")
        return Format::Json;
    if (name == "sarif")
        return Format::Sarif;
    if (name == "dot")
        return Format::Dot;
    throw UsageError{L("formato desconocido ", "unknown format ") + name};
}

// What the options may not combine.
void checkCombination(const Options& o) {
    if (!o.defaults && o.folders.empty())
        throw UsageError{L("indique una carpeta o --defaults", "name a folder or --defaults")};
    if (o.reorganise && (o.graph || o.report()))
        throw UsageError{L("--move y --delete no se combinan con informes ni --graph",
                           "--move and --delete do not combine with reports or --graph")};
    if (o.dryRun && !o.reorganise)
        throw UsageError{L("--dry-run necesita --move o --delete", "--dry-run needs --move or --delete")};
    if (o.reorganise && o.format && o.format != Format::Text && o.format != Format::Json)
        throw UsageError{
            L("--move y --delete solo dan text o json", "--move and --delete give text or json only")};
    if (o.graph && o.report())
        throw UsageError{L("--graph no se combina con --check, --dangling ni --unused",
                           "--graph does not combine with --check, --dangling or --unused")};
    if (o.depth != std::numeric_limits<size_t>::max() && !o.graph)
        throw UsageError{L("--depth necesita --graph", "--depth needs --graph")};
    if (o.format && !o.graph && !o.report() && !o.reorganise)
        throw UsageError{L("--format necesita --check, --dangling, --unused o --graph",
                           "--format needs --check, --dangling, --unused or --graph")};
    if (o.format == Format::Dot && !o.graph)
        throw UsageError{L("el formato dot es solo para --graph", "the dot format is only for --graph")};
    if (o.format == Format::Sarif && o.graph)
        throw UsageError{L("el formato sarif no es para --graph", "the sarif format is not for --graph")};
}

Options parseArguments(int argc, char** argv) {
    Options o;
    o.scan.remember = false; // one scan per process
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options || arg.size() <= 1 || arg[0] != '-') {
            if (arg.empty())
                throw UsageError{L("carpeta vacía", "empty folder name")};
            o.folders.emplace_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--help") {
            throw HelpWanted{};
        } else if (arg == "--defaults") {
            o.defaults = true;
        } else if (arg == "--force") {
            o.scan.force = true;
        } else if (arg == "--check") {
            o.check = true;
        } else if (arg == "--dangling") {
            o.dangling = true;
        } else if (arg == "--unused") {
            o.unused = true;
        } else if (arg == "--dry-run") {
            o.dryRun = true;
        } else if (arg == "--move") {
            if (i + 2 >= argc || !*argv[i + 1] || !*argv[i + 2])
                throw UsageError{L("--move necesita DE y A", "--move needs FROM and TO")};
            if (o.reorganise)
                throw UsageError{L("solo una operación a la vez", "only one operation at a time")};
            o.reorganise = cli::ReorganiseOptions{ReorganiseRequest::Kind::Move, argv[i + 1], argv[i + 2]};
            i += 2;
        } else if (auto entry = valueOf("--delete", arg, i, argc, argv,
                                        L("falta el recurso de --delete", "--delete needs an entry"))) {
            if (entry->empty())
                throw UsageError{L("falta el recurso de --delete", "--delete needs an entry")};
            if (o.reorganise)
                throw UsageError{L("solo una operación a la vez", "only one operation at a time")};
            o.reorganise = cli::ReorganiseOptions{ReorganiseRequest::Kind::Delete, std::move(*entry)};
        } else if (auto dir = valueOf("--cache", arg, i, argc, argv,
                                      L("falta la carpeta de --cache", "--cache needs a folder"))) {
            if (dir->empty())
                throw UsageError{L("falta la carpeta de --cache", "--cache needs a folder")};
            std::error_code ec;
            o.scan.cacheFolder = fs::absolute(*dir, ec).lexically_normal();
            if (ec)
                throw UsageError{L("carpeta de --cache no válida", "invalid --cache folder")};
        } else if (auto entry = valueOf("--graph", arg, i, argc, argv,
                                        L("falta el recurso de --graph", "--graph needs an entry"))) {
            if (entry->empty())
                throw UsageError{L("falta el recurso de --graph", "--graph needs an entry")};
            o.graph = std::move(*entry);
        } else if (auto n = valueOf("--depth", arg, i, argc, argv,
                                    L("falta el número de --depth", "--depth needs a number"))) {
            size_t depth = 0;
            auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), depth);
            if (ec != std::errc() || end != n->data() + n->size() || depth == 0)
                throw UsageError{L("--depth necesita un número positivo", "--depth needs a positive number")};
            o.depth = depth;
        } else if (auto name = valueOf("--format", arg, i, argc, argv,
                                       L("falta el formato", "--format needs a format"))) {
            o.format = formatOf(*name);
        } else {
            throw UsageError{L("opción desconocida ", "unknown option ") + std::string(arg)};
        }
    }
    checkCombination(o);
    return o;
}

// The built-in sources when asked, then each folder once, by the root it selects.
std::vector<Source> sourcesOf(const Options& o) {
    std::vector<Source> sources;
    if (o.defaults)
        sources = Source::defaults();
    for (const auto& folder : o.folders) {
        std::error_code ec;
        fs::path absolute = fs::absolute(folder, ec);
        if (ec)
            throw UsageError{L("carpeta no válida ", "invalid folder ") + folder};
        Source source = Source::select(absolute);
        bool listed = false;
        for (const auto& s : sources)
            listed = listed || s.root.string() == source.root.string();
        if (!listed)
            sources.push_back(std::move(source));
    }
    return sources;
}

int printInventory(const Catalog& catalog, std::vector<EntryText> entryText) {
    std::vector<std::string> document;
    try {
        document = inventoryText(catalog, std::move(entryText));
    } catch (...) {
        return 3;
    }
    for (const auto& piece : document)
        if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
            return writeFailed(errno);
    return std::fflush(stdout) == 0 ? 0 : writeFailed(errno);
}

// The text form of --check is the issue lines alone, as it always was; the other forms and
// reports add the dangling references and unused entries asked for.
int printReport(const Catalog& catalog, const Options& o) {
    const Format format = o.format.value_or(Format::Text);
    std::vector<cli::Problem> problems;
    if (o.check)
        problems = cli::Problems::issues(catalog);
    if (o.dangling || (o.check && format != Format::Text))
        for (auto& p : cli::Problems::dangling(catalog))
            problems.push_back(std::move(p));
    if (o.unused)
        for (auto& p : cli::Problems::unused(CatalogGraph(catalog)))
            problems.push_back(std::move(p));
    if (!writeAll(cli::Problems::write(catalog, problems, format)))
        return writeFailed(errno);
    return problems.empty() ? 0 : 1;
}

int printGraph(const Catalog& catalog, const Options& o) {
    CatalogGraph graph(catalog);
    const std::vector<size_t> nodes = graph.lookup(*o.graph);
    if (nodes.size() != 1) {
        std::cerr << "morvo-inventory: "
                  << (nodes.empty() ? L("ningún recurso se llama ", "no entry is named ")
                                    : L("varios recursos se llaman ", "several entries are named "))
                  << *o.graph;
        for (size_t n : nodes)
            std::cerr << (n == nodes.front() ? ": " : ", ") << graph.key(n);
        std::cerr << "\n";
        return 1;
    }
    return writeAll(cli::GraphReport::write(graph, nodes.front(), o.depth, o.format.value_or(Format::Text)))
               ? 0
               : writeFailed(errno);
}

} // namespace

int main(int argc, char** argv) {
    // One short scan per process: large blocks come from the heap and stay there, instead of
    // being mapped, faulted in and unmapped again by every thread.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
    // The digest library takes a few milliseconds to start; it does so while the folders are walked.
    std::jthread digests([] { Digest::sha256(std::string_view()); });
    // A command's own troubles go beside its messages, on standard error; only those that change
    // what the user gets (a cache that cannot be written, say) are worth a line there.
    Log::setSink(std::make_shared<StderrLogSink>("morvo-inventory"));
    Log::setMinimum(LogLevel::warning);
    Options options;
    std::vector<Source> sources;
    try {
        options = parseArguments(argc, argv);
        sources = sourcesOf(options);
    } catch (const UsageError& e) {
        return usage(e.problem);
    } catch (const HelpWanted&) {
        return help();
    }

    // Left to the process exit to free: taking a large catalog apart takes longer than its output.
    // For the inventory, sources taken from their snapshots come as inventory text, so their
    // entries are never built; the reports need them.
    // An operation a crash left half-done is mended before the scan, which would see it half-way;
    // a dry run writes nothing, that too.
    Json resolved = Json::array();
    if (options.reorganise) {
        options.reorganise->dryRun = options.dryRun;
        options.reorganise->format = options.format.value_or(Format::Text);
        if (!options.dryRun)
            resolved = cli::ReorganiseCommand::resolve(*options.reorganise);
    }
    const bool document = !options.report() && !options.graph && !options.reorganise;
    std::vector<EntryText> entryText;
    static const Catalog* const kept =
        new Catalog(CatalogScan::parts(std::move(sources), options.scan, document ? &entryText : nullptr));
    if (options.reorganise) {
        GioTrash trash;
        return cli::ReorganiseCommand::run(*kept, *options.reorganise, trash, std::move(resolved));
    }
    if (options.graph)
        return printGraph(*kept, options);
    if (options.report())
        return printReport(*kept, options);
    return printInventory(*kept, std::move(entryText));
}

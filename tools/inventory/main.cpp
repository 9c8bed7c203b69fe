// morvo-inventory [--defaults] [--cache DIR] [--force] [--check] FOLDER...
// Prints the inventory document of a catalog of the built-in sources (with --defaults) and the
// given folders; with --check prints the issue lines instead and fails when there is one.
#include "base/digest.h"
#include "base/language.h"
#include "catalog/inventory.h"
#include "catalog/scan.h"

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace morvo;

namespace {

int usage(const std::string& problem) {
    std::cerr << "morvo-inventory: " << problem << " ("
              << L("uso: morvo-inventory [--defaults] [--cache CARPETA] [--force] [--check] CARPETA...",
                   "usage: morvo-inventory [--defaults] [--cache FOLDER] [--force] [--check] FOLDER...")
              << ")\n";
    return 2;
}

bool writeAll(std::string_view data) {
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() && std::fflush(stdout) == 0;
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
    bool defaults = false, check = false, options = true;
    ScanOptions scan;
    scan.remember = false; // one scan per process
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--defaults") {
            defaults = true;
        } else if (options && arg == "--force") {
            scan.force = true;
        } else if (options && arg == "--check") {
            check = true;
        } else if (options && (arg == "--cache" || arg.starts_with("--cache="))) {
            std::string dir;
            if (arg == "--cache") {
                if (i + 1 >= argc)
                    return usage(L("falta la carpeta de --cache", "--cache needs a folder"));
                dir = argv[++i];
            } else {
                dir = std::string(arg.substr(8));
            }
            if (dir.empty())
                return usage(L("falta la carpeta de --cache", "--cache needs a folder"));
            std::error_code ec;
            scan.cacheFolder = fs::absolute(dir, ec).lexically_normal();
            if (ec)
                return usage(L("carpeta de --cache no válida", "invalid --cache folder"));
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            return usage(L("opción desconocida ", "unknown option ") + std::string(arg));
        } else {
            if (arg.empty())
                return usage(L("carpeta vacía", "empty folder name"));
            folders.emplace_back(arg);
        }
    }
    if (!defaults && folders.empty())
        return usage(L("indique una carpeta o --defaults", "name a folder or --defaults"));

    std::vector<Source> sources;
    if (defaults)
        sources = Source::defaults();
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::path absolute = fs::absolute(folder, ec);
        if (ec)
            return usage(L("carpeta no válida ", "invalid folder ") + folder);
        Source source = Source::select(absolute);
        bool listed = false;
        for (const auto& s : sources)
            listed = listed || s.root.string() == source.root.string();
        if (!listed)
            sources.push_back(std::move(source));
    }

    // Left to the process exit to free: taking a large catalog apart takes longer than its output.
    // Sources taken from their snapshots come as inventory text, so their entries are never built.
    std::vector<EntryText> entryText;
    static const Catalog* const kept =
        new Catalog(CatalogScan::parts(std::move(sources), scan, check ? nullptr : &entryText));
    const Catalog& catalog = *kept;
    if (check) {
        std::string lines;
        for (const auto& issue : catalog.issues)
            lines += issue + "\n";
        if (!writeAll(lines))
            return 3;
        return catalog.issues.empty() ? 0 : 1;
    }
    std::vector<std::string> document;
    try {
        document = inventoryText(catalog, std::move(entryText));
    } catch (...) {
        return 3;
    }
    for (const auto& piece : document)
        if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
            return 3;
    if (std::fflush(stdout) != 0)
        return 3;
    return 0;
}

// morvo-bench-corpus generate FOLDER MODELS [faults]  writes a corpus, prints its project folders
// morvo-bench-corpus repository FOLDER MODELS  writes a game as one repository folder, prints it
// morvo-bench-corpus hashed FOLDER...         prints, NUL-separated, the files a scan hashes, and
//                                             the corpus figures on standard error
// morvo-bench-corpus rows FOLDER...           prints the catalog page's rows of a scan of the
//                                             folders, as "catalogRows" answers a first request
#include "catalog/rows.h"
#include "catalog/scan.h"
#include "corpus.h"

#include <cstdio>
#include <iostream>
#include <string>

using namespace morvo;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "generate" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "faults"))) {
        for (const auto& p : bench::Corpus::generate(fs::absolute(argv[2]), std::stoi(argv[3]), argc == 5))
            std::cout << p.string() << "\n";
        return 0;
    }
    if (command == "repository" && argc == 4) {
        std::cout << bench::Corpus::repository(fs::absolute(argv[2]), std::stoi(argv[3])).string() << "\n";
        return 0;
    }
    if (command == "hashed" && argc > 2) {
        std::vector<Source> sources;
        for (int i = 2; i < argc; ++i)
            sources.push_back(Source::select(fs::absolute(argv[i])));
        auto parts = CatalogScan::parts(sources, ScanOptions{});
        std::int64_t bytes = 0, refs = 0, entries = 0;
        for (const auto& e : parts.items) {
            refs += static_cast<std::int64_t>(e.refs.size());
            if (e.hash.empty())
                continue;
            ++entries;
            bytes += e.bytes;
            const std::string path = (parts.sources[static_cast<size_t>(e.source)].root / e.path).string();
            std::fwrite(path.c_str(), 1, path.size() + 1, stdout);
        }
        std::cerr << "entries " << parts.items.size() << " hashed " << entries << " bytes " << bytes
                  << " references " << refs << " issues " << parts.issues.size() << "\n";
        return 0;
    }
    if (command == "rows" && argc > 2) {
        std::vector<Source> sources;
        for (int i = 2; i < argc; ++i)
            sources.push_back(Source::select(fs::absolute(argv[i])));
        auto catalog = CatalogScan::run(sources, ScanOptions{.remember = false});
        std::cout << CatalogRows::encode(*catalog, 1, {});
        return 0;
    }
    std::cerr
        << "usage: morvo-bench-corpus generate FOLDER MODELS [faults] | repository FOLDER MODELS | hashed "
           "FOLDER... | rows FOLDER...\n";
    return 2;
}

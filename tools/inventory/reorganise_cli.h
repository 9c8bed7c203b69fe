#pragma once
// --move and --delete: the plan printed, and written unless it is a dry run.
#include "catalog/reorganise.h"
#include "report.h"

#include <string>

namespace morvo::cli {

struct ReorganiseOptions {
    ReorganiseRequest::Kind kind = ReorganiseRequest::Kind::Move;
    std::string from, to;
    bool dryRun = false;
    Format format = Format::Text;
};

struct ReorganiseCommand {
    ReorganiseCommand() = delete;
    // Mends what a crashed operation left, before the folders are scanned, and says what it did
    // on standard error (text) or in the returned list (JSON).
    static Json resolve(const ReorganiseOptions& options);
    // Prints the plan (or why it was refused) and applies it unless it is a dry run; the process's
    // exit status: 0 done, 1 refused or not written, 3 the output could not be written.
    static int run(const Catalog& catalog, const ReorganiseOptions& options, Trash& trash, Json resolved);
};

} // namespace morvo::cli

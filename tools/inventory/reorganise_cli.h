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
    // Prints the plan (or why it was refused) and applies it; the process's exit status: 0 done,
    // 1 refused or not written, 3 the output could not be written.
    static int run(const Catalog& catalog, const ReorganiseOptions& options, Trash& trash);
};

} // namespace morvo::cli

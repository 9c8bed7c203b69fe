/*
 * Appends one timestamped line per mark, opening and closing the log each time.
 */
#include "base/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace morvo {

void Trace::mark(std::string_view what) {
    // Read once, on the first mark; later changes to the variable go unnoticed.
    static const char* const file = std::getenv("MORVO_TRACE");
    if (!file || !*file)
        return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (FILE* f = std::fopen(file, "a")) {
        // Milliseconds with microseconds as decimals: 1234567 prints as 1234.567.
        std::fprintf(f, "%lld.%03lld %.*s\n", static_cast<long long>(us / 1000),
                     static_cast<long long>(us % 1000), static_cast<int>(what.size()), what.data());
        std::fclose(f);
    }
}

} // namespace morvo

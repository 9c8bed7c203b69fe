#pragma once
// Marks of the steps to the first rows and of an outside save, with the wall clock, appended to the file
// MORVO_TRACE names (the app benchmark puts them beside the page's own marks). Without it, nothing is
// written.
#include <string_view>

namespace morvo {

struct Trace {
    Trace() = delete;
    static void mark(std::string_view what);
};

} // namespace morvo

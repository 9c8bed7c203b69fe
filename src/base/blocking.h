#pragma once
// Where a thread may wait on the disk. The main thread never may: the program and the tests mark
// it, and the file helpers open a BlockingCall, which reports the call and its caller when it
// happens on a marked thread outside an AllowBlocking scope. Release builds check nothing.
#include <source_location>
#include <string>
#include <string_view>

namespace morvo {

// Where a call was made, taken as a defaulted argument (std::source_location is not usable with
// every compiler we build with).
struct CallSite {
    static constexpr CallSite here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                   const char* function = __builtin_FUNCTION()) {
        return {file, line, function};
    }
    const char* file;
    int line;
    const char* function;
};

struct Blocking {
    Blocking() = delete;
    // Marks (or unmarks) the calling thread as one that must never wait on the disk.
    static void forbidHere(bool forbid = true);
    // True when a blocking call here would be reported now.
    static bool forbiddenHere();
    // What a reported call does: by default it prints the message and aborts; tests fail instead.
    using Handler = void (*)(const std::string& message);
    static void setHandler(Handler handler);
};

// Opened by every call that may wait on the disk. Calls nested in one are not reported again.
class BlockingCall {
public:
    // `what`: the call; `subject`: what it works on (a path), both named in the report.
    explicit BlockingCall(std::string_view what, std::string_view subject = {},
                          CallSite caller = CallSite::here());
    ~BlockingCall();
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
};

// Allows blocking calls on a marked thread while it lives. Every use says why at its site.
class AllowBlocking {
public:
    AllowBlocking();
    ~AllowBlocking();
    AllowBlocking(const AllowBlocking&) = delete;
    AllowBlocking& operator=(const AllowBlocking&) = delete;
};

// Runs code that stands for a background thread on a marked one (the tests' background queue):
// the mark is lifted while it lives.
class OffMainScope {
public:
    OffMainScope();
    ~OffMainScope();
    OffMainScope(const OffMainScope&) = delete;
    OffMainScope& operator=(const OffMainScope&) = delete;

private:
    bool forbidden_;
    int allowed_;
};

} // namespace morvo

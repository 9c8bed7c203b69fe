// The light JSON check and the snapshot reader, on arbitrary bytes: what the check calls valid
// the tree parser takes, and a snapshot read from any text writes and reads back the same.
#include "catalog/json_check.h"
#include "catalog/snapshot.h"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>

namespace {
bool anyKey(std::string_view) {
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto checked = morvo::JsonCheck::run(text, anyKey);
    if (checked.verdict == morvo::JsonCheck::Verdict::Valid) {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(text.data(), text.size(), true).get(root))
            __builtin_trap();
        for (const auto& m : checked.members) {
            simdjson::dom::parser inner;
            if (inner.parse(m.value.data(), m.value.size(), true).get(root))
                __builtin_trap();
        }
    }
    if (auto snapshot = morvo::SnapshotCache::decode(text)) {
        if (morvo::SnapshotCache::decode(morvo::SnapshotCache::encode(*snapshot)) != snapshot)
            __builtin_trap();
    }
    return 0;
}

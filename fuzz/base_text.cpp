// Decoders of outside text: strict Base64 and base64url, UTF-8 repair, grapheme prefixes, JSON.
#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

// Runs the input through each decoder in turn and traps when an accepted or repaired result breaks
// a property that must hold for it; rejected input merely skips those checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto b = morvo::Base64::decode(text)) {
        // An empty result from the second decode also differs from b, so refusing our own encoding
        // traps too.
        if (morvo::Base64::decode(morvo::Base64::encode(*b)) != b)
            __builtin_trap();
    }
    (void)morvo::Base64::decodeUrl(text);
    std::string fixed = morvo::Utf8::lossy(text);
    if (!morvo::Utf8::valid(fixed))
        __builtin_trap();
    // Takes the repaired text, so prefix is tried on valid UTF-8 only.
    std::string head = morvo::Utf8::prefix(fixed, 80);
    if (morvo::Utf8::length(head) > 80)
        __builtin_trap();
    (void)morvo::Utf8::trim(fixed);
    if (auto v = morvo::JsonText::parse(text)) {
        auto once = morvo::JsonText::write(*v, morvo::JsonForm::SortedEscaped);
        auto again = morvo::JsonText::parse(once);
        if (!again || !morvo::JsonText::same(*v, *again))
            __builtin_trap();
    }
    return 0;
}

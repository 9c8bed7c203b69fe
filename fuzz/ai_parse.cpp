// Provider replies are outside input: reading them must never crash, whatever the body.
#include "ai/proposal_client.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const morvo::ByteView body(data, size);
    for (morvo::Provider provider : morvo::Provider::allCases()) {
        if (auto text = morvo::ProposalClient::parse(body, provider)) {
            // What comes out is always a JSON object within the size limit.
            auto value = morvo::JsonText::parse(*text);
            if (!value || !value->is_object() || text->size() > morvo::ProposalClient::proposalLimit)
                __builtin_trap();
        }
    }
    return 0;
}

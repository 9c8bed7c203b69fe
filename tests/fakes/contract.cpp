/*
 * Parses the contract on first use, then shares that one object.
 */
#include "fakes/contract.h"

namespace morvo::test {

const Contract& Contract::bridges() {
    static const Contract contract(MORVO_SOURCE_DIR "/frontend/contract/bridges.json");
    return contract;
}

} // namespace morvo::test

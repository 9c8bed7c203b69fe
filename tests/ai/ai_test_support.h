#pragma once
#include "base/reply.h"

#include <memory>
#include <optional>
#include <string>

namespace morvo::test {

// What a Reply was answered with.
struct Answer {
    int calls = 0;
    std::optional<Json> value;
    std::optional<std::string> error;
};

inline Reply capture(std::shared_ptr<Answer> answer) {
    return Reply([answer](std::optional<Json> value, std::optional<std::string> error) {
        ++answer->calls;
        answer->value = std::move(value);
        answer->error = std::move(error);
    });
}

} // namespace morvo::test

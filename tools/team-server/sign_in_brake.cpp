/*
 * Turns a failure count and the time of the last failure into the seconds still to wait.
 */
#include "sign_in_brake.h"

#include <algorithm>

namespace morvo::team {

std::int64_t SignInBrake::wait(const Failures& f, std::int64_t now) {
    if (f.count < freeFailures || now - f.last > memory)
        return 0;
    // 7 failures give step 2 and a delay of 8 seconds; 14 would give 1024 and are held to 900. The
    // cap of 20 keeps the shift in range.
    std::int64_t step = std::min<std::int64_t>(f.count - freeFailures, 20);
    std::int64_t delay = std::min<std::int64_t>(std::int64_t{2} << step, longestWait);
    return std::max<std::int64_t>(0, f.last + delay - now);
}

} // namespace morvo::team

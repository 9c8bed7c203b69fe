#pragma once

namespace morvo {

// The cores this process may run on: its affinity mask (taskset, a container's cpuset), which
// std::thread::hardware_concurrency ignores. More busy threads than cores only queue behind each
// other. At least one.
unsigned availableCores();

} // namespace morvo

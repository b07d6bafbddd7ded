// SPDX-License-Identifier: Apache-2.0
// Round trip of a minimal C loop on a real line whose far end echoes (the rig's UART and USB
// adapter): writes `size` bytes, polls and reads until they are back, with the line set as the
// library's settings call sets it for the mode. The reference beside the library's figure
// (tests/rig/java/com/corvid/comm/RoundTripRigBench.java runs both in the guest).
//   line_rtt_bench DEVICE BAUD marks|fast SIZE ITERATIONS
// prints "rtt MEDIAN_NS P99_NS".
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "os/unique_fd.h"

using namespace halcyon::bench;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s DEVICE BAUD marks|fast SIZE ITERATIONS\n", argv[0]);
        return 2;
    }
    const halcyon::UniqueFd fd(::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        std::perror(argv[1]);
        return 1;
    }
    const LineMode mode = std::string(argv[3]) == "fast" ? LineMode::Fast : LineMode::Marks;
    setLine(fd.get(), mode, std::atoi(argv[2]));
    const auto size = static_cast<std::size_t>(std::atoi(argv[4]));
    const int iterations = std::atoi(argv[5]);
    const std::vector<std::uint8_t> out(size, 0x5A);
    std::vector<std::uint8_t> in(size + 64);
    std::vector<std::int64_t> times;
    for (int i = -20; i < iterations; ++i) {
        const std::int64_t t = cRoundTripOnce(fd.get(), out, in, mode, 5000);
        if (t < 0) {
            std::fprintf(stderr, "no echo\n");
            return 1;
        }
        if (i >= 0) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    std::printf("rtt %lld %lld\n", static_cast<long long>(times[times.size() / 2]),
                static_cast<long long>(times[times.size() * 99 / 100]));
    return 0;
}

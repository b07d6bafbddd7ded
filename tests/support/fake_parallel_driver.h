// SPDX-License-Identifier: Apache-2.0
// A parallel driver for tests: it keeps the driver's records (transfer parameters, error
// status, output pins, readiness), answers from them, and records every request it gets.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parallel/parallel_driver.h"

namespace halcyon::testing {

enum class ParallelRequest {
    ReadTransferParams,
    WriteTransferParams,
    TestReady,
    ReadOutputPins,
    ReadErrorStatus,
    Transfer,
    PollInput,
    BytesWaiting,
};

const char* requestName(ParallelRequest request);

// The device behind every driver that factory() makes. Tests set the fields, run the port and
// read the records back.
struct FakeParallelDevice : std::enable_shared_from_this<FakeParallelDevice> {
    TransferParams transferParams;
    ErrorStatus errorStatus;
    OutputPins outputPins;
    bool ready = true;

    // Requests the device refuses (errno EIO).
    bool refuseTransferParams = false;
    bool refuseErrorStatus = false;

    // The most bytes one transfer takes (nullopt: all); a failing transfer returns -1 (errno EIO).
    std::optional<std::size_t> transferLimit;
    bool failTransfer = false;
    std::string transferred;

    // What the input poll returns; a failing poll returns -1 (errno EINTR).
    bool failPoll = false;
    short inputEvents = 0;
    std::optional<int> waitingBytes;  // nullopt: the count request fails

    std::vector<ParallelRequest> requests;
    std::vector<TransferParams> writtenParams;  // the record of each write request
    std::vector<short> polledEvents;            // the events each poll asked for

    std::size_t count(ParallelRequest request) const;
    ParallelDriverFactory factory();
};

}  // namespace halcyon::testing

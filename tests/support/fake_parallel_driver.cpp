// SPDX-License-Identifier: Apache-2.0
#include "fake_parallel_driver.h"

#include <algorithm>
#include <cerrno>

namespace halcyon::testing {
namespace {

// Stands in for a parallel port driver by answering from a FakeParallelDevice instead of hardware.
// Each request is first logged on the device, then either fails with errno set, as the device's
// switches demand, or copies state between the device and the caller. The driver holds nothing but
// a shared pointer to the device, so a test can change the answers and inspect the log while the
// driver is in use.
class FakeParallelDriver final : public ParallelDriver {
public:
    explicit FakeParallelDriver(std::shared_ptr<FakeParallelDevice> device)
        : device_(std::move(device)) {}

    bool readTransferParams(TransferParams& params) override {
        if (!accept(ParallelRequest::ReadTransferParams, device_->refuseTransferParams)) {
            return false;
        }
        params = device_->transferParams;
        return true;
    }

    bool writeTransferParams(const TransferParams& params) override {
        if (!accept(ParallelRequest::WriteTransferParams, device_->refuseTransferParams)) {
            return false;
        }
        // The list keeps each accepted write in order, while transferParams holds just the latest,
        // which the next read returns.
        device_->writtenParams.push_back(params);
        device_->transferParams = params;
        return true;
    }

    bool testReady() override {
        record(ParallelRequest::TestReady);
        return device_->ready;
    }

    bool readOutputPins(OutputPins& pins) override {
        record(ParallelRequest::ReadOutputPins);
        pins = device_->outputPins;
        return true;
    }

    bool readErrorStatus(ErrorStatus& status) override {
        if (!accept(ParallelRequest::ReadErrorStatus, device_->refuseErrorStatus)) return false;
        status = device_->errorStatus;
        return true;
    }

    ssize_t transfer(const std::uint8_t* data, std::size_t size) override {
        record(ParallelRequest::Transfer);
        if (device_->failTransfer) {
            errno = EIO;
            return -1;
        }
        // Without a limit the whole block is taken. With a limit of 3, a 10-byte block stores 3
        // bytes and returns 3, a short write the caller has to continue.
        const std::size_t taken = std::min(size, device_->transferLimit.value_or(size));
        device_->transferred.append(reinterpret_cast<const char*>(data), taken);
        return static_cast<ssize_t>(taken);
    }

    int pollInput(short events, short& returnedEvents) override {
        record(ParallelRequest::PollInput);
        device_->polledEvents.push_back(events);
        // The log and the requested events are already stored here, so a failed poll still counts;
        // returnedEvents stays untouched.
        if (device_->failPoll) {
            errno = EINTR;
            return -1;
        }
        returnedEvents = device_->inputEvents;
        return returnedEvents != 0 ? 1 : 0;
    }

    std::optional<int> bytesWaiting() override {
        record(ParallelRequest::BytesWaiting);
        // An empty optional signals failure, and errno carries the reason, so it is set only in
        // that case.
        if (!device_->waitingBytes) errno = ENOTTY;
        return device_->waitingBytes;
    }

private:
    void record(ParallelRequest request) { device_->requests.push_back(request); }

    // Records before deciding, so refused requests show up in the log too. Callers return at once
    // on false, leaving their output or the device's parameters unchanged.
    bool accept(ParallelRequest request, bool refuse) {
        record(request);
        if (refuse) errno = EIO;
        return !refuse;
    }

    std::shared_ptr<FakeParallelDevice> device_;
};

}  // namespace

const char* requestName(ParallelRequest request) {
    switch (request) {
        case ParallelRequest::ReadTransferParams:
            return "ReadTransferParams";
        case ParallelRequest::WriteTransferParams:
            return "WriteTransferParams";
        case ParallelRequest::TestReady:
            return "TestReady";
        case ParallelRequest::ReadOutputPins:
            return "ReadOutputPins";
        case ParallelRequest::ReadErrorStatus:
            return "ReadErrorStatus";
        case ParallelRequest::Transfer:
            return "Transfer";
        case ParallelRequest::PollInput:
            return "PollInput";
        case ParallelRequest::BytesWaiting:
            return "BytesWaiting";
    }
    return "?";
}

std::size_t FakeParallelDevice::count(ParallelRequest request) const {
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), request));
}

// The device must already be owned by a shared_ptr, or shared_from_this throws. The factory's copy
// keeps the device alive, and as the int argument is ignored, every driver it makes shares this
// one device and its log.
ParallelDriverFactory FakeParallelDevice::factory() {
    std::shared_ptr<FakeParallelDevice> self = shared_from_this();
    return [self](int) -> std::unique_ptr<ParallelDriver> {
        return std::make_unique<FakeParallelDriver>(self);
    };
}

}  // namespace halcyon::testing

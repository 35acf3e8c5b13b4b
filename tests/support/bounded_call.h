// A blocking call run on a thread of its own, so that a test waits for it
// with a bound. When the test leaves before the call has ended (a failed
// check returned early) or the bound runs out, `release` is called first,
// closing the line or cancelling the wait, so that the call ends and the
// test fails instead of hanging.
//
// Thread use: built, waited for and destroyed by the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace veltro::test {

template <typename T>
class BoundedCall {
  public:
    BoundedCall(std::function<T()> call, std::function<void()> release)
        : release_(std::move(release)), future_(std::async(std::launch::async, std::move(call))) {}
    ~BoundedCall() {
        if (future_.valid() &&
            future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            release_();
        }
    }
    BoundedCall(BoundedCall&&) = default;
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    template <typename Rep, typename Period>
    std::future_status wait_for(std::chrono::duration<Rep, Period> d) const {
        return future_.wait_for(d);
    }

    // The call's result, waiting up to `bound`; past it the test fails and
    // the call is released.
    T get(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        if (future_.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "a blocking call did not end within " << bound.count() << " ms";
            release_();
        }
        return future_.get();
    }

  private:
    std::function<void()> release_;
    std::future<T> future_;
};

}  // namespace veltro::test

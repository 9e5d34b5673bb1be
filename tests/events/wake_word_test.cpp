#include "events/wake_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(WakeWord, AChangedWordOrAPastDeadlineDoesNotBlock) {
    WakeWord w;
    const uint32_t seen = w.load();
    w.bump();
    EXPECT_NE(w.load(), seen);
    w.waitWhile(seen, Clock::now() + std::chrono::hours(1));  // returns at once: the word changed
    w.waitWhile(w.load(), Clock::now() - std::chrono::seconds(1));
    w.waitWhile(w.load(), Clock::now() + std::chrono::milliseconds(20));  // returns at its deadline
}

TEST(WakeWord, BumpWakesEveryWaiterAndNoChangeIsMissed) {
    // Two waiters on one word, many rounds: each round's bump must end both waits, also when
    // it comes between a waiter's look at the word and its sleep.
    WakeWord w;
    std::atomic<int> woken{0};
    for (int round = 0; round < 200; ++round) {
        const uint32_t seen = w.load();
        auto waiter = [&] {
            w.waitWhile(seen, Clock::now() + std::chrono::seconds(120));  // bounds a failing round
            ++woken;
        };
        auto a = std::async(std::launch::async, waiter);
        auto b = std::async(std::launch::async, waiter);
        if (round % 2 == 0) std::this_thread::yield();
        w.bump();
        ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
        ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
    }
    EXPECT_EQ(woken, 400);
}

}  // namespace

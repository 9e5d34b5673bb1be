// A 32-bit word that threads wait on until it changes, built on the Linux futex. A waiter that
// finds the word already changed, and a change with nobody waiting, cost no system call; a
// woken waiter takes no lock. The DoIP request path hands every acknowledgement and answer
// from the read thread to a waiting thread through one of these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class WakeWord {
public:
    uint32_t load() const { return word.load(); }
    // Blocks while the word still equals `seen`, at most until `deadline`. May return early
    // (spuriously): callers check their condition again.
    void waitWhile(uint32_t seen, std::chrono::steady_clock::time_point deadline);
    // Changes the word and wakes every waiter (who then look at their condition again).
    void bump();

private:
    std::atomic<uint32_t> word{0};
    std::atomic<int32_t> sleepers{0};
};

#include "events/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

namespace {

uint32_t* Address(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
#if defined(SYS_futex_time64)
    // 32-bit targets: the classic call takes a 32-bit timespec, the time64 one a 64-bit one.
    const long call = sizeof(timeout->tv_sec) == 8 ? SYS_futex_time64 : SYS_futex;
#else
    const long call = SYS_futex;
#endif
    return syscall(call, Address(word), op, value, timeout, nullptr, 0);
}

}  // namespace

void WakeWord::waitWhile(uint32_t seen, std::chrono::steady_clock::time_point deadline) {
    // Counted before the word is looked at, and bump() changes the word before it looks at
    // the count: either this waiter sees the new word or bump() sees the waiter. The kernel
    // compares the word once more before it puts the thread to sleep.
    sleepers.fetch_add(1);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (word.load() == seen && left > std::chrono::steady_clock::duration::zero()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Zeroed whole: with 64-bit time on a 32-bit target the nanoseconds have padding
        // beside them that the kernel reads as part of a 64-bit field.
        timespec timeout;
        std::memset(&timeout, 0, sizeof timeout);
        timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(ns / 1000000000);
        timeout.tv_nsec = static_cast<decltype(timeout.tv_nsec)>(ns % 1000000000);
        Futex(word, FUTEX_WAIT_PRIVATE, seen, &timeout);
    }
    sleepers.fetch_sub(1);
}

void WakeWord::bump() {
    word.fetch_add(1);
    if (sleepers.load() > 0) Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

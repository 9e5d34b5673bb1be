/*
 * Exercises the event bus through its public calls: newToken hands out tokens, listen adds a
 * callback to the list kept for one event type under a token, unlistenAll drops a token's entries,
 * reset drops them all, and notify runs the callbacks of the event's type. Most cases pin down
 * what happens when a list changes while a delivery of that type runs. A change made inside a
 * callback, from a nested notify or from another thread takes effect only once the last running
 * delivery ends. The two thread cases use Gate to park deliveries inside a callback at a known
 * point.
 */
#include "events/event_bus.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Three unrelated types, so each gets its own listener list; Ping's value lets a callback tell the
// outer delivery from nested or held ones.
struct Ping {
    int value = 0;
};
struct Pong {};
struct Other {};

using Bus = EventBus::EventBus;

TEST(EventBus, TokensStartAtOneAndIncrease) {
    Bus bus;
    EXPECT_EQ(bus.newToken(), 1);
    EXPECT_EQ(bus.newToken(), 2);
}

TEST(EventBus, NotifyWithoutListenersReturnsFalse) {
    Bus bus;
    EXPECT_FALSE(bus.notify(Ping{}));

    int token = bus.newToken();
    int calls = 0;
    // The comma expression counts the call and then returns true, so a listener that wrongly
    // survived would change both the counter and the result.
    bus.listen<Ping>(token, [&](const Ping&) { return ++calls, true; });
    bus.unlistenAll(token);
    EXPECT_FALSE(bus.notify(Ping{}));  // list exists but is empty
    EXPECT_EQ(calls, 0);
}

// notify ors the listener results. The a-listener returns false and the b-listener true, so the
// Ping delivery gives true. The Pong listener runs but returns false, so that delivery gives
// false. The Pong listener must not see Ping, and Other has no list at all.
TEST(EventBus, CallsInRegistrationOrderAndOrsResults) {
    Bus bus;
    std::vector<std::string> calls;
    bus.listen<Ping>(bus.newToken(), [&](const Ping& p) { calls.push_back("a" + std::to_string(p.value)); return false; });
    bus.listen<Ping>(bus.newToken(), [&](const Ping& p) { calls.push_back("b" + std::to_string(p.value)); return true; });
    bus.listen<Pong>(bus.newToken(), [&](const Pong&) { calls.push_back("pong"); return false; });

    EXPECT_TRUE(bus.notify(Ping{7}));
    EXPECT_EQ(calls, (std::vector<std::string>{"a7", "b7"}));

    calls.clear();
    EXPECT_FALSE(bus.notify(Pong{}));
    EXPECT_EQ(calls, (std::vector<std::string>{"pong"}));
    EXPECT_FALSE(bus.notify(Other{}));
}

// The callback registers a second Ping listener during the first delivery. The new listener must
// not run in that same delivery (added stays 0, result false), but runs from the next one, where
// its true makes notify return true.
TEST(EventBus, ListenerAddedDuringDeliveryRunsFromNextDelivery) {
    Bus bus;
    int added = 0;
    bool registered = false;
    bus.listen<Ping>(bus.newToken(), [&](const Ping&) {
        if (!registered) {
            registered = true;
            bus.listen<Ping>(bus.newToken(), [&](const Ping&) { return ++added, true; });
        }
        return false;
    });
    EXPECT_FALSE(bus.notify(Ping{}));
    EXPECT_EQ(added, 0);
    EXPECT_TRUE(bus.notify(Ping{}));
    EXPECT_EQ(added, 1);
}

// Removing the token inside its own first callback must not cut the running delivery short. The
// second listener under the same token still runs, giving {1, 2}, and the next delivery finds
// nothing.
TEST(EventBus, TokenRemovedDuringDeliveryFinishesThatDelivery) {
    Bus bus;
    int token = bus.newToken();
    std::vector<int> calls;
    bus.listen<Ping>(token, [&](const Ping&) { calls.push_back(1); bus.unlistenAll(token); return false; });
    bus.listen<Ping>(token, [&](const Ping&) { calls.push_back(2); return false; });
    bus.notify(Ping{});
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    bus.notify(Ping{});
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

// Within one delivery, late is added and then removed, and first removes itself. The pending
// removal must cancel the pending addition, so once the delivery ends the list is empty and the
// late listener never ran.
TEST(EventBus, AddThenRemoveInsideOneDeliveryLeavesItRemoved) {
    Bus bus;
    int late = bus.newToken();
    int lateCalls = 0;
    int first = bus.newToken();
    bus.listen<Ping>(first, [&](const Ping&) {
        bus.listen<Ping>(late, [&](const Ping&) { return ++lateCalls, true; });
        bus.unlistenAll(late);
        bus.unlistenAll(first);
        return false;
    });
    bus.notify(Ping{});
    EXPECT_FALSE(bus.notify(Ping{}));
    EXPECT_EQ(lateCalls, 0);
}

// One token holds entries in three lists, and unlistenAll must clear it from each. keep's Pong
// listener returns false, so a false Pong result shows that shared's Pong entry is gone while keep
// stays.
TEST(EventBus, UnlistenAllRemovesTokenFromEveryType) {
    Bus bus;
    int shared = bus.newToken();
    int keep = bus.newToken();
    int calls = 0;
    bus.listen<Ping>(shared, [&](const Ping&) { return ++calls, true; });
    bus.listen<Pong>(shared, [&](const Pong&) { return ++calls, true; });
    bus.listen<Other>(shared, [&](const Other&) { return ++calls, true; });
    bus.listen<Pong>(keep, [&](const Pong&) { return false; });
    bus.unlistenAll(shared);
    EXPECT_FALSE(bus.notify(Ping{}));
    EXPECT_FALSE(bus.notify(Pong{}));
    EXPECT_FALSE(bus.notify(Other{}));
    EXPECT_EQ(calls, 0);
}

TEST(EventBus, RemovalKeepsTheOrderOfTheOthersInEveryList) {
    // Tokens 1..5 on Ping (token 2 twice), 2 and 4 also on Pong; then one removed at a time,
    // as the per-request listeners come and go between long-lived ones.
    Bus bus;
    std::vector<int> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back(bus.newToken());
    std::vector<std::string> calls;
    auto record = [&](const std::string& tag) { calls.push_back(tag); return false; };
    for (int t : tokens) bus.listen<Ping>(t, [&, t](const Ping&) { return record("ping" + std::to_string(t)); });
    bus.listen<Ping>(tokens[1], [&](const Ping&) { return record("ping2b"); });
    bus.listen<Pong>(tokens[3], [&](const Pong&) { return record("pong4"); });
    bus.listen<Pong>(tokens[1], [&](const Pong&) { return record("pong2"); });

    // Each step removes one token, then delivers Ping and Pong once. Removing 2, for example,
    // drops ping2, ping2b and pong2 together, while ping1, ping3, ping4, ping5 and pong4 keep
    // their relative order.
    const struct {
        int removed;  // token removed before the deliveries (0: none)
        std::vector<std::string> expected;
    } steps[] = {
        {0, {"ping1", "ping2", "ping3", "ping4", "ping5", "ping2b", "pong4", "pong2"}},
        {2, {"ping1", "ping3", "ping4", "ping5", "pong4"}},
        {9, {"ping1", "ping3", "ping4", "ping5", "pong4"}},  // a token nobody holds
        {1, {"ping3", "ping4", "ping5", "pong4"}},
        {4, {"ping3", "ping5"}},
        {5, {"ping3"}},
    };
    for (const auto& step : steps) {
        if (step.removed != 0) bus.unlistenAll(step.removed);
        calls.clear();
        bus.notify(Ping{});
        bus.notify(Pong{});
        EXPECT_EQ(calls, step.expected) << "after removing " << step.removed;
    }
    // A listener added after the removals goes to the end.
    const int late = bus.newToken();
    bus.listen<Ping>(late, [&](const Ping&) { return record("late"); });
    calls.clear();
    bus.notify(Ping{});
    EXPECT_EQ(calls, (std::vector<std::string>{"ping3", "late"}));
}

// Only the value-0 delivery nests: it runs an inner delivery with value 1, which ends first, and
// then registers a listener. The registration still waits for the outer delivery to end, so no
// late call happens. The value-2 delivery, which does not nest, calls it once.
TEST(EventBus, NestedDeliveryOfSameTypeDefersChangesUntilOutermostEnds) {
    Bus bus;
    int depth = 0;
    int lateCalls = 0;
    bus.listen<Ping>(bus.newToken(), [&](const Ping& p) {
        if (p.value == 0) {
            ++depth;
            bus.notify(Ping{1});  // inner delivery commits while the outer one still runs
            bus.listen<Ping>(bus.newToken(), [&](const Ping&) { return ++lateCalls, true; });
        }
        return false;
    });
    bus.notify(Ping{0});
    EXPECT_EQ(lateCalls, 0);
    bus.notify(Ping{2});
    EXPECT_EQ(lateCalls, 1);
}

// An exception from a callback passes out through notify. The delivery must still count as ended;
// otherwise the removal that follows would be deferred and the next notify would call the throwing
// listener again.
TEST(EventBus, ThrowingCallbackDoesNotLeaveTheListDeferred) {
    Bus bus;
    int token = bus.newToken();
    bus.listen<Ping>(token, [&](const Ping&) -> bool { throw std::runtime_error("boom"); });
    EXPECT_THROW(bus.notify(Ping{}), std::runtime_error);
    // Removal right after the failed delivery takes effect at once.
    bus.unlistenAll(token);
    EXPECT_FALSE(bus.notify(Ping{}));

    bus.listen<Pong>(bus.newToken(), std::function<bool(const Pong&)>());
    EXPECT_THROW(bus.notify(Pong{}), std::bad_function_call);
}

TEST(EventBus, ResetDropsAllListeners) {
    Bus bus;
    bus.listen<Ping>(bus.newToken(), [](const Ping&) { return true; });
    bus.listen<Pong>(bus.newToken(), [](const Pong&) { return true; });
    bus.reset();
    EXPECT_FALSE(bus.notify(Ping{}));
    EXPECT_FALSE(bus.notify(Pong{}));
}

// Lets a test hold deliveries inside a callback and release them one at a time.
class Gate {
public:
    // Counts the arrival, wakes waitForArrivals, then sleeps until release(who). who indexes
    // released, so it must be 0, 1 or 2. A release that comes before the arrival is kept, and the
    // call then returns at once.
    void arriveAndHold(int who) {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return released[who]; });
    }
    void waitForArrivals(int n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return arrived >= n; });
    }
    void release(int who) {
        std::lock_guard<std::mutex> lock(m);
        released[who] = true;
        cv.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool released[3] = {false, false, false};
};

// Two deliveries are parked inside the callback while a third thread registers a listener and is
// joined. After only the first delivery is released, one delivery is still running, so the new
// listener stays inactive. Once the second delivery ends, the listener runs.
TEST(EventBus, RegistrationDuringTwoConcurrentDeliveriesTakesEffectWhenTheLastEnds) {
    Bus bus;
    Gate gate;
    std::atomic<int> lateCalls{0};
    bus.listen<Ping>(bus.newToken(), [&](const Ping& p) {
        if (p.value > 0) gate.arriveAndHold(p.value);
        return false;
    });

    std::thread first([&] { bus.notify(Ping{1}); });
    std::thread second([&] { bus.notify(Ping{2}); });
    // Both deliveries must be inside the callback before the registration; otherwise it could land
    // while no delivery runs.
    gate.waitForArrivals(2);

    std::thread registrar([&] {
        bus.listen<Ping>(bus.newToken(), [&](const Ping&) { return ++lateCalls, true; });
    });
    registrar.join();

    gate.release(1);
    first.join();
    // One delivery still runs: the new listener is not active yet.
    EXPECT_FALSE(bus.notify(Ping{0}));
    EXPECT_EQ(lateCalls.load(), 0);

    gate.release(2);
    second.join();
    EXPECT_TRUE(bus.notify(Ping{0}));
    EXPECT_EQ(lateCalls.load(), 1);
}

// Three publishers notify 200 times each while a fourth thread adds and removes a token on two
// types. The first listener is never removed, so each notify must return true and it must run 3 ×
// 200 = 600 times, with no delivery lost or doubled.
TEST(EventBus, ConcurrentPublishersAndRegistrarsStayConsistent) {
    Bus bus;
    std::atomic<int> calls{0};
    bus.listen<Ping>(bus.newToken(), [&](const Ping&) { return ++calls, true; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(bus.notify(Ping{}));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            int token = bus.newToken();
            bus.listen<Ping>(token, [](const Ping&) { return false; });
            bus.listen<Pong>(token, [](const Pong&) { return false; });
            bus.unlistenAll(token);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 600);
}

}  // namespace

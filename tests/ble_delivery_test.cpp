// The piece the event-raising backends share: handler lists and the delivery queue.
#include "ble/delivery/ble_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using trovalin::ble::DeliveryQueue;
using trovalin::ble::EventToken;
using trovalin::ble::HandlerCounters;
using trovalin::ble::HandlerList;
using trovalin::ble::InvokeAll;
using namespace std::chrono_literals;

using Handler = std::function<void(std::string&)>;

// ---- Handler lists

TEST(BleHandlerList, AnEventReachesTheHandlersRegisteredWhenItWasRaised) {
    HandlerList<Handler> list;
    HandlerCounters counters;
    std::string seen;
    // Each handler appends its own digit and then the event's text, so `seen` records who was
    // called and in what order: handler 1 with event "a" leaves "1a".
    const EventToken first = list.Add([&](std::string& event) { seen += "1" + event; });
    // Must be taken before the two changes below. It still holds handler 1 after Remove and never
    // gains handler 2, while the list itself ends with one handler.
    const auto raised = list.Snapshot();
    list.Add([&](std::string& event) { seen += "2" + event; });
    list.Remove(first);
    EXPECT_EQ(list.Count(), 1);

    std::string event = "a";
    InvokeAll(counters, raised, event);
    EXPECT_EQ(seen, "1a") << "removed after the event was raised, added after: as raised";
    seen.clear();
    InvokeAll(counters, list.Snapshot(), event);
    EXPECT_EQ(seen, "2a");
}

TEST(BleHandlerList, AHandlerThatThrowsLosesOnlyItsOwnCall) {
    HandlerList<Handler> list;
    HandlerCounters counters;
    int reached = 0;
    // Registered first on purpose: `reached` becomes 1 only if InvokeAll carries on past the
    // exception. The failed call is counted like the other, giving 2 calls and 1 escaped error.
    list.Add([](std::string&) { throw std::runtime_error("handler"); });
    list.Add([&](std::string&) { ++reached; });
    std::string event;
    InvokeAll(counters, list.Snapshot(), event);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(counters.handlerCalls.load(), 2);
    EXPECT_EQ(counters.escapedHandlerErrors.load(), 1);
}

TEST(BleHandlerList, HandlersMayChangeTheirOwnListWhileTheyAreCalled) {
    HandlerList<Handler> list;
    HandlerCounters counters;
    EventToken self;
    // `self` is captured by reference because Add returns the token only after the lambda exists;
    // it is set before InvokeAll runs. During the call the list goes from 1 handler to 0, 1 and 0
    // again, while the walk goes over the snapshot.
    self = list.Add([&](std::string&) {
        list.Remove(self);
        list.Add([](std::string&) {});
        list.Clear();
    });
    std::string event;
    InvokeAll(counters, list.Snapshot(), event);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(counters.escapedHandlerErrors.load(), 0);
}

// ---- The delivery queue

TEST(BleDeliveryQueue, RunsTasksInOrderOnItsOwnThread) {
    DeliveryQueue queue;
    // A plain vector is enough: the tasks write it on the queue's one thread, and the test reads
    // it after WaitUntilIdle.
    std::vector<int> order;
    std::atomic<bool> onOwnThread{true};
    queue.Pause();  // all five queued before the first runs, whatever the scheduler does
    for (int i = 0; i < 5; ++i) {
        // `i` is copied because the tasks run after the loop has ended. Task 1 posts 5 while 2, 3
        // and 4 are still waiting, so 5 comes last.
        queue.Post([&, i] {
            order.push_back(i);
            onOwnThread = onOwnThread && queue.OnDeliveryThread();
            if (i == 1) {
                queue.Post([&] { order.push_back(5); });  // behind what was already queued
            }
        });
    }
    queue.Resume();
    ASSERT_TRUE(queue.WaitUntilIdle(5s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(onOwnThread.load());
    EXPECT_FALSE(queue.OnDeliveryThread());
}

TEST(BleDeliveryQueue, TimedTasksRunInDueOrderAndOnlyForegroundOnesAreWork) {
    DeliveryQueue queue;
    std::vector<std::string> order;
    queue.Pause();  // however long posting takes, the order is the due times'
    // One time base for all the tasks: the two due at +20ms tie exactly, and the expected order
    // shows that posting order settles a tie.
    const auto now = DeliveryQueue::Clock::now();
    queue.PostAt(now + 60ms, [&] { order.push_back("late"); });
    queue.PostAt(now + 20ms, [&] { order.push_back("early"); });
    queue.PostAt(now + 20ms, [&] { order.push_back("early, posted second"); });
    queue.PostAt(
        now + 1h, [&] { order.push_back("background"); }, true);
    queue.Resume();
    ASSERT_TRUE(queue.WaitUntilIdle(5s)) << "a background task is never waited for";
    EXPECT_EQ(order, (std::vector<std::string>{"early", "early, posted second", "late"}));
}

TEST(BleDeliveryQueue, NothingRunsWhilePaused) {
    DeliveryQueue queue;
    std::atomic<int> runs{0};
    queue.Pause();
    queue.Post([&] { ++runs; });
    // Already due when it is posted, so the pause alone keeps it from running.
    queue.PostAt(DeliveryQueue::Clock::now(), [&] { ++runs; });
    EXPECT_FALSE(queue.WaitUntilIdle(50ms));
    EXPECT_TRUE(queue.Queued());
    EXPECT_EQ(runs.load(), 0);
    queue.Resume();
    ASSERT_TRUE(queue.WaitUntilIdle(5s));
    EXPECT_EQ(runs.load(), 2);
}

TEST(BleDeliveryQueue, ATaskThatThrowsDoesNotEndTheThread) {
    DeliveryQueue queue;
    std::atomic<bool> ran{false};
    // An exception that left a thread's function would end the process through std::terminate, so
    // the second task can run only if the queue catches this one.
    queue.Post([] { throw std::runtime_error("task"); });
    queue.Post([&] { ran = true; });
    ASSERT_TRUE(queue.WaitUntilIdle(5s));
    EXPECT_TRUE(ran.load());
}

TEST(BleDeliveryQueue, CloseDropsWhatHasNotRunAndWhatComesLater) {
    DeliveryQueue queue;
    std::promise<void> entered;
    std::promise<void> posted;
    auto dropped = std::make_shared<int>(0);
    std::atomic<int> runs{0};
    queue.Post([&] {
        entered.set_value();
        // Holds the queue's thread until both later tasks are queued. Without this wait, Queued()
        // could be false at once, and the task would end before there was anything for Close to
        // drop.
        posted.get_future().wait();
        while (queue.Queued()) {  // until Close has dropped the rest
            std::this_thread::sleep_for(1ms);
        }
    });
    entered.get_future().wait();
    // Each lambda owns a copy of `dropped`, which takes the use count from 1 to 3 while both wait.
    // Back at 1, it proves that the lambdas were destroyed and not just skipped.
    queue.Post([&, dropped] { ++runs; });
    queue.PostAt(DeliveryQueue::Clock::now(), [&, dropped] { ++runs; });
    posted.set_value();
    queue.Close();  // returns once the running task has
    queue.Post([&, dropped] { ++runs; });
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(dropped.use_count(), 1) << "dropped tasks are released";
}

TEST(BleDeliveryQueue, AQueueReleasedByItsOwnTaskEndsCleanly) {
    auto queue = std::make_shared<DeliveryQueue>();
    std::promise<void> posted;
    std::promise<void> done;
    queue->Post([&] {
        posted.get_future().wait();
        // The lambda holds `queue` by reference, so this drops the last owner and the destructor
        // runs on the delivery thread, which cannot join itself.
        queue.reset();  // closes the queue from its own thread
        done.set_value();
    });
    posted.set_value();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(queue, nullptr);
}

}  // namespace

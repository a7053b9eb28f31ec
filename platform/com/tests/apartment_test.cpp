/*
 * Exercises apartments and the calls posted to them, through the public functions alone. The
 * fixture puts the test's thread into an STA and keeps its id; a test then posts callables to that
 * id, from its own or other threads, and pumps on the test thread to run them. Posted lambdas
 * capture locals by reference, so the calls have to run or be destroyed before those locals go. An
 * installed IApartmentQueue takes over delivery from the built-in queue, and calls to the MTA run
 * without a pump.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kPumpMs = 50;
// A limit for failing runs only: a wait ends as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(30);

// An STA for the test body on the test's thread.
class Apartment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // S_OK, not S_FALSE, also shows that no apartment was left on this thread by an earlier
        // test.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        id_ = CoGetCurrentApartmentId();
        ASSERT_NE(id_, 0u);
    }
    void TearDown() override
    {
        // A test may have ended the apartment itself; an id of 0 means there is no CoInitializeEx
        // left to balance.
        if (CoGetCurrentApartmentId() != 0)
            CoUninitialize();
    }
    // Pumps until done() holds (or patience runs out).
    template <class Pred>
    bool PumpUntil(Pred done)
    {
        // Fixed once for the whole wait, so a steady flow of calls cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            EXPECT_EQ(CoPumpApartment(kPumpMs, nullptr), S_OK);
        }
        return true;
    }
    DWORD id_ = 0;
};

// Order holds per posting thread only. The four threads interleave freely, so each has its own
// vector, and seen[t] must read 0 to 249 in sequence.
TEST_F(Apartment, PostsFromSeveralThreadsRunOnTheApartmentThreadInOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPosts = 250;
    const auto home = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(kThreads);
    // Atomic because it would be raised on a wrong thread. The plain ran and seen rely on the
    // calls running on the home thread alone.
    std::atomic<int> offThread{0};
    int ran = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                EXPECT_EQ(CoPostToApartment(id_, [&, t, i] {
                              if (std::this_thread::get_id() != home)
                                  ++offThread;
                              seen[t].push_back(i);
                              ++ran;
                          }),
                          S_OK);
        });
    // Pumping starts while the posters may still be posting, and ends at 4 * 250 = 1000 calls.
    ASSERT_TRUE(PumpUntil([&] { return ran == kThreads * kPosts; }));
    for (auto& p : posters)
        p.join();
    EXPECT_EQ(offThread, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

TEST_F(Apartment, PumpReportsWhatItRan)
{
    // Starts non-zero, so a pump that leaves the count unwritten is noticed.
    DWORD run = 99;
    EXPECT_EQ(CoPumpApartment(0, &run), S_OK);
    EXPECT_EQ(run, 0u);
    int n = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CoPostToApartment(id_, [&] { ++n; }), S_OK);
    EXPECT_EQ(CoPumpApartment(0, &run), S_OK);
    EXPECT_EQ(run, 3u);
    EXPECT_EQ(n, 3);
}

// The inner pump starts while call 1 is still on the stack. It has to go on with the calls behind
// it and not run call 1 again, which would add another 1.
TEST_F(Apartment, NestedPumpKeepsPostOrder)
{
    std::vector<int> order;
    ASSERT_EQ(CoPostToApartment(id_, [&] {
                  order.push_back(1);
                  CoPumpApartment(0, nullptr); // runs 2 and 3 here
              }),
              S_OK);
    ASSERT_EQ(CoPostToApartment(id_, [&] { order.push_back(2); }), S_OK);
    ASSERT_EQ(CoPostToApartment(id_, [&] { order.push_back(3); }), S_OK);
    EXPECT_EQ(CoPumpApartment(0, nullptr), S_OK);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The token shows what became of the pending call: after token.reset() the lambda's copy is the
// last owner, so watch expires exactly when the callable is destroyed.
TEST_F(Apartment, EndedApartmentDropsPendingCallsAndRefusesPosts)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    ASSERT_EQ(CoPostToApartment(id_, [&ran, token] { ran = true; }), S_OK);
    token.reset();
    EXPECT_FALSE(watch.expired()); // held by the pending call
    CoUninitialize();
    EXPECT_TRUE(watch.expired()); // the call was destroyed, not run
    EXPECT_FALSE(ran);
    EXPECT_EQ(CoPostToApartment(id_, [] {}), RPC_E_DISCONNECTED);
    // A thread without an apartment of its own must get the same answer as the one that owned the
    // id.
    HRESULT fromOtherThread = S_OK;
    std::thread([&] { fromOtherThread = CoPostToApartment(id_, [] {}); }).join();
    EXPECT_EQ(fromOtherThread, RPC_E_DISCONNECTED);

    // A new apartment on this thread gets a new id.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // A stale id therefore cannot reach the new apartment, which TearDown ends.
    EXPECT_NE(CoGetCurrentApartmentId(), id_);
}

// The apartment has to end as part of the thread's exit: once join returns, its id must already
// refuse posts.
TEST_F(Apartment, ThreadEndingWithoutUninitializeEndsItsApartment)
{
    DWORD other = 0;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        other = CoGetCurrentApartmentId();
    }).join();
    ASSERT_NE(other, 0u);
    EXPECT_NE(other, id_);
    EXPECT_EQ(CoPostToApartment(other, [] {}), RPC_E_DISCONNECTED);
}

// The helper thread is tried in two states, first with no apartment and then in the MTA. Pumping
// fails alike in both, while setting a queue gives a different error for each.
TEST_F(Apartment, WrongThreadsAndModes)
{
    HRESULT pump = S_OK, queue = S_OK, mtaPump = S_OK, mtaQueue = S_OK;
    std::thread([&] {
        pump = CoPumpApartment(0, nullptr);
        queue = CoSetApartmentQueue(nullptr);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        mtaPump = CoPumpApartment(0, nullptr);
        mtaQueue = CoSetApartmentQueue(nullptr);
        CoUninitialize();
    }).join();
    EXPECT_EQ(pump, RPC_E_WRONG_THREAD);
    EXPECT_EQ(queue, CO_E_NOTINITIALIZED);
    EXPECT_EQ(mtaPump, RPC_E_WRONG_THREAD);
    EXPECT_EQ(mtaQueue, RPC_E_CHANGED_MODE);
    // 0 is the id reported outside an apartment, so it is a bad argument and not a disconnected
    // one.
    EXPECT_EQ(CoPostToApartment(0, [] {}), E_INVALIDARG);
    EXPECT_EQ(CoPostToApartment(id_, APARTMENTCALL()), E_INVALIDARG);
}

// An installed queue that holds the calls until the test runs them.
class HeldQueue final : public IApartmentQueue {
public:
    // Runs on the posting thread, which need not be the apartment's, hence the lock.
    void Post(APARTMENTCALL call) override
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Swaps the list out under the lock and runs it unlocked, so a call may itself post without
    // deadlock. What it posts waits for the next RunAll.
    void RunAll()
    {
        std::vector<APARTMENTCALL> now;
        {
            std::lock_guard lock(mutex);
            now.swap(calls);
        }
        for (auto& c : now)
            c();
    }
    std::mutex mutex;
    std::vector<APARTMENTCALL> calls;
};

TEST_F(Apartment, InstalledQueueTakesWaitingAndNewCallsInOrder)
{
    std::vector<int> order;
    // Still waiting in the built-in queue when the other is installed. It has to be handed over
    // ahead of new calls, or 2 would come before 1.
    ASSERT_EQ(CoPostToApartment(id_, [&] { order.push_back(1); }), S_OK);
    HeldQueue queue;
    ASSERT_EQ(CoSetApartmentQueue(&queue), S_OK);
    std::thread([&] { EXPECT_EQ(CoPostToApartment(id_, [&] { order.push_back(2); }), S_OK); }).join();
    DWORD run = 9;
    EXPECT_EQ(CoPumpApartment(0, &run), S_OK); // the built-in queue is empty now
    EXPECT_EQ(run, 0u);
    queue.RunAll();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Calls still in the installed queue when the apartment ends never run.
    bool late = false;
    // The queue keeps this callable past the end of the apartment, so running it later must notice
    // the end and skip the body.
    ASSERT_EQ(CoPostToApartment(id_, [&] { late = true; }), S_OK);
    CoUninitialize();
    queue.RunAll();
    EXPECT_FALSE(late);
}

// The calls run on a worker thread, so the list needs a mutex and the test waits on a future
// instead of pumping.
TEST(MultithreadedApartment, PostsRunOnAWorkerInOrder)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    DWORD mta = CoGetCurrentApartmentId();
    DWORD fromOther = 0;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        fromOther = CoGetCurrentApartmentId();
        CoUninitialize();
    }).join();
    EXPECT_EQ(fromOther, mta); // one MTA per process

    std::mutex m;
    std::vector<int> order;
    std::promise<DWORD> seenId;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(CoPostToApartment(mta, [&, i] {
                      std::lock_guard lock(m);
                      order.push_back(i);
                  }),
                  S_OK);
    // Posted last, so with calls run in order a ready future also means that the 20 before it are
    // done.
    ASSERT_EQ(CoPostToApartment(mta, [&] { seenId.set_value(CoGetCurrentApartmentId()); }), S_OK);
    auto f = seenId.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(f.get(), mta);
    {
        std::lock_guard lock(m);
        ASSERT_EQ(order.size(), 20u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(order[i], i);
    }
    // The helper thread balanced its own initialize, so this is the last one and ends the MTA.
    CoUninitialize();
    EXPECT_EQ(CoPostToApartment(mta, [] {}), RPC_E_DISCONNECTED);
}

} // namespace

// Apartments: per-thread membership with counts, the table of live
// apartments by id, and their call queues.
//
// A single-threaded apartment (STA) belongs to one thread; its calls wait in
// the built-in queue until that thread pumps them, or go to the queue the
// thread installed.  The process has at most one multithreaded apartment
// (MTA); it lives while some thread is in it, and calls posted to it run on
// a worker thread of the runtime, in post order.
//
// Ids count up from 1 and are never reused, so a post to an apartment that
// has ended is told RPC_E_DISCONNECTED.  Ending an apartment drops its
// pending calls: their std::function objects are destroyed, outside every
// lock, on the ending thread.
#include "apartment.h"
#include "apartment_internal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// CoPumpApartment's timeout that waits without limit.
constexpr DWORD kWaitForever = 0xFFFFFFFF;

struct Apartment {
    Apartment(DWORD i, bool sta) : id(i), singleThreaded(sta) {}

    const DWORD id;
    const bool singleThreaded;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<APARTMENTCALL> calls; // the built-in queue
    IApartmentQueue* queue = nullptr; // installed by the STA's thread
    bool ended = false;
    std::thread worker; // MTA only, started by the first post
};
using ApartmentPtr = std::shared_ptr<Apartment>;

struct Table {
    std::mutex mutex;
    std::unordered_map<DWORD, ApartmentPtr> live;
    DWORD nextId = 1;
    ApartmentPtr mta;
    int mtaThreads = 0;
};

// Never destroyed: threads may end apartments during process exit.
Table& TheTable()
{
    static Table* table = new Table;
    return *table;
}

void EndApartment(const ApartmentPtr& apt);

// The calling thread's membership.  A thread that ends without matching
// every CoInitializeEx leaves its apartment here.
struct ThreadState {
    ApartmentPtr apartment;
    int count = 0;
    bool mtaWorker = false; // the MTA's worker: a member that holds it not open

    ~ThreadState()
    {
        if (count > 0 && !mtaWorker) {
            count = 1;
            pelcom::LeaveApartment();
        }
    }
};
thread_local ThreadState tState;

ApartmentPtr Find(DWORD id)
{
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto it = t.live.find(id);
    return it == t.live.end() ? nullptr : it->second;
}

void RunCall(APARTMENTCALL& call)
{
    // Nothing may propagate out of a posted call into the runtime.
    try {
        call();
    } catch (...) {
    }
}

// A call handed to an installed queue runs only while the apartment lives.
APARTMENTCALL GuardedCall(const ApartmentPtr& apt, APARTMENTCALL call)
{
    return [weak = std::weak_ptr<Apartment>(apt), call = std::move(call)]() mutable {
        ApartmentPtr a = weak.lock();
        if (!a)
            return;
        {
            std::lock_guard lock(a->mutex);
            if (a->ended)
                return;
        }
        RunCall(call);
    };
}

void MtaWorker(ApartmentPtr apt)
{
    tState.apartment = apt;
    tState.mtaWorker = true;
    for (;;) {
        APARTMENTCALL call;
        {
            std::unique_lock lock(apt->mutex);
            apt->arrived.wait(lock, [&] { return apt->ended || !apt->calls.empty(); });
            if (apt->ended)
                break;
            call = std::move(apt->calls.front());
            apt->calls.pop_front();
        }
        RunCall(call);
    }
    tState.apartment.reset();
}

void EndApartment(const ApartmentPtr& apt)
{
    {
        Table& t = TheTable();
        std::lock_guard lock(t.mutex);
        t.live.erase(apt->id);
        if (t.mta == apt)
            t.mta.reset();
    }
    std::deque<APARTMENTCALL> dropped;
    std::thread worker;
    {
        std::lock_guard lock(apt->mutex);
        apt->ended = true;
        apt->queue = nullptr;
        dropped.swap(apt->calls);
        worker = std::move(apt->worker);
    }
    apt->arrived.notify_all();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
    dropped.clear(); // destroys the calls, with no lock held
}

} // namespace

namespace pelcom {

HRESULT EnterApartment(bool singleThreaded)
{
    if (tState.apartment) {
        if (tState.apartment->singleThreaded != singleThreaded)
            return RPC_E_CHANGED_MODE;
        ++tState.count;
        return S_FALSE;
    }
    Table& t = TheTable();
    try {
        std::lock_guard lock(t.mutex);
        if (singleThreaded) {
            auto apt = std::make_shared<Apartment>(t.nextId++, true);
            t.live.emplace(apt->id, apt);
            tState.apartment = std::move(apt);
        } else {
            if (!t.mta) {
                t.mta = std::make_shared<Apartment>(t.nextId++, false);
                t.live.emplace(t.mta->id, t.mta);
            }
            ++t.mtaThreads;
            tState.apartment = t.mta;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    tState.count = 1;
    return S_OK;
}

void LeaveApartment()
{
    if (tState.count == 0 || --tState.count > 0 || tState.mtaWorker)
        return;
    ApartmentPtr apt = std::move(tState.apartment);
    if (!apt)
        return;
    bool end = true;
    if (!apt->singleThreaded) {
        Table& t = TheTable();
        std::lock_guard lock(t.mutex);
        end = --t.mtaThreads == 0;
    }
    if (end)
        EndApartment(apt);
}

bool CurrentThreadHasApartment() { return tState.apartment != nullptr; }

} // namespace pelcom

DWORD CoGetCurrentApartmentId() { return tState.apartment ? tState.apartment->id : 0; }

HRESULT CoSetApartmentQueue(IApartmentQueue* queue)
{
    ApartmentPtr apt = tState.apartment;
    if (!apt)
        return CO_E_NOTINITIALIZED;
    if (!apt->singleThreaded)
        return RPC_E_CHANGED_MODE;
    std::lock_guard lock(apt->mutex);
    apt->queue = queue;
    if (queue) {
        // Calls already waiting move over, in order, ahead of later posts.
        try {
            while (!apt->calls.empty()) {
                queue->Post(GuardedCall(apt, std::move(apt->calls.front())));
                apt->calls.pop_front();
            }
        } catch (...) {
            apt->queue = nullptr;
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT CoPostToApartment(DWORD apartmentId, APARTMENTCALL call)
{
    if (apartmentId == 0 || !call)
        return E_INVALIDARG;
    ApartmentPtr apt = Find(apartmentId);
    if (!apt)
        return RPC_E_DISCONNECTED;
    try {
        std::lock_guard lock(apt->mutex);
        if (apt->ended)
            return RPC_E_DISCONNECTED;
        if (apt->queue) {
            apt->queue->Post(GuardedCall(apt, std::move(call)));
            return S_OK;
        }
        apt->calls.push_back(std::move(call));
        if (!apt->singleThreaded && !apt->worker.joinable())
            apt->worker = std::thread(MtaWorker, apt);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY; // no thread for the MTA's calls
    } catch (...) {
        return E_FAIL; // the installed queue failed
    }
    apt->arrived.notify_all();
    return S_OK;
}

HRESULT CoPumpApartment(DWORD timeoutMs, DWORD* pcRun)
{
    if (pcRun)
        *pcRun = 0;
    ApartmentPtr apt = tState.apartment;
    if (!apt || !apt->singleThreaded)
        return RPC_E_WRONG_THREAD;
    std::size_t batch = 0;
    {
        std::unique_lock lock(apt->mutex);
        auto ready = [&] { return apt->ended || !apt->calls.empty(); };
        if (timeoutMs == kWaitForever)
            apt->arrived.wait(lock, ready);
        else
            apt->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        batch = apt->calls.size();
    }
    DWORD run = 0;
    // One call at a time, so that a call that pumps again keeps the order.
    for (std::size_t i = 0; i < batch; ++i) {
        APARTMENTCALL call;
        {
            std::lock_guard lock(apt->mutex);
            if (apt->ended || apt->calls.empty())
                break;
            call = std::move(apt->calls.front());
            apt->calls.pop_front();
        }
        RunCall(call);
        ++run;
        if (tState.apartment != apt)
            break; // the call ended the apartment
    }
    if (pcRun)
        *pcRun = run;
    return S_OK;
}

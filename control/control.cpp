/*
 * Implements the control object that a host drives through IDispatch, together with its class
 * factory and a few hooks for measurement. Invoke matches a DISPID against the property and
 * operation tables; operations go on to Call, which unpacks the arguments, checks the port and
 * forwards to the BoardRun held in board_. That pointer is the whole running state: StartLibrary
 * fills it, ShutdownLibrary empties it, and null means not started. In the other direction the
 * boards post events to an EventHub, which queues them and calls the connected sinks on the thread
 * of the apartment in which the control was made. The hub is shared with the boards and with calls
 * already posted, so it can outlive the control.
 */
#include "control/control.h"

#include "platform/com/comobject.h"
#include "control/boardentry.h"
#include "control/board/board.h" // BoardEvent, EventOutlet: declarations only
#include "control/controldata.h"
#include "control/status.h"
#include "telephony/norvakInterface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace norvakctl {

namespace {

// Counts what keeps the module in use: one for each control, one for the factory while anyone
// holds a reference to it, and one for each server lock. LiveNorvakObjects reports the sum.
std::atomic<long> gLive{0};

// {6E1F0D52-8C3B-4F7A-9E21-5B0C4D7A11E3}: private, gives the object itself.
constexpr IID IID_NorvakSelf{0x6E1F0D52, 0x8C3B, 0x4F7A, {0x9E, 0x21, 0x5B, 0x0C, 0x4D, 0x7A, 0x11, 0xE3}};

// The text that GetVersion writes for kind 0; the next one is for kind 1.
constexpr char kLibraryVersion[] = "Norvak 4.0.0 (placas Tamsel FXO simuladas)";
constexpr char kControlVersion[] = "norvak 1.0.0";

// Steady clock, so that differences do not jump when the system time is set. Deliver subtracts a
// BoardEvent's createdNs from this value, so that stamp has to come from the same clock.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ------------------------------------------------------------ event hub ----

// Carries the board's events to the sinks on the apartment thread.  Events
// wait in one FIFO; each apartment call delivers the oldest, so the order
// holds also when a handler runs a modal loop that pumps the apartment.
class EventHub final : public EventOutlet, public std::enable_shared_from_this<EventHub> {
public:
    // An apartment id of 0 stands for no apartment and selects direct delivery in Post. The id is
    // fixed here, so later calls from other threads do not change where events go.
    explicit EventHub(DWORD apartment) : apartment_(apartment) {}

    // Queues a batch and posts one apartment call for each event. The calls carry no event of
    // their own: each takes whatever is at the front of fifo_ when it runs.
    void Post(std::vector<BoardEvent>&& batch) override
    {
        if (batch.empty())
            return;
        if (!apartment_) {
            // Made outside an apartment: events are delivered on the media
            // thread, as they arise.
            for (auto& e : batch)
                Deliver(e);
            // pending_ was not raised on this path, so WaitDelivered has nothing to wait for.
            return;
        }
        {
            // Events and their count go in under one lock and before any call is posted. The
            // apartment may run DeliverOne at once, and a count added later would be lowered
            // before it was raised.
            std::lock_guard lk(mu_);
            for (auto& e : batch)
                fifo_.push_back(e);
            pending_ += batch.size();
        }
        // The posted calls hold the hub by shared_ptr, so a control released in the meantime does
        // not leave them with a dangling pointer. This needs a hub made by make_shared, as the
        // control's constructor does.
        auto self = shared_from_this();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (FAILED(CoPostToApartment(apartment_, [self] { self->DeliverOne(); }))) {
                // The apartment has ended: nothing waiting will be delivered.
                std::lock_guard lk(mu_);
                fifo_.clear();
                pending_ = 0;
                cv_.notify_all();
                break;
            }
        }
    }

    // Besides the events, a barrier goes through the apartment: the clock
    // moves on only once the apartment's thread has come back to its queue,
    // so no time passes while that thread is busy between two operations.
    void WaitDelivered(const std::atomic<bool>& stop) override
    {
        if (apartment_) {
            {
                // The barrier counts as one more pending item. With two events waiting pending_
                // becomes 3; two DeliverOne calls and one PassBarrier bring it to 0 and wake the
                // waiter.
                std::lock_guard lk(mu_);
                ++pending_;
            }
            auto self = shared_from_this();
            if (FAILED(CoPostToApartment(apartment_, [self] { self->PassBarrier(); })))
                PassBarrier();
        }
        // The wait ends when nothing is pending or when stop is set. The 100 ms limit makes the
        // loop look at stop again even if no one calls Wake.
        std::unique_lock lk(mu_);
        while (pending_ != 0 && !stop)
            cv_.wait_for(lk, std::chrono::milliseconds(100));
    }

    void Wake() override
    {
        // Taking mu_ keeps the notification from falling between a waiter's test of stop and its
        // sleep, where it would be lost until the timeout.
        std::lock_guard lk(mu_);
        cv_.notify_all();
    }

    DWORD Advise(IDispatch* sink)
    {
        // Cookies count up from 1, so the 0 that Point::Advise leaves in *cookie on failure does
        // not name the first connection.
        std::lock_guard lk(sinkMu_);
        DWORD cookie = nextCookie_++;
        sinks_.push_back({cookie, ComPtr<IDispatch>(sink)});
        return cookie;
    }
    bool Unadvise(DWORD cookie)
    {
        std::lock_guard lk(sinkMu_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
            if (it->first == cookie) {
                sinks_.erase(it);
                return true;
            }
        return false;
    }
    // Returns a copy, so that callers can go through the sinks without holding sinkMu_. The copied
    // ComPtrs keep each sink alive meanwhile.
    std::vector<std::pair<DWORD, ComPtr<IDispatch>>> Sinks()
    {
        std::lock_guard lk(sinkMu_);
        return sinks_;
    }
    // After this, events still queued are taken off and counted as usual but reach no one.
    void DropSinks()
    {
        std::lock_guard lk(sinkMu_);
        sinks_.clear();
    }

    // Both switching on and switching off empty the two lists, so results have to be taken before
    // recording is switched off.
    void RecordLatencies(bool on)
    {
        std::lock_guard lk(latMu_);
        recordLatency_ = on;
        // A copy of recordLatency_ that can be read without latMu_. It only spares the clock and
        // the lock when nothing is recorded; whether an entry is stored is decided by
        // recordLatency_ under the lock.
        recording_.store(on, std::memory_order_relaxed);
        latencies_.clear();
        timings_.clear();
    }
    // Hands over the list and leaves an empty one, so each entry is returned once. Recording goes
    // on if it was on.
    std::vector<std::int64_t> TakeLatencies()
    {
        std::lock_guard lk(latMu_);
        return std::exchange(latencies_, {});
    }
    std::vector<DeliveryTiming> TakeTimings()
    {
        std::lock_guard lk(latMu_);
        return std::exchange(timings_, {});
    }
    bool Recording() const { return recording_.load(std::memory_order_relaxed); }
    // Adds an operation to the same list as the events. Its waiting time is given as 0, since an
    // operation does not pass through the queue; spentNs is the time inside Call.
    void NoteOperation(norvak::Op op, int port, std::int64_t spentNs)
    {
        std::lock_guard lk(latMu_);
        if (recordLatency_)
            timings_.push_back({DeliveryTiming::What::Operation, static_cast<std::uint8_t>(op),
                                static_cast<std::int16_t>(port), 0, spentNs});
    }

private:
    void PassBarrier()
    {
        // The test for 0 is needed because Post resets the count when the apartment has ended;
        // lowering it then would wrap the unsigned value round and leave WaitDelivered waiting
        // until stop.
        std::lock_guard lk(mu_);
        if (pending_ != 0 && --pending_ == 0)
            cv_.notify_all();
    }

    void DeliverOne()
    {
        BoardEvent e;
        {
            // The lock covers only the removal from the queue. Handlers run without it, since they
            // may call back into the control and cause further events to be posted.
            std::lock_guard lk(mu_);
            // The queue can be empty although a call was posted for it: Post clears it when a
            // later call cannot be posted.
            if (fifo_.empty())
                return;
            e = fifo_.front();
            fifo_.pop_front();
        }
        Deliver(e);
        // The count falls only after the sinks have returned, so WaitDelivered covers the
        // handlers' own running time and not just the removal from the queue.
        std::lock_guard lk(mu_);
        if (--pending_ == 0)
            cv_.notify_all();
    }

    // Turns one event into an Automation call and makes it on each connected sink in turn, in the
    // order in which they were advised. Runs without mu_ or sinkMu_ held.
    void Deliver(const BoardEvent& e)
    {
        const norvak::EventInfo& info = norvak::Info(e.ev);
        // Read once, so that the start and the end of this delivery are treated alike even if a
        // handler switches recording. recordLatency_ is tested again before each entry is stored.
        const bool timed = Recording();
        const std::int64_t entered = timed ? NowNs() : 0;
        if (timed) {
            std::lock_guard lk(latMu_);
            if (recordLatency_)
                latencies_.push_back(entered - e.createdNs);
        }
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        // The port is always sent. A second parameter goes along only when the event's table entry
        // has one, and its declared type decides between VT_I4 and VT_I2.
        UINT argc = info.paramc >= 2 ? 2 : 1;
        // Automation order: the last argument first.
        if (argc == 2) {
            if (info.params[1] == norvak::Param::I4) {
                args[0].vt = VT_I4;
                args[0].lVal = e.arg;
            } else {
                args[0].vt = VT_I2;
                args[0].iVal = static_cast<SHORT>(e.arg);
            }
            // The port is the first parameter and therefore stands last: an event with port 3 and
            // value 7 is sent as args[0] = 7, args[1] = 3.
            args[1].vt = VT_I2;
            args[1].iVal = e.port;
        } else {
            args[0].vt = VT_I2;
            args[0].iVal = e.port;
        }
        // Goes over a copy of the list, so a handler may advise or unadvise while it runs. A sink
        // removed during the loop still gets this event; one added gets the next.
        for (auto& [cookie, sink] : Sinks()) {
            DISPPARAMS dp{args, nullptr, argc, 0};
            VARIANT result;
            VariantInit(&result);
            EXCEPINFO ei{};
            UINT argErr = 0;
            // The returned HRESULT is not looked at: a sink that fails does not keep the event
            // from the others.
            sink->Invoke(info.dispid, IID_NULL, LOCALE_NEUTRAL, DISPATCH_METHOD, &dp, &result, &ei, &argErr);
            // The result and the exception strings belong to the caller of Invoke, so they are
            // freed after each sink.
            VariantClear(&result);
            ClearExcepInfo(&ei);
        }
        if (timed) {
            const std::int64_t left = NowNs();
            std::lock_guard lk(latMu_);
            // One entry per event, however many sinks there are: first the wait from creation to
            // delivery, then the time all handlers took together.
            if (recordLatency_)
                timings_.push_back({DeliveryTiming::What::Event, static_cast<std::uint8_t>(e.ev), e.port,
                                    entered - e.createdNs, left - entered});
        }
    }

    const DWORD apartment_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<BoardEvent> fifo_;
    // Events not yet fully delivered plus barriers not yet passed; guarded by mu_. It can be
    // larger than fifo_, because an event leaves the queue before its handlers run.
    std::size_t pending_ = 0;

    std::mutex sinkMu_;
    std::vector<std::pair<DWORD, ComPtr<IDispatch>>> sinks_;
    DWORD nextCookie_ = 1;

    std::mutex latMu_;
    bool recordLatency_ = false;
    std::atomic<bool> recording_{false};
    std::vector<std::int64_t> latencies_;
    std::vector<DeliveryTiming> timings_;
};

// ------------------------------------------------------------ argument ----

// Reads a typed argument, by value or by reference.
bool ArgI2(const VARIANT& v, SHORT* out)
{
    // The type has to match exactly, with no conversion: a VT_I4 given for an I2 argument is
    // refused even if its value would fit. A by-reference argument with a null pointer is refused
    // too.
    if (v.vt == VT_I2) { *out = v.iVal; return true; }
    if (v.vt == (VT_I2 | VT_BYREF) && v.piVal) { *out = *v.piVal; return true; }
    return false;
}
bool ArgI4(const VARIANT& v, LONG* out)
{
    if (v.vt == VT_I4) { *out = v.lVal; return true; }
    if (v.vt == (VT_I4 | VT_BYREF) && v.plVal) { *out = *v.plVal; return true; }
    return false;
}
// The string stays the property of the caller's VARIANT: it is neither copied nor freed here, and
// it may be null, which is accepted.
bool ArgBstr(const VARIANT& v, BSTR* out)
{
    if (v.vt == VT_BSTR) { *out = v.bstrVal; return true; }
    if (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal) { *out = *v.pbstrVal; return true; }
    return false;
}

std::string PathArg(BSTR b) { return BstrToUtf8(b); }

// Compares without regard to case, for ASCII only; any other character is a mismatch. Null matches
// nothing.
bool NameIs(LPOLESTR name, std::string_view ascii)
{
    if (!name)
        return false;
    std::size_t i = 0;
    for (; name[i] && i < ascii.size(); ++i) {
        char16_t a = name[i], b = static_cast<unsigned char>(ascii[i]);
        if (a < 128 && std::tolower(static_cast<int>(a)) != std::tolower(static_cast<int>(b)))
            return false;
        if (a >= 128)
            return false;
    }
    // Both strings must end together. Against "Pickup", the name "Pick" stops at i = 4, short of
    // 6, and "Pickups" reaches 6 with a character left over; both fail.
    return i == ascii.size() && name[i] == 0;
}

} // namespace

// -------------------------------------------------------------- control ----

class NorvakControl final
    : public ComRefCounted<IDispatch, IOleObject, IPersistStreamInit, IConnectionPointContainer> {
public:
    // The hub takes the apartment of the thread that makes the control, so that thread's queue has
    // to be pumped for events to arrive.
    NorvakControl() : hub_(std::make_shared<EventHub>(CoGetCurrentApartmentId())), point_(this) { ++gLive; }
    ~NorvakControl()
    {
        // The sinks go first, so that events raised while the boards shut down no longer reach a
        // client that has released its control.
        hub_->DropSinks();
        if (board_)
            board_->Shutdown();
        --gLive;
    }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // IUnknown is always answered through the IDispatch base. COM compares objects by this
        // pointer, so it has to be the same whichever interface is asked.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == norvak::DIID__Dnorvak)
            *ppv = static_cast<IDispatch*>(this);
        else if (riid == IID_IOleObject)
            *ppv = static_cast<IOleObject*>(this);
        else if (riid == IID_IPersistStreamInit || riid == IID_IPersist)
            *ppv = static_cast<IPersistStreamInit*>(this);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else if (riid == IID_NorvakSelf) {
            *ppv = this;
            // The pointer given out is a NorvakControl*, not one of the bases, because Self casts
            // the void* straight back to that type. It is counted like any other interface.
            AddRef();
            return S_OK;
        } else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    // IDispatch
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override
    {
        if (pp)
            *pp = nullptr;
        return E_NOTIMPL;
    }
    // Only the first name, the member's, is looked up. Asking for "Pickup" with a second name
    // gives ids[0] its DISPID if the table has it, ids[1] = DISPID_UNKNOWN, and DISP_E_UNKNOWNNAME
    // as the result.
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT cNames, LCID, DISPID* ids) override
    {
        if (riid != IID_NULL)
            return DISP_E_UNKNOWNINTERFACE;
        if (!names || !ids || cNames == 0)
            return E_INVALIDARG;
        HRESULT hr = S_OK;
        for (UINT i = 0; i < cNames; ++i) {
            ids[i] = DISPID_UNKNOWN;
            if (i > 0) {
                hr = DISP_E_UNKNOWNNAME; // no named arguments
                continue;
            }
            for (auto& op : norvak::kOperations)
                if (NameIs(names[0], op.name))
                    ids[0] = op.dispid;
            for (auto& pr : norvak::kProperties)
                if (NameIs(names[0], pr.name))
                    ids[0] = pr.dispid;
            if (ids[0] == DISPID_UNKNOWN)
                hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                   UINT* argErr) override;

    // IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override
    {
        site_ = ComPtr<IOleClientSite>(site);
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = site_.Get();
        if (*pp)
            (*pp)->AddRef();
        return S_OK;
    }
    HRESULT Close(DWORD) override
    {
        // Nothing to save or hide; the boards keep running until the
        // library is shut down or the object is released.
        site_ = nullptr;
        return S_OK;
    }
    HRESULT DoVerb(LONG verb, MSG*, IOleClientSite*, LONG, HWND, LPCRECT) override
    {
        switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_HIDE:
        case OLEIVERB_UIACTIVATE:
        case OLEIVERB_INPLACEACTIVATE:
            return S_OK; // invisible at run time: nothing to show
        default:
            return verb > 0 ? OLEOBJ_E_INVALIDVERB : E_NOTIMPL;
        }
    }
    HRESULT GetMiscStatus(DWORD, DWORD* status) override
    {
        if (!status)
            return E_POINTER;
        *status = OLEMISC_INVISIBLEATRUNTIME | OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INSIDEOUT |
                  OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_RECOMPOSEONRESIZE;
        return S_OK;
    }

    // IPersistStreamInit
    HRESULT GetClassID(CLSID* clsid) override
    {
        if (!clsid)
            return E_POINTER;
        *clsid = norvak::CLSID_norvak;
        return S_OK;
    }
    HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    HRESULT Load(IStream* stm) override
    {
        if (!stm)
            return E_POINTER;
        // A stream may return fewer bytes than asked for, so the read is repeated until n bytes
        // are there, the stream fails or it gives nothing more. The reader sees a short count as
        // the end of the data.
        auto read = [&](unsigned char* buf, std::size_t n) -> std::size_t {
            std::size_t got = 0;
            while (got < n) {
                ULONG k = 0;
                HRESULT hr = stm->Read(buf + got, static_cast<ULONG>(n - got), &k);
                if (FAILED(hr) || k == 0)
                    break;
                got += k;
            }
            return got;
        };
        // Read into a local first: a block that is cut short or of a bad version leaves the
        // present properties and the dirty flag as they were.
        ControlData d;
        switch (ReadControlData(read, &d)) {
        case ControlDataError::None: break;
        case ControlDataError::BadVersion: return E_INVALIDARG;
        default: return STG_E_READFAULT; // the block ends early
        }
        // Loading does not touch running boards; configPath is read only when the library is
        // started.
        data_ = std::move(d);
        dirty_ = false;
        return S_OK;
    }
    HRESULT Save(IStream* stm, BOOL clearDirty) override
    {
        if (!stm)
            return E_POINTER;
        std::vector<unsigned char> bytes;
        if (SerializeControlData(data_, &bytes) != ControlDataError::None)
            return E_INVALIDARG;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ULONG k = 0;
            // A write that succeeds but takes no bytes is treated as a full medium, since
            // repeating it could loop for ever.
            if (FAILED(stm->Write(bytes.data() + done, static_cast<ULONG>(bytes.size() - done), &k)) || k == 0)
                return STG_E_MEDIUMFULL;
            done += k;
        }
        // A caller that saves a copy passes false, and the control stays dirty with respect to its
        // own storage.
        if (clearDirty)
            dirty_ = false;
        return S_OK;
    }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override
    {
        if (!size)
            return E_POINTER;
        size->QuadPart = 18 + data_.stockSigPath.size() + data_.configPath.size();
        return S_OK;
    }
    HRESULT InitNew() override
    {
        data_ = ControlData{};
        dirty_ = false;
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (riid != norvak::DIID__DnorvakEvents)
            return CONNECT_E_NOCONNECTION;
        *pp = &point_;
        // The point is a member of the control, so this reference is one on the control itself.
        point_.AddRef();
        return S_OK;
    }

    EventHub& Hub() { return *hub_; }
    std::shared_ptr<Board> CurrentBoard() { return board_ ? board_->TheBoard() : nullptr; }

private:
    // The control's single source of events. It has no life or count of its own: holding a
    // reference to it keeps the whole control alive, and connections are stored in the hub.
    class Point final : public IConnectionPoint {
    public:
        explicit Point(NorvakControl* owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override
        {
            return QueryOneInterface<IConnectionPoint>(this, IID_IConnectionPoint, riid, ppv);
        }
        ULONG AddRef() override { return owner_->AddRef(); }
        ULONG Release() override { return owner_->Release(); }
        HRESULT GetConnectionInterface(IID* iid) override
        {
            if (!iid)
                return E_POINTER;
            *iid = norvak::DIID__DnorvakEvents;
            return S_OK;
        }
        HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override
        {
            if (!pp)
                return E_POINTER;
            *pp = owner_;
            owner_->AddRef();
            return S_OK;
        }
        HRESULT Advise(IUnknown* sink, DWORD* cookie) override
        {
            if (!sink || !cookie)
                return E_POINTER;
            *cookie = 0;
            // The sink has to answer to the event interface's own IID; one that offers only plain
            // IDispatch is refused. The pointer obtained is then used as an IDispatch, which is
            // what a dispinterface is.
            ComPtr<IDispatch> d;
            if (FAILED(sink->QueryInterface(norvak::DIID__DnorvakEvents, reinterpret_cast<void**>(d.GetAddressOf()))) ||
                !d)
                return CONNECT_E_CANNOTCONNECT;
            *cookie = owner_->hub_->Advise(d.Get());
            return S_OK;
        }
        HRESULT Unadvise(DWORD cookie) override
        {
            return owner_->hub_->Unadvise(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
        }
        HRESULT EnumConnections(IEnumConnections** pp) override;

    private:
        // Not counted: the point is part of its owner, and a counted pointer would keep the
        // control from ever being released.
        NorvakControl* owner_;
    };

    // Operations (results in *out as the table's type).
    HRESULT Call(const norvak::OperationInfo& op, DISPPARAMS* dp, VARIANT* result, UINT* argErr);
    int StartLibrary();
    int ShutdownLibrary();

    std::shared_ptr<EventHub> hub_;
    Point point_;
    ComPtr<IOleClientSite> site_;
    ControlData data_;
    // Set when a stored property is put; cleared by Load, InitNew and a Save that asks for it.
    bool dirty_ = false;
    std::unique_ptr<BoardRun> board_; // while the library runs
};

// ------------------------------------------------------------ enumerators --

namespace {

// One enumerator for both connection points and connections. It works on a list fixed when it was
// made, so later Advise and Unadvise calls do not show in it, and it holds a reference to each
// item until it is destroyed.
template <class Iface, class Item, const IID& Iid>
class Enumerator final : public ComRefCounted<Iface> {
public:
    explicit Enumerator(std::vector<Item> items) : items_(std::move(items))
    {
        for (auto& i : items_)
            AddRefItem(i);
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryOneInterface<Iface>(this, Iid, riid, ppv); }
    HRESULT Next(ULONG n, Item* out, ULONG* fetched) override
    {
        if (!out)
            return E_POINTER;
        ULONG k = 0;
        for (; k < n && pos_ < items_.size(); ++k, ++pos_) {
            // Each item handed out carries a reference of its own, which the caller has to
            // release. With three items and pos_ at 2, Next(5) gives one item, sets *fetched to 1
            // and returns S_FALSE.
            out[k] = items_[pos_];
            AddRefItem(out[k]);
        }
        if (fetched)
            *fetched = k;
        return k == n ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG n) override
    {
        pos_ = std::min(items_.size(), pos_ + n);
        return pos_ < items_.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(Iface** pp) override
    {
        if (!pp)
            return E_POINTER;
        // The copy starts at the same position and takes its own references. The reference it is
        // created with passes to the caller.
        auto* e = new Enumerator(items_);
        e->pos_ = pos_;
        *pp = e;
        return S_OK;
    }

private:
    static void AddRefItem(CONNECTDATA& c) { c.pUnk->AddRef(); }
    static void AddRefItem(IConnectionPoint*& c) { c->AddRef(); }
    static void ReleaseItem(CONNECTDATA& c) { c.pUnk->Release(); }
    static void ReleaseItem(IConnectionPoint*& c) { c->Release(); }
    // Private, so that an enumerator cannot be placed on the stack or deleted directly; it ends
    // through Release.
    ~Enumerator()
    {
        for (auto& i : items_)
            ReleaseItem(i);
    }
    std::vector<Item> items_;
    std::size_t pos_ = 0;
};

// Named constants with static storage, because Enumerator takes its IID as a reference template
// argument.
constexpr IID IID_IEnumConnections{0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IEnumConnectionPoints{0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

} // namespace

HRESULT NorvakControl::EnumConnectionPoints(IEnumConnectionPoints** pp)
{
    if (!pp)
        return E_POINTER;
    *pp = new Enumerator<IEnumConnectionPoints, IConnectionPoint*, IID_IEnumConnectionPoints>({&point_});
    return S_OK;
}

HRESULT NorvakControl::Point::EnumConnections(IEnumConnections** pp)
{
    if (!pp)
        return E_POINTER;
    std::vector<CONNECTDATA> items;
    for (auto& [cookie, sink] : owner_->hub_->Sinks())
        items.push_back({sink.Get(), cookie});
    *pp = new Enumerator<IEnumConnections, CONNECTDATA, IID_IEnumConnections>(std::move(items));
    return S_OK;
}

// --------------------------------------------------------------- invoke ----

HRESULT NorvakControl::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result,
                              EXCEPINFO* ei, UINT* argErr)
{
    if (riid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    // A missing DISPPARAMS counts as a call without arguments.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!dp)
        dp = &none;
    if (dp->cArgs && !dp->rgvarg)
        return E_INVALIDARG;

    // Properties.
    for (const auto& pr : norvak::kProperties) {
        if (pr.dispid != id)
            continue;
        const bool isDriver = pr.dispid == norvak::Info(norvak::Prop::DriverEnabled).dispid;
        const bool isStock = pr.dispid == norvak::Info(norvak::Prop::StockSigPath).dispid;
        // Reading is tested first, so a call flagged both as method and as property get, as some
        // script hosts send it, is answered as a get.
        if (flags & DISPATCH_PROPERTYGET) {
            if (dp->cArgs != 0)
                return DISP_E_BADPARAMCOUNT;
            if (!result)
                return S_OK;
            VariantInit(result);
            if (isDriver) {
                result->vt = VT_BOOL;
                // DriverEnabled is not stored: it tells whether boards are running at this moment.
                result->boolVal = board_ ? VARIANT_TRUE : VARIANT_FALSE;
            } else {
                const std::string& s = isStock ? data_.stockSigPath : data_.configPath;
                std::u16string w = Latin1ToUtf16(s);
                result->vt = VT_BSTR;
                result->bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
            }
            return S_OK;
        }
        if (flags & DISPATCH_PROPERTYPUT) {
            if (dp->cArgs != 1)
                return DISP_E_BADPARAMCOUNT;
            // A put may come with no named argument or with the single one DISPID_PROPERTYPUT, the
            // usual form; anything else is refused.
            if (dp->cNamedArgs > 1 ||
                (dp->cNamedArgs == 1 && (!dp->rgdispidNamedArgs || dp->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)))
                return DISP_E_NONAMEDARGS;
            const VARIANT& v = dp->rgvarg[0];
            if (isDriver) {
                VARIANT_BOOL b;
                if (v.vt == VT_BOOL)
                    b = v.boolVal;
                else if (v.vt == (VT_BOOL | VT_BYREF) && v.pboolVal)
                    b = *v.pboolVal;
                else {
                    if (argErr)
                        *argErr = 0;
                    return DISP_E_TYPEMISMATCH;
                }
                // Putting the value that already holds does nothing and succeeds, unlike calling
                // StartLibrary twice, which gives kAlreadyStarted.
                int s = kOk;
                if (b && !board_)
                    s = StartLibrary();
                else if (!b && board_)
                    s = ShutdownLibrary();
                // A property put has no return value to carry a status, so a failure is raised as
                // an exception with the status's message as its description.
                if (s != kOk) {
                    if (ei) {
                        *ei = EXCEPINFO{};
                        ei->scode = E_FAIL;
                        ei->bstrSource = SysAllocStringUtf8("norvak");
                        ei->bstrDescription = SysAllocStringUtf8(ErrorMessageUtf8(s));
                    }
                    return DISP_E_EXCEPTION;
                }
                return S_OK;
            }
            BSTR b;
            if (!ArgBstr(v, &b)) {
                if (argErr)
                    *argErr = 0;
                return DISP_E_TYPEMISMATCH;
            }
            // The limit is in UTF-16 units: 255 pass, 256 are refused and the old value stays.
            if (SysStringLen(b) > 255)
                return DISP_E_OVERFLOW;
            (isStock ? data_.stockSigPath : data_.configPath) = Utf16ToLatin1(BstrView(b));
            // A new ConfigPath takes effect at the next start; running boards keep what they were
            // started with.
            dirty_ = true;
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    // Operations.
    for (const auto& op : norvak::kOperations) {
        if (op.dispid != id)
            continue;
        if (!(flags & DISPATCH_METHOD))
            return DISP_E_MEMBERNOTFOUND;
        if (dp->cNamedArgs != 0)
            return DISP_E_NONAMEDARGS;
        // There are no optional arguments: the count has to be exactly the table's.
        if (dp->cArgs != op.argc)
            return DISP_E_BADPARAMCOUNT;
        return Call(op, dp, result, argErr);
    }
    return DISP_E_MEMBERNOTFOUND;
}

// Runs one operation in four steps: unpack the arguments, check library and port, forward to the
// board, store the result. The HRESULT speaks only of the form of the call; a failed operation
// still returns S_OK and has its status in *result.
HRESULT NorvakControl::Call(const norvak::OperationInfo& op, DISPPARAMS* dp, VARIANT* result, UINT* argErr)
{
    using norvak::Arg;
    // Arguments in the table's order; argument i stands at rgvarg[n-1-i].
    SHORT i2[4] = {};
    // Slot i belongs to argument i, and only the array of its type is filled; the others keep 0 or
    // null there. The table may therefore give an operation at most four arguments.
    LONG i4[4] = {};
    BSTR bs[4] = {};
    const UINT n = op.argc;
    for (UINT i = 0; i < n; ++i) {
        // For PlayFile, with four arguments, the port is at rgvarg[3], the path at [2], the second
        // path at [1] and the start time at [0]. A wrong type for the path thus reports *argErr =
        // 2.
        const VARIANT& v = dp->rgvarg[n - 1 - i];
        bool ok = false;
        switch (op.args[i]) {
        case Arg::I2: ok = ArgI2(v, &i2[i]); break;
        case Arg::I4: ok = ArgI4(v, &i4[i]); break;
        case Arg::Bstr: ok = ArgBstr(v, &bs[i]); break;
        case Arg::Variant:
            // The buffer handle: a VT_I4, by value or by reference.
            ok = ArgI4(v, &i4[i]);
            break;
        }
        if (!ok) {
            if (argErr)
                *argErr = n - 1 - i;
            return DISP_E_TYPEMISMATCH;
        }
    }

    using norvak::Op;
    // The operation is known by its place in the table, so op has to be a reference to the table's
    // own element, not a copy, and the table has to keep the order of the Op enumeration.
    const Op which = static_cast<Op>(&op - norvak::kOperations.data());
    const std::int64_t began = hub_->Recording() ? NowNs() : 0;
    int status = kOk;
    bool flag = false;
    // Meaningful only when the first argument is a port. For GetErrorMessage it holds the status
    // asked about, and for GetVersion it stays 0.
    const int port = i2[0];
    BoardRun* e = board_.get();
    // Has to come before each use of e that takes a port, and sets the status itself when it
    // refuses. With 8 ports, 1 to 8 pass, while 0 and 9 give kPortOutOfRange; without boards the
    // answer is kDriverDisabled.
    auto needPort = [&]() -> bool {
        if (!e) {
            status = kDriverDisabled;
            return false;
        }
        if (port < 1 || port > e->PortCount()) {
            status = kPortOutOfRange;
            return false;
        }
        return true;
    };

    switch (which) {
    case Op::StartLibrary: status = StartLibrary(); break;
    case Op::ShutdownLibrary: status = ShutdownLibrary(); break;
    case Op::Pickup: if (needPort()) status = e->Pickup(port, i4[1]); break;
    case Op::Hangup: if (needPort()) status = e->Hangup(port); break;
    case Op::EnableCallProgress: if (needPort()) status = e->EnableCallProgress(port, i2[1]); break;
    case Op::Operation24: if (needPort()) status = e->Operation24(port, i2[1]); break;
    case Op::PlayFile:
        if (needPort())
            status = e->PlayFile(port, PathArg(bs[1]), PathArg(bs[2]), i4[3]);
        break;
    case Op::StopPlayFile: if (needPort()) status = e->StopPlayFile(port); break;
    case Op::RecordFile: if (needPort()) status = e->RecordFile(port, PathArg(bs[1]), PathArg(bs[2])); break;
    case Op::StopRecordFile: if (needPort()) status = e->StopRecordFile(port); break;
    // The board's status is dropped here. With a stopped library or a bad port the flag stays
    // false, the same answer as for an idle port.
    case Op::IsPlaying: if (needPort()) e->IsPlaying(port, &flag); break;
    case Op::IsRecording: if (needPort()) e->IsRecording(port, &flag); break;
    case Op::SetSilenceThreshold: if (needPort()) status = e->SetSilenceThreshold(port, i2[1]); break;
    // Without boards the count is 0, not an error status.
    case Op::GetPortsCount: status = e ? e->PortCount() : 0; break;
    case Op::GetCardsCount: status = e ? e->CardCount() : 0; break;
    case Op::CreateCallProgress: if (needPort()) status = e->CreateCallProgress(port, PathArg(bs[1])); break;
    case Op::DestroyCallProgress: if (needPort()) status = e->DestroyCallProgress(port); break;
    case Op::EnableInputBuffer: if (needPort()) status = e->EnableInputBuffer(port, i2[1]); break;
    case Op::DisableInputBuffer: if (needPort()) status = e->DisableInputBuffer(port); break;
    case Op::EnableSilenceDetection:
        if (needPort())
            status = e->EnableSilenceDetection(port, i4[1], i2[2]);
        break;
    case Op::DisableSilenceDetection: if (needPort()) status = e->DisableSilenceDetection(port); break;
    // Needs no running library, so that the reason for a failed start can be asked for. The text
    // goes to the buffer whose handle is the second argument.
    case Op::GetErrorMessage: CoWriteTextBuffer(i4[1], ErrorMessageLatin1(i2[0])); break;
    case Op::GetVersion: {
        const SHORT kind = i2[1];
        // An unknown kind is refused before anything is written to the buffer.
        if (kind != 0 && kind != 1)
            status = kInvalidKind;
        else if (FAILED(CoWriteTextBuffer(i4[0], kind == 0 ? kLibraryVersion : kControlVersion)))
            status = kInvalidBuffer;
        break;
    }
    }

    // The caller may pass no result; the operation has been carried out all the same.
    if (result) {
        VariantInit(result);
        switch (op.result) {
        case norvak::Result::Status:
        case norvak::Result::Count:
            result->vt = VT_I2;
            result->iVal = static_cast<SHORT>(status);
            break;
        case norvak::Result::Flag:
            result->vt = VT_BOOL;
            result->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case norvak::Result::None: break;
        }
    }
    // began is 0 when recording was off at the start of the call, and then nothing is noted, even
    // if it has been switched on since.
    if (began)
        hub_->NoteOperation(which, port, NowNs() - began);
    return S_OK;
}

// Finds the board entry, starts the boards and keeps the run. board_ is set only on success, so
// after a failure the control is still stopped and the start can be tried again.
int NorvakControl::StartLibrary()
{
    if (board_)
        return kAlreadyStarted;
    // The boards and their libraries load with the first start (boardentry.h).
    std::string why;
    const BoardEntry* entry = FindBoardEntry(&why);
    if (!entry)
        return ReportStatus(kStartFailed, why);
    // Set beforehand, so that a start that returns nothing and leaves the status alone still
    // counts as failed.
    int status = kStartFailed;
    auto run = entry->start(Latin1ToUtf8(data_.configPath), hub_, &status);
    // kOk together with no run would tell the caller that boards are running, so it is replaced by
    // kStartFailed.
    if (!run)
        return status == kOk ? kStartFailed : status;
    board_ = std::move(run);
    return kOk;
}

int NorvakControl::ShutdownLibrary()
{
    if (!board_)
        return kDriverDisabled;
    // board_ is emptied before the boards are stopped. A call that comes in during Shutdown then
    // finds the library stopped and gets kDriverDisabled instead of reaching boards that are
    // ending.
    auto e = std::move(board_);
    e->Shutdown();
    return kOk;
}

// -------------------------------------------------------------- factory ----

namespace {

// A single static object whose count never deletes it. The count only decides whether the factory
// adds to gLive: the first reference adds one, the release of the last takes it away.
class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOneInterface<IClassFactory>(this, IID_IClassFactory, riid, ppv);
    }
    ULONG AddRef() override
    {
        if (refs_++ == 0)
            ++gLive;
        return refs_;
    }
    ULONG Release() override
    {
        ULONG r = --refs_;
        if (r == 0)
            --gLive;
        return r;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Aggregation is refused, since the control has no separate inner IUnknown to give to an
        // outer object.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return CreateNorvakControl(riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override
    {
        if (lock)
            ++gLive;
        else
            --gLive;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{0};
};

Factory gFactory; // static: lives as long as the module

// Gets from any interface of a control to the object behind it by asking for the private IID. Null
// for a null pointer or an object that does not know that IID.
NorvakControl* Self(IUnknown* unk)
{
    if (!unk)
        return nullptr;
    void* p = nullptr;
    if (FAILED(unk->QueryInterface(IID_NorvakSelf, &p)) || !p)
        return nullptr;
    auto* c = static_cast<NorvakControl*>(p);
    c->Release(); // the caller holds its own reference
    return c;
}

} // namespace

HRESULT CreateNorvakControl(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    auto* c = new (std::nothrow) NorvakControl;
    if (!c)
        return E_OUTOFMEMORY;
    HRESULT hr = c->QueryInterface(riid, ppv);
    // Gives up the reference the object was created with. If the query succeeded the caller's
    // reference remains; if it failed this was the last one and the control is destroyed.
    c->Release();
    return hr;
}

HRESULT GetNorvakClassFactory(REFIID riid, void** ppv) { return gFactory.QueryInterface(riid, ppv); }

long LiveNorvakObjects() { return gLive.load(); }

// Null both for an object that is not this control and for a control whose library is not running.
std::shared_ptr<Board> ControlBoard(IUnknown* control)
{
    auto* c = Self(control);
    return c ? c->CurrentBoard() : nullptr;
}

void RecordEventLatencies(IUnknown* control, bool on)
{
    if (auto* c = Self(control))
        c->Hub().RecordLatencies(on);
}

// Returns and clears the waiting times in nanoseconds, one per event. An empty list can also mean
// that the object is not this control.
std::vector<std::int64_t> TakeEventLatencies(IUnknown* control)
{
    auto* c = Self(control);
    return c ? c->Hub().TakeLatencies() : std::vector<std::int64_t>{};
}

std::vector<DeliveryTiming> TakeDeliveryTimings(IUnknown* control)
{
    auto* c = Self(control);
    return c ? c->Hub().TakeTimings() : std::vector<DeliveryTiming>{};
}

} // namespace norvakctl

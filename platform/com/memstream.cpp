// SHCreateMemStream: an IStream over a growable byte vector.  Clones share
// the bytes and keep seek positions of their own; one mutex per byte store
// guards bytes and positions.  Reference counts are atomic.
#include "persist.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Memory streams are sized by UINT, as their creation function is.
constexpr ULONGLONG kMaxStreamBytes = std::numeric_limits<UINT>::max();
// Chunk size of CopyTo.
constexpr ULONG kCopyChunk = 64 * 1024;

// Held through shared_ptr by a stream and its clones, so the bytes outlive the stream that first
// made them and go with the last one released.
struct Store {
    std::mutex mutex;
    std::vector<BYTE> bytes;
};

class MemStream final : public IStream {
public:
    MemStream(std::shared_ptr<Store> store, ULONGLONG pos) : store_(std::move(store)), pos_(pos) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // The three interfaces form one inheritance chain, so a single pointer answers for all of
        // them and a query for IUnknown gives the same address each time.
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // Relaxed order is enough here: whoever calls already holds a reference, so the count cannot
    // reach zero meanwhile.
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        // Acquire-release makes the other threads' last uses of the object visible to the thread
        // that deletes it. The count is kept in a local because refs_ is gone after the delete.
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pcbRead)
            *pcbRead = 0;
        if (!pv)
            return STG_E_INVALIDPOINTER;
        std::lock_guard lock(store_->mutex);
        ULONGLONG size = store_->bytes.size();
        // This test also keeps size - pos_ below from wrapping, since Seek, or SetSize through a
        // clone, can leave pos_ beyond the end.
        if (pos_ >= size)
            return S_OK; // at (or past) the end: nothing read, no error
        // With 10 bytes stored, pos_ at 7 and cb 8, n is 3: the call moves pos_ to 10 and answers
        // S_FALSE, and the next read gives S_OK with 0 bytes.
        ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(cb, size - pos_));
        std::memcpy(pv, store_->bytes.data() + pos_, n);
        pos_ += n;
        if (pcbRead)
            *pcbRead = n;
        return n < cb ? S_FALSE : S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv)
            return STG_E_INVALIDPOINTER;
        if (cb == 0)
            return S_OK;
        std::lock_guard lock(store_->mutex);
        // pos_ is tested first so that the subtraction cannot wrap. At 5 bytes below the limit, a
        // write of 5 passes and one of 6 is refused whole.
        if (pos_ > kMaxStreamBytes || cb > kMaxStreamBytes - pos_)
            return STG_E_MEDIUMFULL;
        ULONGLONG end = pos_ + cb;
        // Growth comes before the copy and before pos_ moves, so a failed write changes nothing.
        // If pos_ lay past the old end, the gap is filled with zeros.
        if (end > store_->bytes.size() && !Resize(end))
            return STG_E_MEDIUMFULL;
        std::memcpy(store_->bytes.data() + pos_, pv, cb);
        pos_ = end;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override
    {
        if (plibNewPosition)
            plibNewPosition->QuadPart = 0;
        std::lock_guard lock(store_->mutex);
        LONGLONG base = 0;
        switch (dwOrigin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(pos_); break;
        case STREAM_SEEK_END: base = static_cast<LONGLONG>(store_->bytes.size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        // The move is signed for every origin. With 100 bytes, STREAM_SEEK_END and -30 give 70,
        // while -101 fails and leaves pos_ where it was. Landing past the end is allowed and does
        // not grow the store.
        LONGLONG move = dlibMove.QuadPart;
        // Positions stay within 0..LONGLONG max; before 0 is an error.
        if ((move < 0 && base + move < 0) || (move > 0 && base > std::numeric_limits<LONGLONG>::max() - move))
            return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<ULONGLONG>(base + move);
        if (plibNewPosition)
            plibNewPosition->QuadPart = pos_;
        return S_OK;
    }

    // Changes the size for all clones and moves no position; growth adds zero bytes.
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override
    {
        if (libNewSize.QuadPart > kMaxStreamBytes)
            return STG_E_MEDIUMFULL;
        std::lock_guard lock(store_->mutex);
        return Resize(libNewSize.QuadPart) ? S_OK : STG_E_MEDIUMFULL;
    }

    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override
    {
        if (pcbRead)
            pcbRead->QuadPart = 0;
        if (pcbWritten)
            pcbWritten->QuadPart = 0;
        if (!pstm)
            return STG_E_INVALIDPOINTER;
        ULONGLONG left = cb.QuadPart;
        std::vector<BYTE> chunk;
        while (left > 0) {
            // The chunk is taken under the lock and written without it, so
            // that copying into a clone of this stream does not deadlock.
            {
                // The lock is taken anew for each chunk, so size and position are read again every
                // round and other threads may get in between.
                std::lock_guard lock(store_->mutex);
                ULONGLONG size = store_->bytes.size();
                ULONGLONG avail = pos_ < size ? size - pos_ : 0;
                // Copying 200000 bytes when 150000 remain takes chunks of 65536, 65536 and 18928;
                // then n is 0 and the loop ends with S_OK, the short count showing only in the
                // totals.
                ULONG n = static_cast<ULONG>(std::min<ULONGLONG>({left, avail, kCopyChunk}));
                if (n == 0)
                    break;
                chunk.assign(store_->bytes.begin() + static_cast<std::ptrdiff_t>(pos_),
                             store_->bytes.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
                // The source position moves before the target is written, so it stays advanced,
                // and the chunk counts as read, even if that write fails.
                pos_ += n;
            }
            if (pcbRead)
                pcbRead->QuadPart += chunk.size();
            left -= chunk.size();
            ULONG written = 0;
            HRESULT hr = pstm->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
            if (pcbWritten)
                pcbWritten->QuadPart += written;
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    // Writes go straight into the shared bytes, so there is nothing to commit, and Revert undoes
    // nothing.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* pstatstg, DWORD) override
    {
        if (!pstatstg)
            return STG_E_INVALIDPOINTER;
        *pstatstg = STATSTG{};
        std::lock_guard lock(store_->mutex);
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = store_->bytes.size();
        return S_OK;
    }

    HRESULT Clone(IStream** ppstm) override
    {
        if (!ppstm)
            return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        ULONGLONG pos;
        {
            std::lock_guard lock(store_->mutex);
            pos = pos_;
        }
        // Shares the store rather than copying it. The new stream starts with one reference, which
        // passes to the caller without an AddRef.
        auto* clone = new (std::nothrow) MemStream(store_, pos);
        if (!clone)
            return E_OUTOFMEMORY;
        *ppstm = clone;
        return S_OK;
    }

private:
    // Private, so that a stream can end only through Release.
    ~MemStream() = default;

    // Caller holds the store's lock.
    bool Resize(ULONGLONG size)
    {
        // Turns allocation failures into a result the callers map to STG_E_MEDIUMFULL, so no
        // exception leaves the interface methods; the old bytes stay intact.
        try {
            store_->bytes.resize(static_cast<std::size_t>(size));
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    }

    std::atomic<ULONG> refs_{1};
    std::shared_ptr<Store> store_;
    ULONGLONG pos_; // guarded by store_->mutex
};

} // namespace

IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit)
{
    try {
        auto store = std::make_shared<Store>();
        // A null pInit gives an empty stream even when cbInit is not zero.
        if (pInit && cbInit)
            store->bytes.assign(pInit, pInit + cbInit);
        return new MemStream(std::move(store), 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

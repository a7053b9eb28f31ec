// Table of registered 256-byte text buffers behind 32-bit handles.  Handles
// count up from 1 and are never issued twice; the table lock is held while a
// buffer is written, so a revoke waits for a write in progress.
#include "textbuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<LONG, char*> buffers;
    LONG next = 1;
};

// Never destroyed: handles may be revoked from static destructors.
Table& TheTable()
{
    static Table* table = new Table;
    return *table;
}

} // namespace

LONG CoRegisterTextBuffer(char (&buffer)[TEXTBUFFER_BYTES])
{
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    if (t.next == std::numeric_limits<LONG>::max())
        return 0; // handles exhausted: 0 stands for no buffer
    LONG h = t.next++;
    t.buffers.emplace(h, buffer);
    return h;
}

void CoRevokeTextBuffer(LONG handle)
{
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    t.buffers.erase(handle);
}

HRESULT CoWriteTextBuffer(LONG handle, std::string_view text)
{
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto it = t.buffers.find(handle);
    if (handle == 0 || it == t.buffers.end())
        return E_HANDLE;
    std::size_t n = std::min(text.size(), TEXTBUFFER_BYTES);
    std::memcpy(it->second, text.data(), n);
    if (n < TEXTBUFFER_BYTES)
        it->second[n] = '\0';
    return S_OK;
}

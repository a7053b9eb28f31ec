// 32-bit handles for caller-owned text buffers of 256 bytes.
//
// The telephony control's interface hands it the address of a 256-byte text
// buffer as a 32-bit integer, and our addresses are 64-bit.  The caller
// registers its buffer and sends the handle in place of the address; the
// control writes through CoWriteTextBuffer, which never writes more than
// the buffer's 256 bytes and writes nothing for a handle that stands for no
// buffer (0, revoked, or never issued).  Handles are never reused.
#pragma once

#include "comtypes.h"

#include <string_view>

constexpr std::size_t TEXTBUFFER_BYTES = 256;

// The buffer must stay valid until the handle is revoked.
LONG CoRegisterTextBuffer(char (&buffer)[TEXTBUFFER_BYTES]);
void CoRevokeTextBuffer(LONG handle);
// Copies min(text.size(), 256) bytes, then a zero byte when fewer than 256
// were copied.  S_OK, or E_HANDLE (nothing written).  Thread-safe.
HRESULT CoWriteTextBuffer(LONG handle, std::string_view text);

// Registers a buffer for its own lifetime.
class TextBufferHandle {
public:
    explicit TextBufferHandle(char (&buffer)[TEXTBUFFER_BYTES]) : handle_(CoRegisterTextBuffer(buffer)) {}
    ~TextBufferHandle() { CoRevokeTextBuffer(handle_); }
    TextBufferHandle(const TextBufferHandle&) = delete;
    TextBufferHandle& operator=(const TextBufferHandle&) = delete;
    LONG Get() const { return handle_; }

private:
    LONG handle_;
};

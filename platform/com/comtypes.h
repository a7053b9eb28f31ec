// Basic COM types and result codes.
//
// The subset of the Component Object Model that this project builds on,
// written for Linux with the names, shapes and values that COM documents, so
// that code on top of it reads as ordinary COM code.  Characters are UTF-16
// (OLECHAR is char16_t); integer types have their Windows widths.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using LPVOID = void*;
using HWND = void*;  // opaque handle of a native window (the hosting widget)

#ifndef TRUE
// The macros are skipped when an earlier header has already defined TRUE, which avoids a
// redefinition.
#define TRUE 1
#define FALSE 0
#endif

// True is -1, all sixteen bits set, so a bitwise NOT turns it into VARIANT_FALSE. It does not
// equal TRUE, which is 1, so a BOOL must be converted rather than assigned.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Just the 64-bit member is declared; code that expects the LowPart and HighPart halves has to
// shift and mask QuadPart.
union LARGE_INTEGER {
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    ULONGLONG QuadPart;
};

// Holds edges, not a size: the width is right - left and the height is bottom - top.
struct RECT {
    LONG left, top, right, bottom;
};
using LPCRECT = const RECT*;

// Tests the sign bit alone, so S_FALSE (1) counts as success; compare with S_OK where the two
// answers differ in meaning.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Severity goes to bit 31, the facility to bit 16 and up, the code to the low 16 bits: (1, 4,
// 0x200) gives 0x80040200, CONNECT_E_NOCONNECTION. Nothing is masked, so a code above 0xFFFF would
// spill into the facility.
constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code)
{
    // The shifts are done unsigned because the severity bit lands on the sign bit of an HRESULT.
    return static_cast<HRESULT>((static_cast<ULONG>(sev) << 31) | (static_cast<ULONG>(fac) << 16) |
                                static_cast<ULONG>(code));
}
constexpr unsigned HRESULT_CODE(HRESULT hr) { return static_cast<ULONG>(hr) & 0xFFFFu; }
// The unsigned cast keeps the shift from copying the sign downwards, and the mask drops the top
// three bits, severity included: 0x8007000E gives 7.
constexpr unsigned HRESULT_FACILITY(HRESULT hr) { return (static_cast<ULONG>(hr) >> 16) & 0x1FFFu; }
// Keeps the bit pattern of a literal too large for a signed 32-bit integer: 0x80004001 becomes
// -2147467263, which FAILED recognises.
constexpr HRESULT HR(ULONG v) { return static_cast<HRESULT>(v); }

// Result codes used in this project (values as COM defines them).
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HR(0x80004001);
constexpr HRESULT E_NOINTERFACE = HR(0x80004002);
constexpr HRESULT E_POINTER = HR(0x80004003);
constexpr HRESULT E_ABORT = HR(0x80004004);
constexpr HRESULT E_FAIL = HR(0x80004005);
constexpr HRESULT E_UNEXPECTED = HR(0x8000FFFF);
// Facility 7 wraps a Win32 error number in the low word, here 5.
constexpr HRESULT E_ACCESSDENIED = HR(0x80070005);
constexpr HRESULT E_HANDLE = HR(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = HR(0x8007000E);
constexpr HRESULT E_INVALIDARG = HR(0x80070057);

constexpr HRESULT RPC_E_CHANGED_MODE = HR(0x80010106);
constexpr HRESULT RPC_E_DISCONNECTED = HR(0x80010108);
constexpr HRESULT RPC_E_WRONG_THREAD = HR(0x8001010E);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HR(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = HR(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = HR(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = HR(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = HR(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = HR(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = HR(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = HR(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = HR(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = HR(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = HR(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = HR(0x8002000F);

constexpr HRESULT STG_E_INVALIDFUNCTION = HR(0x80030001);
constexpr HRESULT STG_E_INVALIDPOINTER = HR(0x80030009);
constexpr HRESULT STG_E_READFAULT = HR(0x8003001E);
constexpr HRESULT STG_E_MEDIUMFULL = HR(0x80030070);

constexpr HRESULT OLE_E_NOTRUNNING = HR(0x80040005);
constexpr HRESULT OLE_E_NOT_INPLACEACTIVE = HR(0x80040010);
constexpr HRESULT OLEOBJ_E_NOVERBS = HR(0x80040180);
constexpr HRESULT OLEOBJ_E_INVALIDVERB = HR(0x80040181);
constexpr HRESULT CLASS_E_NOAGGREGATION = HR(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HR(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = HR(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = HR(0x80040151);
constexpr HRESULT REGDB_E_CLASSNOTREG = HR(0x80040154);
constexpr HRESULT CONNECT_E_NOCONNECTION = HR(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = HR(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = HR(0x80040202);
// Equal to CONNECT_E_ADVISELIMIT, so the two cannot both be cases of one switch; the call that
// returned the value tells which is meant.
constexpr HRESULT SELFREG_E_CLASS = HR(0x80040201);
constexpr HRESULT CO_E_NOTINITIALIZED = HR(0x800401F0);
constexpr HRESULT CO_E_DLLNOTFOUND = HR(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = HR(0x800401F9);
constexpr HRESULT CO_E_OBJNOTREG = HR(0x800401FB);

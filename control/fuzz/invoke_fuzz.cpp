// Fuzzes the control's IDispatch::Invoke with arguments built from the
// input: a sequence of calls, each with its DISPID (one of the operations
// table, a property, or any), flags, interface id, argument count, named
// arguments and VARIANTs of any type (by value, by reference, null
// references, BSTRs of any UTF-16), against a control whose library the
// input may start (one board of two ports, in a temporary data directory).
// Files that calls name are confined to that directory.
//
// Beyond "no crash" it checks every answer against the tables of
// norvakInterface.h: the HRESULT that the argument count, the named
// arguments and the types call for, the index of the first mismatching
// argument, the type of the result, statuses that are documented, counts
// that match the configuration, text buffers written within their 256
// bytes and ended by a zero, and arguments that the control leaves as they
// were.  No control object outlives the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/dsp/callprogress.h"
#include "control/status.h"
#include "platform/com/com.h"
#include "telephony/norvakInterface.h"
#include "tests/fuzz/fuzz_check.h"

namespace fs = std::filesystem;
using norvak::Arg;

namespace {

constexpr int kBoards = 1;
constexpr int kPortsPerBoard = 2;
constexpr std::size_t kMaxCallsPerInput = 16;
constexpr UINT kMaxArgs = 6;

std::string gDir;      // the temporary directory
std::string gDataDir;  // NORVAK_HOME
std::string gFiles;    // where the calls' files are

// The input, read from the front; zeros once it is used up.
class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool Empty() const { return at_ >= n_; }
  std::uint8_t U8() { return at_ < n_ ? d_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::uint32_t U32() { return U16() | static_cast<std::uint32_t>(U16()) << 16; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// A file name the calls may use: fixtures, missing files, or any UTF-16
// name inside gFiles ('/' replaced, so that it stays there).
std::u16string FileName(Bytes& in) {
  static const char* const kFixed[] = {"greeting.wav", "notaudio.txt", "missing.wav", "message.wav",
                                       "cp_default.cfg", "broken.cfg", "subdir", "subdir/x.wav"};
  std::string base = gFiles + "/";
  std::uint8_t pick = in.U8();
  std::u16string name;
  for (char c : base) name.push_back(static_cast<unsigned char>(c));
  if (pick < 200) {
    for (const char* p = kFixed[pick % 8]; *p; ++p) name.push_back(static_cast<unsigned char>(*p));
    return name;
  }
  if (pick < 210) return std::u16string();  // empty
  std::size_t len = in.U8() % 24;
  for (std::size_t i = 0; i < len; ++i) {
    char16_t c = in.U16();
    name.push_back(c == u'/' || c == 0 ? u'_' : c);
  }
  return name;
}

// Storage behind one argument, and what it held before the call.
struct ArgSlot {
  VARIANT v{};
  SHORT i2 = 0;
  LONG i4 = 0;
  BSTR bstr = nullptr;
  VARIANT_BOOL b = 0;
  VARIANT inner{};
  std::u16string text;
  VARIANT before{};
  SHORT i2Before = 0;
  LONG i4Before = 0;
};

struct Buffers {
  static constexpr std::size_t kGuard = 16;
  char area[TEXTBUFFER_BYTES + kGuard];
  char (&buffer)[TEXTBUFFER_BYTES] = *reinterpret_cast<char(*)[TEXTBUFFER_BYTES]>(area);
  LONG handle = 0;
  LONG revoked = 0;
};

// The 32-bit value of an I4 argument: the buffer's handle, a revoked one,
// 0, or any.
LONG I4Value(Bytes& in, const Buffers& buffers) {
  switch (in.U8() % 5) {
    case 0: return buffers.handle;
    case 1: return buffers.revoked;
    case 2: return 0;
    default: return static_cast<LONG>(in.U32());
  }
}

SHORT I2Value(Bytes& in) {
  switch (in.U8() % 4) {
    case 0: return static_cast<SHORT>(1 + in.U8() % (kBoards * kPortsPerBoard + 1));  // a port, or one past
    case 1: return static_cast<SHORT>(in.U8() % 8);                                   // modes, kinds
    default: return static_cast<SHORT>(in.U16());
  }
}

// Builds one argument.  `want` is the table's type for this position (when
// the DISPID is an operation), which the input follows most of the time.
void MakeArg(Bytes& in, ArgSlot* s, Arg want, const Buffers& buffers) {
  VARIANT& v = s->v;
  VariantInit(&v);
  std::uint8_t kind = in.U8();
  VARTYPE vt;
  if (kind < 160) {
    vt = want == Arg::I2 ? VT_I2 : want == Arg::Bstr ? VT_BSTR : VT_I4;
    if (kind >= 120) vt |= VT_BYREF;
  } else {
    static const VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_BSTR, VT_BOOL, VT_UI1, VT_ERROR,
                                     VT_DISPATCH, VT_UNKNOWN, VT_VARIANT | VT_BYREF, VT_I2 | VT_BYREF,
                                     VT_I4 | VT_BYREF, VT_BSTR | VT_BYREF, VT_BOOL | VT_BYREF, VT_UI1 | VT_BYREF};
    vt = kind < 240 ? kTypes[kind % 16] : in.U16();
  }
  v.vt = vt;
  const bool nullRef = (vt & VT_BYREF) && in.U8() < 24;
  switch (vt & VT_TYPEMASK) {
    case VT_I2: s->i2 = I2Value(in); break;
    case VT_I4: s->i4 = I4Value(in, buffers); break;
    case VT_BSTR:
      if (in.U8() < 16) {
        s->bstr = nullptr;  // a null BSTR is an empty text
      } else {
        s->text = FileName(in);
        s->bstr = SysAllocStringLen(s->text.data(), static_cast<UINT>(s->text.size()));
      }
      break;
    case VT_BOOL: s->b = in.U8() & 1 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_UI1: s->i2 = in.U8(); break;
    default: break;
  }
  if (vt & VT_BYREF) {
    switch (vt & VT_TYPEMASK) {
      case VT_I2: v.piVal = &s->i2; break;
      case VT_I4: v.plVal = &s->i4; break;
      case VT_BSTR: v.pbstrVal = &s->bstr; break;
      case VT_BOOL: v.pboolVal = &s->b; break;
      case VT_VARIANT:
        VariantInit(&s->inner);
        s->inner.vt = VT_I2;
        s->inner.iVal = I2Value(in);
        v.pvarVal = &s->inner;
        break;
      default: v.byref = nullptr; break;  // no storage of that type
    }
    if (nullRef) v.byref = nullptr;
  } else {
    switch (vt) {
      case VT_I2: v.iVal = s->i2; break;
      case VT_I4: v.lVal = s->i4; break;
      case VT_BSTR: v.bstrVal = s->bstr; break;
      case VT_BOOL: v.boolVal = s->b; break;
      case VT_UI1: v.bVal = static_cast<BYTE>(s->i2); break;
      case VT_ERROR: v.scode = static_cast<SCODE>(in.U32()); break;
      default: v.llVal = 0; break;  // null interface pointers and the rest
    }
  }
  std::memcpy(&s->before, &v, sizeof v);
  s->i2Before = s->i2;
  s->i4Before = s->i4;
}

// The table's view of an argument.
bool Matches(const VARIANT& v, Arg want) {
  switch (want) {
    case Arg::I2: return v.vt == VT_I2 || (v.vt == (VT_I2 | VT_BYREF) && v.piVal);
    case Arg::I4:
    case Arg::Variant: return v.vt == VT_I4 || (v.vt == (VT_I4 | VT_BYREF) && v.plVal);
    case Arg::Bstr: return v.vt == VT_BSTR || (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal);
  }
  return false;
}

bool DocumentedStatus(int code) {
  return code == 0 || norvakctl::StatusTextUtf8(code).rfind("Erro desconhecido", 0) != 0;
}

const char* Hr(HRESULT hr) {
  static char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The fixtures, and nothing else, in gFiles.
void ResetFiles() {
  std::error_code ec;
  fs::remove_all(gFiles, ec);
  fs::create_directories(gFiles + "/subdir");
  // A greeting: 0.1 s of 8 kHz 16-bit silence.
  std::string wav = "RIFF";
  auto u32 = [&](std::uint32_t x) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(x >> (8 * i))); };
  auto u16 = [&](std::uint16_t x) { for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>(x >> (8 * i))); };
  u32(36 + 1600);
  wav += "WAVEfmt ";
  u32(16); u16(1); u16(1); u32(8000); u32(16000); u16(2); u16(16);
  wav += "data";
  u32(1600);
  wav.append(1600, '\0');
  WriteFile(gFiles + "/greeting.wav", wav);
  WriteFile(gFiles + "/notaudio.txt", "not audio\n");
  WriteFile(gFiles + "/cp_default.cfg", std::string(norvakctl::BuiltInCallProgressText()));
  WriteFile(gFiles + "/broken.cfg", "country BR\ntone beep 425 continuous 100\n");
}

// Whether the library runs, by the DriverEnabled property.
bool DriverEnabled(IDispatch* control) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  HRESULT hr = control->Invoke(norvak::Info(norvak::Prop::DriverEnabled).dispid, IID_NULL, 0, DISPATCH_PROPERTYGET,
                               &none, &r, nullptr, nullptr);
  FUZZ_CHECK(hr == S_OK && r.vt == VT_BOOL, "DriverEnabled: %s vt %u", Hr(hr), r.vt);
  return r.boolVal != VARIANT_FALSE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/invoke_fuzz.XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  gDir = tmpl;
  gDataDir = gDir + "/data";
  gFiles = gDir + "/files";
  fs::create_directories(gDataDir);
  WriteFile(gDataDir + "/norvak.conf", "boards = " + std::to_string(kBoards) + "\nports_per_board = " +
                                           std::to_string(kPortsPerBoard) + "\nline_socket = " + gDir +
                                           "/line.sock\n");
  WriteFile(gDataDir + "/cp_default.cfg", std::string(norvakctl::BuiltInCallProgressText()));
  setenv("NORVAK_HOME", gDataDir.c_str(), 1);
  setenv("NORVAK_LINE_SOCKET", (gDir + "/line.sock").c_str(), 1);
  setenv("HOME", gDir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", gDir.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  ResetFiles();
  IDispatch* control = nullptr;
  FUZZ_CHECK(SUCCEEDED(norvakctl::CreateNorvakControl(IID_IDispatch, reinterpret_cast<void**>(&control))) && control,
             "no control");
  Buffers buffers;
  std::memset(buffers.area, 0x5A, sizeof buffers.area);
  buffers.revoked = CoRegisterTextBuffer(buffers.buffer);
  CoRevokeTextBuffer(buffers.revoked);
  buffers.handle = CoRegisterTextBuffer(buffers.buffer);
  bool started = false;

  for (std::size_t call = 0; call < kMaxCallsPerInput && !in.Empty(); ++call) {
    // Which member.
    DISPID id;
    const norvak::OperationInfo* op = nullptr;
    const norvak::PropertyInfo* prop = nullptr;
    std::uint8_t pick = in.U8();
    if (pick < 184) {
      op = &norvak::kOperations[pick % norvak::kOperationCount];
      id = op->dispid;
    } else if (pick < 232) {
      prop = &norvak::kProperties[pick % norvak::kProperties.size()];
      id = prop->dispid;
    } else {
      id = static_cast<DISPID>(in.U16()) - 1000;
      for (const auto& o : norvak::kOperations)
        if (o.dispid == id) op = &o;
      for (const auto& p : norvak::kProperties)
        if (p.dispid == id) prop = &p;
    }
    std::uint8_t shape = in.U8();
    WORD flags;
    if (op) flags = shape & 0x80 ? static_cast<WORD>(shape & 0x0F) : DISPATCH_METHOD;
    else flags = shape & 0x80 ? static_cast<WORD>(shape & 0x0F) : (shape & 1 ? DISPATCH_PROPERTYPUT : DISPATCH_PROPERTYGET);
    const bool otherIid = (shape & 0x70) == 0x70;
    UINT cArgs = op ? op->argc : (flags & DISPATCH_PROPERTYPUT ? 1 : 0);
    std::uint8_t counts = in.U8();
    if (counts & 0x80) cArgs = counts % (kMaxArgs + 1);
    UINT cNamed = (counts & 0x60) == 0x60 ? (counts >> 2) % 3 : 0;
    if (cNamed > cArgs) cNamed = cArgs;
    const bool nullArgs = cArgs > 0 && (counts & 0x0F) == 0x0F;
    const bool withResult = (counts & 0x30) != 0x30;
    const bool nullNamedArray = cNamed > 0 && (in.U8() & 3) == 0;

    std::vector<ArgSlot> slots(cArgs);
    std::vector<VARIANT> rgvarg(cArgs);
    for (UINT i = 0; i < cArgs; ++i) {
      // Argument i of the table stands at rgvarg[n-1-i].
      UINT tableIndex = cArgs - 1 - i;
      Arg want = op && tableIndex < op->argc ? op->args[tableIndex]
                 : prop && prop->type == VT_BSTR ? Arg::Bstr
                                                 : Arg::I2;
      MakeArg(in, &slots[i], want, buffers);
      if (prop && prop->type == VT_BOOL && (slots[i].v.vt & VT_TYPEMASK) == VT_I2 && in.U8() < 128) {
        slots[i].v.vt = static_cast<VARTYPE>(VT_BOOL | (slots[i].v.vt & VT_BYREF));
        if (slots[i].v.vt & VT_BYREF) slots[i].v.pboolVal = slots[i].v.byref ? &slots[i].b : nullptr;
        else slots[i].v.boolVal = slots[i].i2 & 1 ? VARIANT_TRUE : VARIANT_FALSE;
        std::memcpy(&slots[i].before, &slots[i].v, sizeof(VARIANT));
      }
      rgvarg[i] = slots[i].v;
    }
    std::vector<DISPID> named(cNamed);
    for (UINT i = 0; i < cNamed; ++i) named[i] = in.U8() < 128 ? DISPID_PROPERTYPUT : static_cast<DISPID>(in.U8());
    DISPPARAMS dp{nullArgs ? nullptr : rgvarg.data(), nullNamedArray ? nullptr : named.data(), cArgs, cNamed};

    VARIANT result;
    VariantInit(&result);
    result.vt = 0x7777;  // must be replaced on success
    EXCEPINFO ei{};
    UINT argErr = 0xDEADBEEF;
    const bool wasStarted = started;
    HRESULT hr = control->Invoke(id, otherIid ? IID_IDispatch : IID_NULL, 0, flags, &dp,
                                 withResult ? &result : nullptr, &ei, &argErr);

    // The answer the tables call for.
    HRESULT want = S_OK;
    UINT wantArgErr = 0xDEADBEEF;
    if (otherIid) want = DISP_E_UNKNOWNINTERFACE;
    else if (nullArgs) want = E_INVALIDARG;
    else if (prop) {
      if (flags & DISPATCH_PROPERTYGET) want = cArgs != 0 ? DISP_E_BADPARAMCOUNT : S_OK;
      else if (flags & DISPATCH_PROPERTYPUT) {
        if (cArgs != 1) want = DISP_E_BADPARAMCOUNT;
        else if (cNamed == 1 && (nullNamedArray || named[0] != DISPID_PROPERTYPUT)) want = DISP_E_NONAMEDARGS;
        else {
          const VARIANT& v = rgvarg[0];
          bool typeOk = prop->type == VT_BOOL ? (v.vt == VT_BOOL || (v.vt == (VT_BOOL | VT_BYREF) && v.pboolVal))
                                              : Matches(v, Arg::Bstr);
          if (!typeOk) {
            want = DISP_E_TYPEMISMATCH;
            wantArgErr = 0;
          } else if (prop->type == VT_BSTR) {
            BSTR b = v.vt == VT_BSTR ? v.bstrVal : *v.pbstrVal;
            if (SysStringLen(b) > 255) want = DISP_E_OVERFLOW;
          }
        }
      } else want = DISP_E_MEMBERNOTFOUND;
    } else if (op) {
      if (!(flags & DISPATCH_METHOD)) want = DISP_E_MEMBERNOTFOUND;
      else if (cNamed != 0) want = DISP_E_NONAMEDARGS;
      else if (cArgs != op->argc) want = DISP_E_BADPARAMCOUNT;
      else {
        for (UINT i = 0; i < cArgs; ++i)
          if (!Matches(rgvarg[cArgs - 1 - i], op->args[i])) {
            want = DISP_E_TYPEMISMATCH;
            wantArgErr = cArgs - 1 - i;
            break;
          }
      }
    } else {
      want = DISP_E_MEMBERNOTFOUND;
    }
    // Starting or stopping the library through DriverEnabled may fail as
    // an exception; anything else must be exactly what the tables say.
    const bool driverPut = prop && prop->type == VT_BOOL && want == S_OK && (flags & DISPATCH_PROPERTYPUT) &&
                           !(flags & DISPATCH_PROPERTYGET);
    if (driverPut && hr == DISP_E_EXCEPTION) {
      FUZZ_CHECK(ei.bstrDescription != nullptr && SysStringLen(ei.bstrDescription) > 0, "exception without text");
    } else {
      FUZZ_CHECK(hr == want, "DISPID %ld flags %u args %u named %u: %s, the tables say %s", static_cast<long>(id),
                 flags, cArgs, cNamed, Hr(hr), Hr(want));
    }
    if (want == DISP_E_TYPEMISMATCH) FUZZ_CHECK(argErr == wantArgErr, "argErr %u, expected %u", argErr, wantArgErr);
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrDescription);

    // What a successful call gives.
    if (hr == S_OK && prop && (flags & DISPATCH_PROPERTYGET) && withResult) {
      FUZZ_CHECK(result.vt == prop->type, "property %s as vt %u", std::string(prop->name).c_str(), result.vt);
      if (prop->type == VT_BOOL) {
        FUZZ_CHECK(result.boolVal == (started ? VARIANT_TRUE : VARIANT_FALSE), "DriverEnabled %d, started %d",
                   result.boolVal, started);
      } else {
        FUZZ_CHECK(SysStringLen(result.bstrVal) <= 255, "path of %u characters", SysStringLen(result.bstrVal));
      }
    } else if (hr == S_OK && prop && (flags & DISPATCH_PROPERTYPUT) && !(flags & DISPATCH_PROPERTYGET) &&
               prop->type == VT_BOOL) {
      const VARIANT& v = rgvarg[0];
      const bool on = (v.vt == VT_BOOL ? v.boolVal : *v.pboolVal) != 0;
      FUZZ_CHECK(DriverEnabled(control) == on, "DriverEnabled put %d did not take", on);
    }
    if (hr == S_OK && op && withResult) {
      using norvak::Result;
      switch (op->result) {
        case Result::Status: {
          FUZZ_CHECK(result.vt == VT_I2, "%s gave vt %u", std::string(op->name).c_str(), result.vt);
          FUZZ_CHECK(DocumentedStatus(result.iVal), "%s gave undocumented status %d", std::string(op->name).c_str(),
                     result.iVal);
          if (op->dispid == norvak::Info(norvak::Op::StartLibrary).dispid) {
            FUZZ_CHECK((result.iVal == norvakctl::kAlreadyStarted) == wasStarted, "StartLibrary %d, started %d",
                       result.iVal, wasStarted);
            if (result.iVal == norvakctl::kOk) FUZZ_CHECK(DriverEnabled(control), "started, but not enabled");
          }
          if (op->dispid == norvak::Info(norvak::Op::ShutdownLibrary).dispid) {
            FUZZ_CHECK((result.iVal == norvakctl::kOk) == wasStarted, "ShutdownLibrary %d, started %d", result.iVal,
                       wasStarted);
          }
          if (!wasStarted && op->argc > 0 && op->args[0] == Arg::I2 &&
              op->dispid != norvak::Info(norvak::Op::GetErrorMessage).dispid)
            FUZZ_CHECK(result.iVal == norvakctl::kDriverDisabled, "%s while stopped: %d",
                       std::string(op->name).c_str(), result.iVal);
          break;
        }
        case Result::Count: {
          FUZZ_CHECK(result.vt == VT_I2, "%s gave vt %u", std::string(op->name).c_str(), result.vt);
          int expected = !started ? 0
                         : op->dispid == norvak::Info(norvak::Op::GetPortsCount).dispid ? kBoards * kPortsPerBoard
                                                                                         : kBoards;
          FUZZ_CHECK(result.iVal == expected, "%s = %d, expected %d", std::string(op->name).c_str(), result.iVal,
                     expected);
          break;
        }
        case Result::Flag:
          FUZZ_CHECK(result.vt == VT_BOOL && (result.boolVal == VARIANT_TRUE || result.boolVal == VARIANT_FALSE),
                     "%s gave vt %u value %d", std::string(op->name).c_str(), result.vt, result.boolVal);
          break;
        case Result::None:
          FUZZ_CHECK(result.vt == VT_EMPTY, "%s gave vt %u", std::string(op->name).c_str(), result.vt);
          break;
      }
    }
    if (hr != S_OK) FUZZ_CHECK(result.vt == 0x7777 || result.vt == VT_EMPTY, "result vt %u on failure", result.vt);
    // GetErrorMessage into the buffer: the status's text, ended by a zero.
    if (hr == S_OK && op && op->dispid == norvak::Info(norvak::Op::GetErrorMessage).dispid) {
      const VARIANT& code = rgvarg[1];
      const VARIANT& handle = rgvarg[0];
      LONG h = handle.vt == VT_I4 ? handle.lVal : *handle.plVal;
      SHORT c = code.vt == VT_I2 ? code.iVal : *code.piVal;
      if (h == buffers.handle) {
        const void* zero = std::memchr(buffers.buffer, 0, TEXTBUFFER_BYTES);
        FUZZ_CHECK(zero != nullptr, "GetErrorMessage left no ending zero");
        FUZZ_CHECK(std::string(buffers.buffer) == norvakctl::ErrorMessageLatin1(c) && buffers.buffer[0] != 0,
                   "GetErrorMessage(%d) wrote '%s'", c, buffers.buffer);
      }
    }
    if (result.vt == 0x7777) result.vt = VT_EMPTY;
    VariantClear(&result);
    started = DriverEnabled(control);
    std::memset(buffers.buffer, 0x5A, TEXTBUFFER_BYTES);

    // The caller's arguments as they were.
    for (UINT i = 0; i < cArgs; ++i) {
      FUZZ_CHECK(std::memcmp(&rgvarg[i], &slots[i].before, sizeof(VARIANT)) == 0, "argument %u was changed", i);
      FUZZ_CHECK(slots[i].i2 == slots[i].i2Before && slots[i].i4 == slots[i].i4Before,
                 "argument %u's referenced value was changed", i);
      SysFreeString(slots[i].bstr);
    }
    // Nothing written past the text buffer's 256 bytes.
    for (std::size_t k = TEXTBUFFER_BYTES; k < sizeof buffers.area; ++k)
      FUZZ_CHECK(buffers.area[k] == 0x5A, "written past the text buffer at %zu", k);
  }

  if (started) {
    // Stop through the table, as the program does.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT r;
    VariantInit(&r);
    HRESULT hr = control->Invoke(norvak::Info(norvak::Op::ShutdownLibrary).dispid, IID_NULL, 0, DISPATCH_METHOD,
                                 &none, &r, nullptr, nullptr);
    FUZZ_CHECK(hr == S_OK && r.vt == VT_I2 && r.iVal == norvakctl::kOk, "ShutdownLibrary: %s %d", Hr(hr), r.iVal);
  }
  control->Release();
  CoRevokeTextBuffer(buffers.handle);
  FUZZ_CHECK(norvakctl::LiveNorvakObjects() == 0, "%ld control objects left alive", norvakctl::LiveNorvakObjects());
  return 0;
}

// Fuzzes the control's stored state (controldata.h) as the host hands it
// over: ParseControlData on the bytes, and IPersistStreamInit::Load of a
// control on a stream over them.  Beyond "no crash" it checks that a block
// that loads is stored back byte for byte as it was read (Save(Load(x)) is
// the block's first 18 + L1 + L2 bytes, GetSizeMax tells its size), that a
// refused block leaves the control's state as it was, and that the
// refusals are the documented ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "control/control.h"
#include "control/controldata.h"
#include "platform/com/com.h"
#include "tests/fuzz/fuzz_check.h"

using namespace norvakctl;

namespace {

std::vector<unsigned char> Saved(IPersistStreamInit* persist) {
  IStream* out = SHCreateMemStream(nullptr, 0);
  FUZZ_CHECK(out != nullptr, "no stream");
  HRESULT hr = persist->Save(out, TRUE);
  FUZZ_CHECK(hr == S_OK, "Save failed: 0x%08X", static_cast<unsigned>(hr));
  STATSTG st{};
  FUZZ_CHECK(out->Stat(&st, STATFLAG_NONAME) == S_OK, "Stat failed");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.cbSize.QuadPart));
  LARGE_INTEGER zero{};
  out->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  if (!bytes.empty()) out->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
  FUZZ_CHECK(got == bytes.size(), "short read of the saved block");
  out->Release();
  ULARGE_INTEGER max{};
  FUZZ_CHECK(persist->GetSizeMax(&max) == S_OK && max.QuadPart == bytes.size(),
             "GetSizeMax %llu for a block of %zu bytes", (unsigned long long)max.QuadPart, bytes.size());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> in(data, size);
  ControlData d;
  ControlDataError err = ParseControlData(in, &d);
  std::size_t blockSize = 0;
  if (err == ControlDataError::None) {
    blockSize = 18 + d.stockSigPath.size() + d.configPath.size();
    FUZZ_CHECK(blockSize <= size, "block of %zu bytes from %zu", blockSize, size);
    FUZZ_CHECK((d.version >> 16) == kControlDataMajor, "version 0x%08X", d.version);
    std::vector<unsigned char> again;
    FUZZ_CHECK(SerializeControlData(d, &again) == ControlDataError::None, "a parsed block does not serialize");
    FUZZ_CHECK(again.size() == blockSize && std::memcmp(again.data(), data, blockSize) == 0,
               "serialized block differs from the one read");
    // The path conversions: Latin-1 survives UTF-16 and UTF-8 both ways.
    for (const std::string* p : {&d.stockSigPath, &d.configPath}) {
      FUZZ_CHECK(Utf16ToLatin1(Latin1ToUtf16(*p)) == *p, "Latin-1/UTF-16 round trip");
      FUZZ_CHECK(Utf8ToLatin1(Latin1ToUtf8(*p)) == *p, "Latin-1/UTF-8 round trip");
    }
  } else {
    FUZZ_CHECK(err == ControlDataError::Short || err == ControlDataError::BadVersion, "error %d",
               static_cast<int>(err));
  }
  // Any UTF-8 decodes without reading past its end.
  (void)Utf8ToLatin1(std::string_view(reinterpret_cast<const char*>(data), size));

  IPersistStreamInit* persist = nullptr;
  FUZZ_CHECK(SUCCEEDED(CreateNorvakControl(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) && persist,
             "no control");
  FUZZ_CHECK(persist->InitNew() == S_OK, "InitNew failed");
  std::vector<unsigned char> initial = Saved(persist);
  IStream* stm = SHCreateMemStream(size ? data : nullptr, static_cast<UINT>(size));
  FUZZ_CHECK(stm != nullptr, "no stream");
  HRESULT hr = persist->Load(stm);
  stm->Release();
  std::vector<unsigned char> after = Saved(persist);
  if (err == ControlDataError::None) {
    FUZZ_CHECK(hr == S_OK, "Load refused a valid block: 0x%08X", static_cast<unsigned>(hr));
    FUZZ_CHECK(after.size() == blockSize && std::memcmp(after.data(), data, blockSize) == 0,
               "Save(Load(x)) is not the block read");
  } else {
    FUZZ_CHECK(hr == (err == ControlDataError::BadVersion ? E_INVALIDARG : STG_E_READFAULT),
               "Load gave 0x%08X for error %d", static_cast<unsigned>(hr), static_cast<int>(err));
    FUZZ_CHECK(after == initial, "a refused block changed the stored state");
  }
  persist->Release();
  FUZZ_CHECK(LiveNorvakObjects() == 0, "%ld control objects left alive", LiveNorvakObjects());
  return 0;
}

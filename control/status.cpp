/*
 * Maps each status code to a fixed Portuguese text and keeps, in one mutex-guarded map, the last
 * reason given for a code. ReportStatus and KeepStatusReason fill the map; the ErrorMessage
 * functions read it and join reason and text. Access goes through TheReasons, which prefers a
 * store handed over by another module to the local one. Hand that store over before reasons are
 * kept, since switching does not move those already in the local store.
 */
#include "control/status.h"

#include "control/controldata.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace norvakctl {

// A number without a case, such as 1118, takes the default branch and gives "Erro desconhecido
// (código 1118)".
std::string StatusTextUtf8(int code)
{
    switch (code) {
    case kOk: return "Operação concluída com sucesso";
    case kInvalidParameter: return "Parâmetro inválido";
    case kFileNotFound: return "Arquivo não encontrado";
    case kAlreadyStarted: return "Biblioteca já inicializada";
    case kDriverDisabled: return "Driver desabilitado";
    case kConfigError: return "Erro no arquivo de configuração norvak.conf";
    case kPortOutOfRange:
        return "Parâmetro porta fora do intervalo permitido, excedendo o número de portas instaladas";
    case kPortBusy: return "Porta ocupada: operação já em andamento";
    case kOnHook: return "Porta no gancho: atenda a linha antes";
    case kNotPlaying: return "Nenhuma reprodução em andamento na porta";
    case kNotRecording: return "Nenhuma gravação em andamento na porta";
    case kNotAudio: return "Arquivo não é um áudio reconhecido";
    case kRecordCreateFailed: return "Não foi possível criar o arquivo de gravação";
    case kNoCallProgress: return "Supervisão de linha não criada (CreateCallProgress)";
    case kInvalidMode: return "Modo de supervisão de linha inválido";
    case kCallProgressConfig: return "Arquivo de configuração de supervisão de linha não encontrado ou inválido";
    case kInvalidKind: return "Tipo de versão inválido";
    case kInvalidBuffer: return "Buffer inválido";
    case kAlreadyOffHook: return "Linha já está fora do gancho";
    case kStartFailed: return "Falha ao iniciar a biblioteca";
    default: return "Erro desconhecido (código " + std::to_string(code) + ")";
    }
}

std::string StatusTextLatin1(int code) { return Utf8ToLatin1(StatusTextUtf8(code)); }

// The mutex travels with its map, so modules sharing a store also share its lock. A code without a
// reason has no entry; an empty string is never stored.
struct StatusReasons {
    std::mutex mu;
    std::map<int, std::string> byCode;
};

namespace {

using Reasons = StatusReasons;

// The store of the module that loaded this one, once it is given.
std::atomic<Reasons*> gSharedStore{nullptr};

Reasons& TheReasons()
{
    if (Reasons* shared = gSharedStore.load(std::memory_order_acquire))
        return *shared;
    // Never deleted, so a thread still reporting during process exit finds a live mutex and map.
    static Reasons* reasons = new Reasons; // outlives every thread that reports
    return *reasons;
}

// One line: line breaks and other control characters of a reason (a path
// may hold them) are shown as spaces.
std::string OneLine(const std::string& s)
{
    std::string r = s;
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and accented letters would turn into spaces.
    for (char& ch : r)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = ' ';
    return r;
}

} // namespace

void KeepStatusReason(int code, const std::string& reasonUtf8)
{
    const std::string reason = OneLine(reasonUtf8);
    Reasons& r = TheReasons();
    std::lock_guard lk(r.mu);
    if (reason.empty())
        r.byCode.erase(code);
    else
        r.byCode[code] = reason;
}

int ReportStatus(int code, const std::string& reasonUtf8)
{
    const std::string reason = OneLine(reasonUtf8);
    KeepStatusReason(code, reason);
    if (!reason.empty())
        std::fprintf(stderr, "norvak: %s: %s\n", StatusTextUtf8(code).c_str(), reason.c_str());
    return code;
}

void ClearStatusReason(int code)
{
    Reasons& r = TheReasons();
    std::lock_guard lk(r.mu);
    r.byCode.erase(code);
}

void ClearStatusReasons()
{
    Reasons& r = TheReasons();
    std::lock_guard lk(r.mu);
    r.byCode.clear();
}

std::string StatusReason(int code)
{
    Reasons& r = TheReasons();
    std::lock_guard lk(r.mu);
    auto it = r.byCode.find(code);
    // The copy is made under the lock, so a later change by another thread cannot touch it.
    return it == r.byCode.end() ? std::string() : it->second;
}

StatusReasons* StatusReasonStore() { return &TheReasons(); }

// Null is ignored, so a shared store, once set, cannot be unset. The store must outlive its users.
void UseStatusReasonStore(StatusReasons* store)
{
    if (store)
        gSharedStore.store(store, std::memory_order_release);
}

std::string ErrorMessageUtf8(int code)
{
    // Read once, so the test and the joined text agree even if another thread clears the reason in
    // between.
    const std::string reason = StatusReason(code);
    return reason.empty() ? StatusTextUtf8(code) : StatusTextUtf8(code) + ": " + reason;
}

std::string ErrorMessageLatin1(int code)
{
    std::string text = Utf8ToLatin1(ErrorMessageUtf8(code));
    // Cut after the conversion: Latin-1 has one byte per character, so 300 bytes become 255
    // without splitting a letter.
    if (text.size() > kErrorMessageBytes)
        text.resize(kErrorMessageBytes);
    return text;
}

} // namespace norvakctl

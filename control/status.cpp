#include "control/status.h"

#include "control/controldata.h"

namespace norvakctl {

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

} // namespace norvakctl

// English system texts of the result codes this project uses, worded as the
// platform's message table words them (without the trailing line break).
#include "errors.h"

namespace {

// The text points to a string literal, which lives as long as the program, so nobody frees it.
struct ErrorText {
    HRESULT code;
    const char* text;
};

// The lookup takes the first row whose code matches, so the order of rows is free as long as each
// value appears once; a second row for a shared value would never be reached. A result code added
// to comtypes.h stays unknown to the lookup until it gets a row here.
constexpr ErrorText kTexts[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "Incorrect function."},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is invalid."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {RPC_E_WRONG_THREAD, "The application called an interface that was marshalled for a different thread."},
    {DISP_E_UNKNOWNINTERFACE, "Unknown interface."},
    {DISP_E_MEMBERNOTFOUND, "Member not found."},
    {DISP_E_PARAMNOTFOUND, "Parameter not found."},
    {DISP_E_TYPEMISMATCH, "Type mismatch."},
    {DISP_E_UNKNOWNNAME, "Unknown name."},
    {DISP_E_NONAMEDARGS, "No named arguments."},
    {DISP_E_BADVARTYPE, "Bad variable type."},
    {DISP_E_EXCEPTION, "Exception occurred."},
    {DISP_E_OVERFLOW, "Out of present range."},
    {DISP_E_BADINDEX, "Invalid index."},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
    {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional."},
    {STG_E_INVALIDFUNCTION, "Unable to perform requested operation."},
    {STG_E_INVALIDPOINTER, "Invalid pointer error."},
    {STG_E_READFAULT, "A disk error occurred during a read operation."},
    {STG_E_MEDIUMFULL, "There is insufficient disk space to complete operation."},
    {OLE_E_NOTRUNNING, "Need to run the object to perform this operation"},
    {OLE_E_NOT_INPLACEACTIVE, "Object is not in any of the inplace active states"},
    {OLEOBJ_E_NOVERBS, "No verbs for OLE object"},
    {OLEOBJ_E_INVALIDVERB, "Invalid verb for OLE object"},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {REGDB_E_READREGDB, "Could not read key from registry"},
    {REGDB_E_WRITEREGDB, "Could not write key to registry"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    // 0x80040200 and 0x80040202 (CONNECT_E_NOCONNECTION, CONNECT_E_CANNOTCONNECT)
    // have no system text; 0x80040201 (CONNECT_E_ADVISELIMIT, SELFREG_E_CLASS)
    // shares its value with an event-system code, whose text the system gives.
    {CONNECT_E_ADVISELIMIT, "An event was unable to invoke any of the subscribers"},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {CO_E_DLLNOTFOUND, "DLL for class not found"},
    {CO_E_ERRORINDLL, "Error in the DLL"},
    {CO_E_OBJNOTREG, "Object is not registered"},
};

} // namespace

// Scans the table from the top and compares whole values, so success codes are found like
// failures. SELFREG_E_CLASS yields the row listed under CONNECT_E_ADVISELIMIT, because both are
// 0x80040201, while CONNECT_E_NOCONNECTION (0x80040200) matches no row and gives false.
bool GetSystemErrorText(HRESULT hr, std::string* text)
{
    for (const ErrorText& e : kTexts) {
        if (e.code == hr) {
            // The out-parameter is optional: a caller that passes null still learns whether the
            // code is known.
            if (text)
                *text = e.text;
            return true;
        }
    }
    // Clearing here keeps a string reused from an earlier call from passing its old text off as
    // the text of this code.
    if (text)
        text->clear();
    // Reached just when no row matched, so an unknown code is told apart by the result and not by
    // an empty text alone.
    return false;
}

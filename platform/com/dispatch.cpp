// EXCEPINFO housekeeping for Automation callers.
#include "dispatch.h"

#include "bstr.h"

void ClearExcepInfo(EXCEPINFO* pei)
{
    if (!pei)
        return;
    // Resetting the record after these calls drops the freed pointers, so clearing twice is
    // harmless.
    SysFreeString(pei->bstrSource);
    SysFreeString(pei->bstrDescription);
    SysFreeString(pei->bstrHelpFile);
    *pei = EXCEPINFO{};
}

/*
 * Makes one IDispatch call and turns a failed result into a thrown exception: DispatchInvoke gives
 * the callee a zeroed EXCEPINFO and, on failure, passes it to DispatchInvokeError, which never
 * returns.
 */
#include "ComObj.h"

#include "WideString.h"

void DispatchInvokeError(HRESULT hr, EXCEPINFO& excepInfo)
{
    if (hr != DISP_E_EXCEPTION) {
        ClearExcepInfo(&excepInfo);
        OleError(hr);
    }
    // A server may put off filling the record, so its strings are read only after this callback.
    if (excepInfo.pfnDeferredFillIn)
        excepInfo.pfnDeferredFillIn(&excepInfo);
    const HRESULT code = excepInfo.scode != 0 ? excepInfo.scode : static_cast<HRESULT>(excepInfo.wCode);
    EOleException error(WideString::ToQString(excepInfo.bstrDescription), code,
                        WideString::ToQString(excepInfo.bstrSource), WideString::ToQString(excepInfo.bstrHelpFile),
                        static_cast<int>(excepInfo.dwHelpContext));
    ClearExcepInfo(&excepInfo);
    throw error;
}

void DispatchInvoke(IDispatch* dispatch, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result)
{
    EXCEPINFO excepInfo{};
    const HRESULT hr = dispatch->Invoke(dispid, IID_NULL, LOCALE_NEUTRAL, flags, params, result, &excepInfo, nullptr);
    if (FAILED(hr))
        DispatchInvokeError(hr, excepInfo);
}

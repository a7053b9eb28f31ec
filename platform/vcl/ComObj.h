// Calls through IDispatch and the exceptions that their failures raise.
#pragma once

#include "SysUtils.h"

#include "platform/com/dispatch.h"

// Turns a failed Invoke into its exception: DISP_E_EXCEPTION gives an
// EOleException with the record's description, code (scode, else wCode),
// source, help file and help context; any other code an EOleSysError with
// OleErrorText.  The record's strings are freed.
[[noreturn]] void DispatchInvokeError(HRESULT hr, EXCEPINFO& excepInfo);

// IDispatch::Invoke with IID_NULL, locale 0, an exception record and no
// index for a faulty argument; raises through DispatchInvokeError.  result
// may be null (then the callee gets none).
void DispatchInvoke(IDispatch* dispatch, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result);

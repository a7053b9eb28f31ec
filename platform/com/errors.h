// The system's text for a result code, as the platform's message table gives
// it (English, without a trailing line break).
#pragma once

#include "comtypes.h"

#include <string>

// True and the text when the code is known; false and an empty text otherwise.
bool GetSystemErrorText(HRESULT hr, std::string* text);

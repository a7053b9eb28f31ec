// The test server's class and interface (shared by the server and the tests).
#pragma once

#include "platform/com/com.h"

// {5E1A0C31-7B2D-4C7E-9A41-0D6F2B3C4D51}
inline constexpr CLSID CLSID_PelcomTestObject{
    0x5E1A0C31, 0x7B2D, 0x4C7E, {0x9A, 0x41, 0x0D, 0x6F, 0x2B, 0x3C, 0x4D, 0x51}};
// A class that no module serves: {5E1A0C31-7B2D-4C7E-9A41-0D6F2B3C4D52}
inline constexpr CLSID CLSID_PelcomTestMissing{
    0x5E1A0C31, 0x7B2D, 0x4C7E, {0x9A, 0x41, 0x0D, 0x6F, 0x2B, 0x3C, 0x4D, 0x52}};
// {5E1A0C31-7B2D-4C7E-9A41-0D6F2B3C4D60}
inline constexpr IID IID_IPelcomTestObject{
    0x5E1A0C31, 0x7B2D, 0x4C7E, {0x9A, 0x41, 0x0D, 0x6F, 0x2B, 0x3C, 0x4D, 0x60}};

// Environment variable that makes DllRegisterServer fail with E_ACCESSDENIED.
constexpr const char* kTestServerFailEnv = "PELCOM_TESTSERVER_FAIL";

struct IPelcomTestObject : IUnknown {
    // CoGetCurrentApartmentId() as the server module sees it.
    virtual DWORD ApartmentSeenByServer() = 0;

protected:
    ~IPelcomTestObject() = default;
};

// A loadable module that is no COM server: it lacks DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int PelcomNotAServer() { return 0; }

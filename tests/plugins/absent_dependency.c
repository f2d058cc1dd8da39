/* A DLL that the test plug-in missing_dependency imports and that is never put beside it. */
__declspec(dllexport) int dv_AbsentDependency(void) { return 1; }

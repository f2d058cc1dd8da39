/*
 * Dravonel signature plug-in interface.
 *
 * A signature plug-in is a shared library (an ELF shared object on Linux) that exports the
 * nine functions below as plain, undecorated C functions with the platform's default calling
 * convention. A plug-in built for 32-bit Windows (a DLL, which the tester opens under Wine)
 * uses the stdcall convention instead: put DV_PLUGIN_CALL on each definition, as on the
 * declarations below, and keep the names undecorated (link with -Wl,--kill-at or a .def
 * file). A DLL built with another convention is reported, not called. The tester opens it, checks dv_GetDllType, looks up the other eight exports,
 * reads the seven description texts and calls dv_GetSignature for the files the user picks.
 * All nine exports are mandatory; a library missing one of them is refused.
 *
 * Text
 *   Every text is a pointer to a zero-terminated 8-bit string in the system's character set
 *   (on Linux the locale's, normally UTF-8). Text you return stays yours: the host only reads
 *   it and copies it as soon as the call has returned; it never writes to it or frees it.
 *   Return static strings or buffers that your library owns and reuses. A null pointer counts
 *   as empty text.
 *
 * Lifetime
 *   The host may load your library several times in one process, also while it is still open,
 *   and may call any function any number of times in any order once the library is open.
 *   Every function must give the same answers on every call.
 *
 * Faults
 *   The tester runs your library in a process of its own. A crash inside one of your
 *   functions (or a thread you started, or your start-up code), a call to exit() and a call
 *   that does not return in time are reported with the names of your library and the
 *   function, so that you can find them; they are still bugs to fix. What you print to
 *   standard output or error is shown beside your library, not mixed with the tester's.
 *   Releasing your library ends that process, threads you left running included.
 */
#ifndef DV_PLUGIN_H
#define DV_PLUGIN_H

#include <stdint.h>

/* The exact text dv_GetDllType must return, byte for byte. */
#define DV_PLUGIN_TYPE "dravonel signature calculator"

#if defined(_WIN32)
#define DV_PLUGIN_EXPORT __declspec(dllexport)
#define DV_PLUGIN_CALL __stdcall
#else
#define DV_PLUGIN_EXPORT __attribute__((visibility("default")))
#define DV_PLUGIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Must return DV_PLUGIN_TYPE exactly: same case, no extra spaces, nothing after it. */
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetDllType(void);

/* The interface version your plug-in implements, for example "1.0". */
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetDllInterfaceVersion(void);

/* Shown in the tester's information panel: "Name", "Author", "Version", the description
   memo, "Webpage" and "Email". */
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetPlugInName(void);
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetAuthor(void);
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetVersion(void);
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetDescription(void);
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetWebPage(void);
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetEmail(void);

/*
 * Computes the signature of a file and returns it as text.
 *
 *   fileName   the name exactly as the user typed it: not trimmed, not checked, not made
 *              absolute (leading spaces included).
 *   reserved   always 0; accept 0 there.
 *   format     out: a text describing the file's format.
 *   size       out: the file's size, a signed 64-bit value; -1 and sizes above 4 GiB are
 *              shown as they are.
 *   comment    out: any comment.
 *   errorText  out: set it to report a failure; there is no status code. The host shows it in
 *              an error box when it holds at least one character above the space (byte value
 *              greater than 32), unchanged, spaces included; blank text shows nothing.
 *
 * Before the call the host presets *format, *comment and *errorText to point at an empty text
 * and *size to 0: leave an output alone when you have nothing to say for it. The result and
 * the three texts must all be valid when the call returns and stay valid at least until the
 * host's next call into your library. A null or empty result shows as an empty signature.
 */
DV_PLUGIN_EXPORT const char* DV_PLUGIN_CALL dv_GetSignature(const char* fileName, uint32_t reserved,
                                                            const char** format, int64_t* size,
                                                            const char** comment, const char** errorText);

/* The types of the exports, as the host binds them. */
typedef const char*(DV_PLUGIN_CALL* dv_TextFunction)(void);
typedef const char*(DV_PLUGIN_CALL* dv_SignatureFunction)(const char* fileName, uint32_t reserved,
                                                           const char** format, int64_t* size,
                                                           const char** comment, const char** errorText);

#ifdef __cplusplus
}
#endif

#endif /* DV_PLUGIN_H */

/*
 * Test plug-ins: one source, each variant picked by compile definitions.
 *   DV_VARIANT             the variant's name, returned as the plug-in name
 *   DV_TYPE_TEXT           the type text (default: the right one)
 *   DV_WITHOUT_<EXPORT>    leave that export out (GETDLLTYPE, GETSIGNATURE, GETEMAIL,
 *                          GETDLLINTERFACEVERSION)
 *   DV_LEAVE_PRESET        dv_GetSignature returns null and sets no output
 *   DV_SIZE                the size to report
 *   DV_ERROR_TEXT          the error text to report
 *   DV_ECHO_NAME           the signature is the file name received, between brackets
 *   DV_CRASH_SIGNATURE     dv_GetSignature writes to an unmapped address
 *   DV_ABORT_SIGNATURE     dv_GetSignature calls abort()
 *   DV_OVERFLOW_SIGNATURE  dv_GetSignature recurses until the stack runs out
 *   DV_CRASH_TEXT          dv_GetAuthor returns a pointer to unmapped memory
 *   DV_DOUBLE_FREE         dv_GetSignature frees a block twice (the C library aborts)
 *   DV_CRASH_IN_THREAD     dv_GetSignature starts a thread that writes to an unmapped
 *                          address, and waits for it
 *   DV_LEFTOVER_THREAD     dv_GetSignature starts a thread that keeps running the
 *                          library's code after the call returned
 *   DV_CRASH_WHILE_LOADING the library's start-up code writes to an unmapped address
 *   DV_HANG_WHILE_LOADING  the library's start-up code never returns
 *   DV_EXIT_SIGNATURE      dv_GetSignature calls exit(3)
 *   DV_ENDLESS_SIGNATURE   dv_GetSignature never returns
 *   DV_PRINTS              dv_GetPlugInName and dv_GetSignature write to standard output
 *                          and error (a line that looks like markup among them)
 * For the validator, on top of DV_CONFORMING or alone:
 *   DV_CONFORMING          signs the file named: its size, or an error text for a file it
 *                          cannot read; relative names are taken from the folder it was
 *                          loaded in, whatever the working folder is later
 *   DV_SIZE_CUT            reports the size cut to 32 bits
 *   DV_LEAK                each signature call keeps 1,000 bytes it never frees
 *   DV_LEAVE_DESCRIPTOR    each signature call opens a descriptor it never closes
 *   DV_CHANGE_FOLDER       each signature call changes the working folder
 *   DV_MEDDLE              the first signature call changes the locale, the umask, the
 *                          environment and a signal handler
 *   DV_NONDETERMINISTIC    the signature and the version text count the calls
 *   DV_BAD_TEXTS           null, invalid, too long and misshapen description texts
 *   DV_ORDER_DEPENDENT     dv_GetAuthor's text depends on dv_GetPlugInName being asked
 *                          just before it, as the tester does
 * For Windows builds only:
 *   DV_CDECL_EXPORTS       all nine exports use the C convention (the caller removes the
 *                          arguments) instead of the plug-in convention
 *   DV_MISSING_DEPENDENCY  imports a function of a DLL that is never beside it (Windows)
 *   DV_ANSI_TEXTS          the name, author, signature and comment hold Windows-1252
 *                          accented letters
 *   DV_WINDOWS_FILE_SIZE   the size reported is that of the file named, opened as a Windows
 *                          program opens it (-1 when it cannot be opened)
 *   DV_OWN_FAULT_FILTER    the library's start-up code installs an unhandled-exception
 *                          filter of its own, which lets every fault through, and turns the
 *                          error mode back to the system's
 */
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#ifdef DV_CDECL_EXPORTS
/* The plug-in header fixes the plug-in convention; this variant declares its own exports. */
#define DV_PLUGIN_TYPE "dravonel signature calculator"
#define DV_PLUGIN_CALL __cdecl
#define DV_CDECL_EXPORT __declspec(dllexport) const char* DV_PLUGIN_CALL
DV_CDECL_EXPORT dv_GetDllType(void);
DV_CDECL_EXPORT dv_GetDllInterfaceVersion(void);
DV_CDECL_EXPORT dv_GetPlugInName(void);
DV_CDECL_EXPORT dv_GetAuthor(void);
DV_CDECL_EXPORT dv_GetVersion(void);
DV_CDECL_EXPORT dv_GetDescription(void);
DV_CDECL_EXPORT dv_GetWebPage(void);
DV_CDECL_EXPORT dv_GetEmail(void);
DV_CDECL_EXPORT dv_GetSignature(const char* fileName, uint32_t reserved, const char** format, int64_t* size,
                                const char** comment, const char** errorText);
#else
#include "dv_plugin.h"
#endif

#ifdef DV_CONFORMING
#ifdef _WIN32
/* A 64-bit size on 32-bit Windows too. */
typedef struct _stati64 TFileStat;
#define FileStat _fstati64
#else
typedef struct stat TFileStat;
#define FileStat fstat
#endif
static char loadFolder[4096];
__attribute__((constructor)) static void RememberFolder(void) {
  if (!getcwd(loadFolder, sizeof loadFolder)) loadFolder[0] = '\0';
}
#endif
#ifdef DV_NONDETERMINISTIC
static unsigned long calls;
static char counted[64];
#endif
#ifdef DV_MEDDLE
static void Ignore(int signal) { (void)signal; }
#endif

#ifndef DV_TYPE_TEXT
#define DV_TYPE_TEXT DV_PLUGIN_TYPE
#endif
#ifndef DV_SIZE
#define DV_SIZE 1234
#endif

/* An address no process maps; computed at run time so that no checker sees a null store. */
static volatile uintptr_t unmapped_address = 16;

#ifdef DV_CRASH_WHILE_LOADING
__attribute__((constructor)) static void CrashWhileLoading(void) { *(volatile int*)unmapped_address = 1; }
#endif
#ifdef DV_HANG_WHILE_LOADING
__attribute__((constructor)) static void HangWhileLoading(void) {
#ifdef _WIN32
  for (;;) Sleep(INFINITE);
#else
  for (;;) pause();
#endif
}
#endif

#ifdef DV_OWN_FAULT_FILTER
static LONG WINAPI LetThrough(EXCEPTION_POINTERS* pointers) {
  (void)pointers;
  return EXCEPTION_CONTINUE_SEARCH;
}
__attribute__((constructor)) static void InstallFaultFilter(void) {
  SetUnhandledExceptionFilter(LetThrough);
  SetErrorMode(0);
}
#endif

#if defined(DV_CRASH_IN_THREAD) || defined(DV_LEFTOVER_THREAD)
#ifdef _WIN32
typedef DWORD TThreadResult;
#define DV_THREAD_CALL WINAPI
#else
typedef void* TThreadResult;
#define DV_THREAD_CALL
#endif
static TThreadResult DV_THREAD_CALL ThreadBody(void* argument) {
  (void)argument;
#ifdef DV_CRASH_IN_THREAD
  *(volatile int*)unmapped_address = 1;
#else
  /* Runs the library's code for as long as the process lives. */
  static volatile unsigned long ticks;
  for (;;) {
    ++ticks;
    usleep(1000);
  }
#endif
  return 0;
}

/* Starts ThreadBody; waits for it to end or lets it run on. */
static void StartThread(int wait) {
#ifdef _WIN32
  HANDLE thread = CreateThread(NULL, 0, ThreadBody, NULL, 0, NULL);
  if (thread && wait) WaitForSingleObject(thread, INFINITE);
  if (thread) CloseHandle(thread);
#else
  pthread_t thread;
  if (pthread_create(&thread, NULL, ThreadBody, NULL) != 0) return;
  if (wait)
    pthread_join(thread, NULL);
  else
    pthread_detach(thread);
#endif
}
#endif

#ifndef DV_WITHOUT_GETDLLTYPE
#ifdef DV_MISSING_DEPENDENCY
/* Imported from a DLL that is never beside the plug-in: loading fails before any call. */
__declspec(dllimport) int dv_AbsentDependency(void);
const char* DV_PLUGIN_CALL dv_GetDllType(void) { return dv_AbsentDependency() ? DV_TYPE_TEXT : ""; }
#else
const char* DV_PLUGIN_CALL dv_GetDllType(void) { return DV_TYPE_TEXT; }
#endif
#endif
#ifndef DV_WITHOUT_GETDLLINTERFACEVERSION
const char* DV_PLUGIN_CALL dv_GetDllInterfaceVersion(void) { return "1.0"; }
#endif
#ifdef DV_ORDER_DEPENDENT
static int nameAsked;
#endif
const char* DV_PLUGIN_CALL dv_GetPlugInName(void) {
#ifdef DV_ORDER_DEPENDENT
  nameAsked = 1;
#endif
#ifdef DV_BAD_TEXTS
  static char longName[301];
  memset(longName, 'n', 300);
  return longName;
#endif
#ifdef DV_PRINTS
  printf("name asked\n");
#endif
#ifdef DV_ANSI_TEXTS
  return "Caf\xE9 cr\xE8me";
#endif
  return DV_VARIANT;
}
const char* DV_PLUGIN_CALL dv_GetAuthor(void) {
#ifdef DV_ORDER_DEPENDENT
  {
    int asked = nameAsked;
    nameAsked = 0;
    if (!asked) return "Author asked out of turn";
  }
#endif
#ifdef DV_BAD_TEXTS
  return "Bad \xC3\x28 author";
#endif
#if defined(DV_CRASH_TEXT)
  return (const char*)unmapped_address;
#elif defined(DV_ANSI_TEXTS)
  return "Ren\xE9" "e M\xFC" "ller";
#else
  return "Test author";
#endif
}
const char* DV_PLUGIN_CALL dv_GetVersion(void) {
#if defined(DV_BAD_TEXTS)
  return "2.5\a";
#elif defined(DV_NONDETERMINISTIC)
  snprintf(counted, sizeof counted, "2.%lu", ++calls);
  return counted;
#else
  return "2.5";
#endif
}
const char* DV_PLUGIN_CALL dv_GetDescription(void) { return "Line one\nLine two"; }
const char* DV_PLUGIN_CALL dv_GetWebPage(void) {
#ifdef DV_BAD_TEXTS
  return "www.example.org";
#else
  return "https://example.org/" DV_VARIANT;
#endif
}
#ifndef DV_WITHOUT_GETEMAIL
const char* DV_PLUGIN_CALL dv_GetEmail(void) {
#ifdef DV_BAD_TEXTS
  return NULL;
#else
  return DV_VARIANT "@example.org";
#endif
}
#endif

#ifndef DV_WITHOUT_GETSIGNATURE
#ifdef DV_OVERFLOW_SIGNATURE
/* Deeper than any stack; not a tail call, so every level keeps its frame. */
static volatile int deepest = 1 << 30;
static int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = (char)depth;
  if (depth >= deepest) return frame[0];
  return Recurse(depth + 1) + frame[0];
}
#endif

#ifdef DV_ECHO_NAME
static char echo[4096];

/* "[name]": the name exactly as received, leading spaces included. */
static const char* Echo(const char* fileName) {
  size_t length = strlen(fileName);
  if (length > sizeof echo - 3) length = sizeof echo - 3;
  echo[0] = '[';
  memcpy(echo + 1, fileName, length);
  echo[length + 1] = ']';
  echo[length + 2] = '\0';
  return echo;
}
#endif

const char* DV_PLUGIN_CALL dv_GetSignature(const char* fileName, uint32_t reserved, const char** format, int64_t* size,
                            const char** comment, const char** errorText) {
  (void)fileName, (void)reserved, (void)format, (void)size, (void)comment, (void)errorText;
#if defined(DV_CRASH_SIGNATURE)
  *(volatile int*)unmapped_address = 1;
#elif defined(DV_ABORT_SIGNATURE)
  abort();
#elif defined(DV_OVERFLOW_SIGNATURE)
  Recurse(0);
#elif defined(DV_DOUBLE_FREE)
  {
    char* volatile block = malloc(64);
    free(block);
    free(block);
  }
#elif defined(DV_CRASH_IN_THREAD)
  StartThread(1);
#elif defined(DV_LEFTOVER_THREAD)
  StartThread(0);
#elif defined(DV_EXIT_SIGNATURE)
  exit(3);
#elif defined(DV_ENDLESS_SIGNATURE)
  {
    static volatile unsigned long spins;
    for (;;) ++spins;
  }
#elif defined(DV_PRINTS)
  printf("reading %s\n", fileName);
  printf("<b>not markup</b>\n");
  fprintf(stderr, "warning: nothing to read\n");
#endif
#ifdef DV_LEAK
  {
    static void* volatile kept;
    kept = malloc(1000);
    memset((void*)kept, 1, 1000);
  }
#endif
#ifdef DV_LEAVE_DESCRIPTOR
  if (open("/dev/null", O_RDONLY) < 0) *errorText = "cannot open /dev/null";
#endif
#ifdef DV_CHANGE_FOLDER
  if (chdir("/") != 0) *errorText = "cannot change folder";
#endif
#ifdef DV_MEDDLE
  {
    static int meddled;
    if (!meddled++) {
      setlocale(LC_ALL, "C.UTF-8");
      umask(077);
      setenv("DV_MEDDLED", "yes", 1);
      signal(SIGUSR1, Ignore);
    }
  }
#endif
#ifdef DV_CONFORMING
  {
    /* Safe to call from two threads at once: each thread keeps its own answer. */
    char path[8192];
    static _Thread_local char signature[64];
    const char* failure;
    TFileStat st;
    if (fileName[0] == '/')
      snprintf(path, sizeof path, "%s", fileName);
    else
      snprintf(path, sizeof path, "%s/%s", loadFolder, fileName);
    int fd = open(path, O_RDONLY);
    if (fd < 0 || FileStat(fd, &st) != 0) {
      failure = fd < 0 ? "Cannot open the file" : "Cannot read the file";
      if (fd >= 0) close(fd);
      *errorText = failure;
      return "";
    }
    close(fd);
    if (S_ISDIR(st.st_mode)) {
      *errorText = "This is a folder, not a file";
      return "";
    }
#ifdef DV_SIZE_CUT
    *size = (int64_t)(uint32_t)st.st_size;
#else
    *size = (int64_t)st.st_size;
#endif
    *format = "conforming";
#ifdef DV_NONDETERMINISTIC
    snprintf(signature, sizeof signature, "SIZE-%lld-%lu", (long long)st.st_size, ++calls);
#else
    snprintf(signature, sizeof signature, "SIZE-%lld", (long long)st.st_size);
#endif
    return signature;
  }
#endif
#ifdef DV_LEAVE_PRESET
  return NULL;
#else
  *format = "Test format";
  *size = (int64_t)(DV_SIZE);
  *comment = reserved == 0 ? "Test comment" : "reserved was not 0";
#ifdef DV_ERROR_TEXT
  *errorText = DV_ERROR_TEXT;
#endif
#ifdef DV_ANSI_TEXTS
  *comment = "Sign\xE9 \xE0 la ma\xEEtre";
#endif
#ifdef DV_WINDOWS_FILE_SIZE
  {
    HANDLE file = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER bytes;
    *size = -1;
    if (file != INVALID_HANDLE_VALUE) {
      if (GetFileSizeEx(file, &bytes)) *size = bytes.QuadPart;
      CloseHandle(file);
    }
  }
#endif
#if defined(DV_ECHO_NAME)
  return Echo(fileName);
#elif defined(DV_ANSI_TEXTS)
  return "SIG-\xC9t\xE9";
#else
  return "SIG-" DV_VARIANT;
#endif
#endif
}
#endif

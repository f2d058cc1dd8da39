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
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dv_plugin.h"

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
  for (;;) pause();
}
#endif

#if defined(DV_CRASH_IN_THREAD) || defined(DV_LEFTOVER_THREAD)
static void* ThreadBody(void* argument) {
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
  return NULL;
}
#endif

#ifndef DV_WITHOUT_GETDLLTYPE
const char* dv_GetDllType(void) { return DV_TYPE_TEXT; }
#endif
#ifndef DV_WITHOUT_GETDLLINTERFACEVERSION
const char* dv_GetDllInterfaceVersion(void) { return "1.0"; }
#endif
const char* dv_GetPlugInName(void) {
#ifdef DV_PRINTS
  printf("name asked\n");
#endif
  return DV_VARIANT;
}
const char* dv_GetAuthor(void) {
#ifdef DV_CRASH_TEXT
  return (const char*)unmapped_address;
#else
  return "Test author";
#endif
}
const char* dv_GetVersion(void) { return "2.5"; }
const char* dv_GetDescription(void) { return "Line one\nLine two"; }
const char* dv_GetWebPage(void) { return "https://example.org/" DV_VARIANT; }
#ifndef DV_WITHOUT_GETEMAIL
const char* dv_GetEmail(void) { return DV_VARIANT "@example.org"; }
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

const char* dv_GetSignature(const char* fileName, uint32_t reserved, const char** format, int64_t* size,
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
  {
    pthread_t thread;
    pthread_create(&thread, NULL, ThreadBody, NULL);
    pthread_join(thread, NULL);
  }
#elif defined(DV_LEFTOVER_THREAD)
  {
    pthread_t thread;
    pthread_create(&thread, NULL, ThreadBody, NULL);
    pthread_detach(thread);
  }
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
#ifdef DV_LEAVE_PRESET
  return NULL;
#else
  *format = "Test format";
  *size = (int64_t)(DV_SIZE);
  *comment = reserved == 0 ? "Test comment" : "reserved was not 0";
#ifdef DV_ERROR_TEXT
  *errorText = DV_ERROR_TEXT;
#endif
#ifdef DV_ECHO_NAME
  return Echo(fileName);
#else
  return "SIG-" DV_VARIANT;
#endif
#endif
}
#endif

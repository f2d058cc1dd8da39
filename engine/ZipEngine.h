#ifndef DV_ENGINE_ZIPENGINE_H
#define DV_ENGINE_ZIPENGINE_H
/*
 * The zip engine (library dv_zip_engine: ZpInit, ZpSetOptions, ZpArchive) and the unzip
 * engine (library dv_unzip_engine: Wiz_SingleEntryUnzip). Plain C, so any caller can bind
 * them. Text is zero-terminated 8-bit text in the system's code page; the engines copy what
 * they keep. Booleans of the zip option record are written as -1 (true) or 0 (false); any
 * nonzero value counts as true.
 *
 * A file size limit reached while writing is reported as a write error: on their first
 * call the engines ignore SIGXFSZ, unless the program has chosen its disposition itself.
 */

#include <stdint.h>

#if defined(DV_ENGINE_BUILD)
#define DV_ENGINE_API __attribute__((visibility("default")))
#else
#define DV_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------------------- */

/* Unzip engine. */
enum {
  PK_OK = 0,      /* success */
  PK_WARN = 1,    /* warnings only: no entries, an unsafe name made safe, a file skipped */
  PK_ERR = 2,     /* CRC error or damaged entry data */
  PK_BADERR = 3,  /* severe error in the archive's structure */
  PK_MEM = 4,     /* out of memory (4 to 7) */
  PK_MEM2 = 5,
  PK_MEM3 = 6,
  PK_MEM4 = 7,
  PK_NOZIP = 9,   /* archive missing, not a zip, or its end record not found */
  PK_PARAM = 10,  /* bad arguments */
  PK_FIND = 11,   /* no entry matches the include names */
  PK_DISK = 50,   /* disk full while extracting */
  PK_EOF = 51,    /* entry data ends before its recorded size */
  PK_ABORT = 80,  /* stopped by the service callback */
  PK_BADPWD = 82  /* an encrypted entry was skipped: no password or a wrong one */
};

/* Zip engine. */
enum {
  ZE_OK = 0,
  ZE_EOF = 2,     /* unexpected end of the existing archive */
  ZE_FORM = 3,    /* the existing archive's structure is invalid */
  ZE_MEM = 4,     /* out of memory */
  ZE_LOGIC = 5,   /* internal logic error */
  ZE_BIG = 6,
  ZE_NOTE = 7,
  ZE_TEST = 8,
  ZE_ABORT = 9,   /* stopped by the service callback */
  ZE_TEMP = 10,   /* temporary file failure */
  ZE_READ = 11,   /* a file to add cannot be read */
  ZE_NONE = 12,   /* nothing to do */
  ZE_NAME = 13,   /* the archive to delete from has no entries */
  ZE_WRITE = 14,  /* the output cannot be written */
  ZE_CREAT = 15,  /* the output cannot be created */
  ZE_PARMS = 16,  /* bad arguments */
  ZE_OPEN = 18    /* a file to add exists but cannot be opened */
};

/* ---- Callbacks ---------------------------------------------------------------------- */

/* Engine text output, one message per call (lines end in '\n'). Returns the length.
 * While testing or extracting, a message about one entry comes between the service
 * callback for that entry and the next one, and begins with a blank; the closing summary
 * and the messages about the whole archive begin without one. */
typedef int (*TEnginePrintProc)(const char* text, uint32_t size);
/* Not called by these engines. */
typedef void (*TEngineSoundProc)(void);
/* PromptToOverwrite: asked before an existing file is replaced; nonzero replaces it. */
typedef int (*TEngineReplaceProc)(char* fileName);
/* Asked for the password of an encrypted entry. The engine zeroes `answer` (of `size`
 * bytes) first; a nonzero result with a non-empty answer supplies the password, anything
 * else skips the entry. */
typedef int (*TEnginePasswordProc)(char* answer, int32_t size, const char* prompt, const char* entryName);
/* Listing, once per entry: sizes, compression factor (percent saved, negative when the
 * data grew), the stored MS-DOS stamp as month 1-12, day 1-31, full year, hour, minute,
 * the folder separator of the name ('/'), the name, the method text ("Stored", "Defl:N",
 * "Defl:X", "Defl:F", "Defl:S", ...), CRC-32, and 1 when the entry is encrypted, else 0.
 * Sizes from 4 GiB on are reported as 0xFFFFFFFF; Wiz_ListedEntrySize gives them whole.
 * In names given to callbacks, a NUL byte of the stored name comes as the two characters \0,
 * as in the engine's messages. */
typedef void (*TEngineListEntryProc)(uint32_t ucsize, uint32_t csize, int32_t cfactor, uint32_t month,
                                     uint32_t day, uint32_t year, uint32_t hour, uint32_t minute,
                                     char separator, const char* name, const char* method, uint32_t crc,
                                     char encrypted);
/* Called before each entry is processed; a nonzero result stops the operation. The unzip
 * engine keeps the name valid until its next service callback or the end of the call, so
 * that the messages about the entry can be matched with it. */
typedef int (*TEngineServiceProc)(const char* entryName, uint32_t size);
/* Not called by these engines (a comment request is refused by ZpSetOptions). */
typedef int (*TEngineCommentProc)(char* comment, int32_t size);

/* How far a call has come: entries and bytes (their uncompressed size) done of the totals
 * of what the call works on. Called on the thread of the call, after each entry (adding a
 * large file, also while it is read); never while listing. */
typedef void (*TEngineProgressProc)(void* context, uint64_t entriesDone, uint64_t entriesTotal, uint64_t bytesDone,
                                    uint64_t bytesTotal);

/* ---- Records ------------------------------------------------------------------------ */

/* A progress observer for one call; `context` is handed back to `report`. */
typedef struct TEngineProgress {
  TEngineProgressProc report;
  void* context;
} TEngineProgress;


/* Unzip callback record. Null callbacks are skipped. The last five fields are filled
 * by the engine when it returns: totals over the selected entries. */
typedef struct TUnzipCallbacks {
  TEnginePrintProc print;
  TEngineSoundProc sound;
  TEngineReplaceProc replace;
  TEnginePasswordProc password;
  TEngineListEntryProc SendApplicationMessage;
  TEngineServiceProc ServCallBk;
  uint32_t TotalSizeComp;
  uint32_t TotalSize;
  uint32_t CompFactor;
  uint32_t NumMembers;
  uint16_t cchComment;
} TUnzipCallbacks;

/* Unzip option record. One of nvflag (list) and ntflag (test) selects the operation;
 * with neither the entries are extracted into lpszExtractDir (the current folder when
 * it is null or empty). */
typedef struct TUnzipOptions {
  int32_t ExtractOnlyNewer;  /* extract only when the entry is newer than the file */
  int32_t SpaceToUnderscore; /* blanks in extracted names become '_' */
  int32_t PromptToOverwrite; /* ask the replace callback before overwriting */
  int32_t fQuiet;            /* 0 all output, 1 less, 2 errors only */
  int32_t ncflag;            /* write to the console: not supported, must be 0 */
  int32_t ntflag;            /* test */
  int32_t nvflag;            /* list */
  int32_t nfflag;            /* freshen: only files that exist already (when extracting) */
  int32_t nzflag;            /* print the archive comment */
  int32_t ndflag;            /* keep the entries' folders */
  int32_t noflag;            /* overwrite existing files */
  int32_t naflag;            /* text conversion: not supported, must be 0 */
  int32_t nZIflag;           /* detailed listing: not supported, must be 0 */
  int32_t C_flag;            /* include and exclude names match without regard to case */
  int32_t fPrivilege;        /* restore the permissions stored with the entries */
  const char* lpszZipFN;     /* the archive */
  const char* lpszExtractDir;
} TUnzipOptions;

/* Zip callback record. */
typedef struct TZipCallbacks {
  TEnginePrintProc print;
  TEngineCommentProc comment;
  TEnginePasswordProc password;
  TEngineServiceProc service;
} TZipCallbacks;

/* Zip option record. Options this engine does not provide must be 0 (ZpSetOptions
 * refuses the record otherwise): Date, fSuffix, fEncrypt, fVolume, fExcludeDate,
 * fIncludeDate, fCRLF_LF, fLF_CRLF, fMove, fUpdate, fFreshen, fJunkSFX, fLatestTime,
 * fComment, fOffsets, fEncryption, fRepair. */
typedef struct TZipOptions {
  const char* Date;
  const char* szRootDir;     /* names to add are relative to this folder (null: current) */
  const char* szTempDir;     /* accepted; the temporary file always sits beside the archive */
  int32_t fTemp;
  int32_t fSuffix;
  int32_t fEncrypt;
  int32_t fSystem;           /* accepted; dot files are always included */
  int32_t fVolume;
  int32_t fExtra;            /* store extended time stamps and permissions */
  int32_t fNoDirEntries;     /* no entries for folders when recursing */
  int32_t fExcludeDate;
  int32_t fIncludeDate;
  int32_t fVerbose;
  int32_t fQuiet;
  int32_t fCRLF_LF;
  int32_t fLF_CRLF;
  int32_t fJunkDir;          /* store bare file names */
  int32_t fGrow;             /* add to an existing archive */
  int32_t fForce;
  int32_t fMove;
  int32_t fDeleteEntries;    /* delete the entries matching the names */
  int32_t fUpdate;
  int32_t fFreshen;
  int32_t fJunkSFX;
  int32_t fLatestTime;
  int32_t fComment;
  int32_t fOffsets;
  int32_t fPrivilege;
  int32_t fEncryption;
  int32_t fRecurse;          /* 1: recurse into folders */
  int32_t fRepair;
  char fLevel;               /* '0' stores, '1' to '9' deflate at that level */
} TZipOptions;

/* ---- Calls -------------------------------------------------------------------------- */

/* Zip engine. ZpInit keeps a copy of the callbacks (null: none); returns 1, or 0 for a
 * null record. ZpSetOptions keeps a copy of the options (and of their texts) for the
 * following ZpArchive calls; returns nonzero when accepted, 0 when refused (the previous
 * options stay). ZpArchive adds the names (file names or patterns relative to the
 * current folder or szRootDir) to the archive, or deletes the entries matching them;
 * returns a ZE_ code. */
DV_ENGINE_API int32_t ZpInit(const TZipCallbacks* callbacks);
DV_ENGINE_API int32_t ZpSetOptions(const TZipOptions* options);
DV_ENGINE_API int32_t ZpArchive(int32_t nameCount, const char* archiveName, const char* const* names);

/* Unzip engine: lists, tests or extracts the entries matching the include names (all
 * when there are none) and none of the exclude names; returns a PK_ code. */
DV_ENGINE_API int32_t Wiz_SingleEntryUnzip(int32_t includeCount, const char* const* includeNames,
                                           int32_t excludeCount, const char* const* excludeNames,
                                           const TUnzipOptions* options, TUnzipCallbacks* callbacks);

/* The same two calls, reporting their progress to `progress` (null: as above). */
DV_ENGINE_API int32_t ZpArchiveWithProgress(int32_t nameCount, const char* archiveName, const char* const* names,
                                            const TEngineProgress* progress);
DV_ENGINE_API int32_t Wiz_SingleEntryUnzipWithProgress(int32_t includeCount, const char* const* includeNames,
                                                       int32_t excludeCount, const char* const* excludeNames,
                                                       const TUnzipOptions* options, TUnzipCallbacks* callbacks,
                                                       const TEngineProgress* progress);

/* During the list callback, on its thread: the whole uncompressed size of the entry it
 * reports, which the callback's 32-bit argument cannot hold from 4 GiB on. 0 elsewhere. */
DV_ENGINE_API uint64_t Wiz_ListedEntrySize(void);

#ifdef __cplusplus
}
#endif

#endif

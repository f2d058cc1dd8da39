// dvhost32: holds one 32-bit Windows signature plug-in for the loader of another process and
// answers its requests (plugin/HostProtocol.h), as dvhost does for native libraries. It runs
// under Wine; whatever the plug-in does, crash, exit, hang, print or use the wrong calling
// convention, happens in here.
//
// Started by the loader with the protocol on standard input and output and the capture
// pipe on standard error; not meant to be run by hand.

#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/HostProtocol.h"
#include "plugin/HostServe.h"

// Calls `function` with `count` one-word arguments (pushed last to first) and returns what it
// left in EAX. `removed` receives how many bytes of arguments the callee took off the stack.
// The stack pointer is put back from this routine's own frame afterwards, so a callee of the
// wrong convention cannot unbalance the host.
extern "C" std::uint32_t DvCallCounted(const void* function, const std::uint32_t* arguments, std::uint32_t count,
                                       std::uint32_t* removed) __asm__("dv_call_counted");

// The frame: 8(%ebp) function, 12 arguments, 16 count, 20 removed; -16(%ebp) the stack
// pointer once the arguments are pushed. Only EBP is trusted after the call: every 32-bit
// Windows convention keeps it, and the rest is reloaded from the frame.
__asm__(R"(
    .text
    .globl dv_call_counted
    .p2align 4
dv_call_counted:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $4, %esp
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    # 16-byte aligned once the arguments are pushed, as compilers may assume.
    leal (,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
    addl %eax, %esp
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %esp, -16(%ebp)
    cld
    call *8(%ebp)
    movl %esp, %ecx
    subl -16(%ebp), %ecx
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace {

using dv::host::TCode;
using dv::host::TFrame;
using dv::host::TFrameWriter;

// What the program needs process-wide: the protocol's handles (the fault filter writes to
// the reply handle too) and the lock that keeps every frame whole.
HANDLE RequestHandle = INVALID_HANDLE_VALUE;
HANDLE ReplyHandle = INVALID_HANDLE_VALUE;
CRITICAL_SECTION ReplyLock;

constexpr std::uint32_t TextCallRemoves = 0;
constexpr std::uint32_t SignatureCallRemoves = 24;
// Wine's code page of Unix file names.
constexpr UINT UnixCodePage = 65010;

[[noreturn]] void EndNow(UINT status) {
  // No clean-up of the plug-in runs, no debugger or crash dialog starts.
  ::TerminateProcess(::GetCurrentProcess(), status);
  ::ExitProcess(status);
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::wstring Wide(UINT codePage, const std::string& text) {
  if (text.empty()) return {};
  DWORD flags = codePage == CP_UTF8 || codePage == UnixCodePage ? 0 : MB_PRECOMPOSED;
  int size = ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The system's text for an error, with its number: "Module not found. (error 126)". A text
// that names its file ("Bad EXE format for %1.") gets `file`.
std::string ErrorText(DWORD error, const std::wstring& file = L"the file") {
  wchar_t* message = nullptr;
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text = length && message ? std::wstring(message, length) : std::wstring();
  if (message) ::LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (auto at = text.find(L"%1"); at != std::wstring::npos) text.replace(at, 2, file);
  std::string result = Utf8(text);
  if (result.empty()) result = "system error";
  return result + " (error " + std::to_string(error) + ")";
}

void WriteAll(const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(ReplyHandle, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0)
      EndNow(0); // the loader is gone
    bytes += written;
    size -= written;
  }
}

void Reply(TFrameWriter& frame) {
  const auto& bytes = frame.Bytes();
  ::EnterCriticalSection(&ReplyLock);
  // What the plug-in printed reaches the capture pipe before the reply that follows it.
  std::fflush(nullptr);
  WriteAll(bytes.data(), bytes.size());
  ::LeaveCriticalSection(&ReplyLock);
}

void ReplyFailed(const std::string& reason) {
  TFrameWriter frame(TCode::Failed);
  frame.Text(reason);
  Reply(frame);
}

void ReplyWrongConvention(std::uint32_t removed, std::uint32_t expected) {
  TFrameWriter frame(TCode::WrongConvention);
  frame.U32(removed).U32(expected);
  Reply(frame);
}

const char* FaultName(DWORD code) {
  switch (code) {
  case EXCEPTION_ACCESS_VIOLATION: return "access violation";
  case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
  case EXCEPTION_INT_OVERFLOW: return "integer overflow";
  case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
  case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
  case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
  case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
  case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
  case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
  case EXCEPTION_BREAKPOINT: return "breakpoint";
  case EXCEPTION_FLT_DENORMAL_OPERAND:
  case EXCEPTION_FLT_DIVIDE_BY_ZERO:
  case EXCEPTION_FLT_INEXACT_RESULT:
  case EXCEPTION_FLT_INVALID_OPERATION:
  case EXCEPTION_FLT_OVERFLOW:
  case EXCEPTION_FLT_STACK_CHECK:
  case EXCEPTION_FLT_UNDERFLOW: return "floating-point fault";
  default: return nullptr;
  }
}

// Runs on the faulting thread, maybe with little stack left and a broken heap: the frame is
// built in place, and the process ends right after it.
LONG WINAPI ReportFault(EXCEPTION_POINTERS* pointers) {
  DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
  char text[64];
  int length;
  if (const char* name = FaultName(code))
    length = std::snprintf(text, sizeof text, "%s (0x%08lX)", name, static_cast<unsigned long>(code));
  else
    length = std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
  if (length < 0) length = 0;
  std::uint8_t frame[8 + 4 + sizeof text];
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, 4 + static_cast<std::uint32_t>(length));
  put(4, static_cast<std::uint32_t>(TCode::Crashed));
  put(8, static_cast<std::uint32_t>(length));
  for (int i = 0; i < length; ++i) frame[12 + i] = static_cast<std::uint8_t>(text[i]);
  // Never released: nothing else is written after it.
  ::EnterCriticalSection(&ReplyLock);
  DWORD written = 0;
  ::WriteFile(ReplyHandle, frame, 12 + static_cast<DWORD>(length), &written, nullptr);
  EndNow(static_cast<UINT>(code));
}

// The host's fault handling, taken back after the plug-in ran: a library that installs a
// filter of its own (in its start-up code or in a call) or resets the error mode would have
// its next fault end the host through Wine's debugger, with an exit status that says nothing.
void TakeBackFaults() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(ReportFault);
}

// The protocol gets handles of its own; the plug-in's standard output joins its standard
// error in the capture pipe, and its standard input reads nothing, both for the system's
// handles and the C runtime's descriptors, which a mingw plug-in shares with this program.
void TakeOverStandardStreams() {
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, ::GetStdHandle(STD_INPUT_HANDLE), self, &RequestHandle, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
      !::DuplicateHandle(self, ::GetStdHandle(STD_OUTPUT_HANDLE), self, &ReplyHandle, 0, FALSE, DUPLICATE_SAME_ACCESS))
    EndNow(120);
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) EndNow(120);
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  ::SetStdHandle(STD_INPUT_HANDLE, null);
  int nullFd = ::_open("NUL", _O_RDONLY | _O_BINARY);
  if (nullFd < 0 || ::_dup2(nullFd, 0) != 0 || ::_dup2(2, 1) != 0) EndNow(120);
  ::_close(nullFd);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

// Blocks for the next request; false when the loader closes the channel.
bool ReadRequest(dv::host::TFrameBuffer& buffer, TFrame& frame) {
  while (!buffer.Take(frame)) {
    std::uint8_t chunk[4096];
    DWORD got = 0;
    if (!::ReadFile(RequestHandle, chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
    buffer.Append(chunk, got);
  }
  return true;
}

std::string Measured(const char* text) { return text ? std::string(text) : std::string(); }

std::string CurrentFolder() {
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(size, L'\0');
  DWORD length = ::GetCurrentDirectoryW(size, folder.data());
  folder.resize(length < size ? length : 0);
  return Utf8(folder);
}

// Busy bytes of every heap of the process.
std::uint64_t HeapBytes() {
  HANDLE heaps[256];
  DWORD count = ::GetProcessHeaps(256, heaps);
  if (count > 256) count = 256;
  std::uint64_t busy = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (!::HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    ::HeapUnlock(heaps[i]);
  }
  return busy;
}

// Handles this process holds. Wine answers GetProcessHandleCount with 0, and its list of
// every process's handles crashes its server when another process ends meanwhile: the
// handle values are probed in this process's own table instead, until a long run of free
// values follows the last one in use.
std::uint32_t HandleCount() {
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles) && handles > 0) return handles;
  constexpr std::uintptr_t Step = 4, FreeRun = 256, Highest = 1u << 24;
  std::uint32_t own = 0;
  std::uintptr_t free = 0;
  for (std::uintptr_t value = Step; value < Highest && free < FreeRun; value += Step) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++own;
      free = 0;
    } else {
      ++free;
    }
  }
  return own;
}

std::uint32_t ThreadCount() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::uint32_t count = 0;
  DWORD self = ::GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++count;
  ::CloseHandle(snapshot);
  return count;
}

dv::host::THostFigures MeasureProcess() {
  dv::host::THostFigures figures;
  // The heap first, before this measurement allocates anything of its own.
  figures.HeapBytes = HeapBytes();
  figures.HeapKnown = true;
  figures.Descriptors = HandleCount();
  figures.Threads = ThreadCount();
  figures.Folder = CurrentFolder();
  figures.Umask = 0;
  const char* locale = std::setlocale(LC_ALL, nullptr);
  figures.Locale = locale ? locale : "";
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* variable = block; *variable; variable += std::wcslen(variable) + 1)
      figures.Environment.append(Utf8(variable)).append("\n");
    ::FreeEnvironmentStringsW(block);
  }
  return figures;
}

// The two calls of CallSignatureTwice start together.
struct TTwinStart {
  std::atomic<int> Started{0};
};

class THost {
public:
  THost() {
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll"))
      FDosName = reinterpret_cast<TDosName>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
    // Wine's Unix code page, where this Wine knows it; UTF-8 otherwise.
    FUnixCodePage = ::MultiByteToWideChar(UnixCodePage, 0, "a", 1, nullptr, 0) > 0 ? UnixCodePage : CP_UTF8;
  }

  void Open(const std::string& name) {
    std::wstring path = DosName(name);
    if (path.empty()) return ReplyFailed(name + ": no Windows name for this file");
    std::string shown = Utf8(path);
    // Opening a named pipe or a device would block or read a stream: only regular files.
    // Wine reports a named pipe, a socket or a device as an invalid parameter.
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_INVALID_PARAMETER || (error == ERROR_SUCCESS && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))))
      return ReplyFailed(shown + ": not a regular file");
    if (error != ERROR_SUCCESS) return ReplyFailed(shown + ": " + ErrorText(error));
    HMODULE opened = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD loadError = opened ? ERROR_SUCCESS : ::GetLastError();
    TakeBackFaults();
    if (!opened) {
      std::string reason = shown + ": " + ErrorText(loadError, path.substr(path.find_last_of(L'\\') + 1));
      // "Module not found" of a file that is there: one of the DLLs it imports is missing.
      if (loadError == ERROR_MOD_NOT_FOUND) {
        std::string missing = MissingImports(path);
        if (!missing.empty()) reason = shown + ": it needs " + missing + ", not found";
      }
      return ReplyFailed(reason);
    }
    // The same library again keeps its mapping: the old reference goes once the new is held.
    if (FLibrary) ::FreeLibrary(FLibrary);
    FLibrary = opened;
    TFrameWriter frame(TCode::Opened);
    frame.U64(reinterpret_cast<std::uintptr_t>(opened));
    Reply(frame);
  }

  void FindExports(const std::vector<std::string>& names) {
    std::vector<std::uint64_t> addresses;
    for (const auto& name : names) addresses.push_back(reinterpret_cast<std::uintptr_t>(Export(name)));
    auto frame = dv::host::ExportsReply(addresses);
    Reply(frame);
  }

  void CallTexts(const std::vector<std::string>& names, bool keepNull) {
    for (const auto& name : names) {
      const void* function = Export(name);
      if (!function) return ReplyFailed("export " + name + " not found");
      std::uint32_t removed = 0;
      auto text = reinterpret_cast<const char*>(DvCallCounted(function, nullptr, 0, &removed));
      TakeBackFaults();
      if (removed != TextCallRemoves) return ReplyWrongConvention(removed, TextCallRemoves);
      TFrameWriter frame(keepNull ? TCode::MaybeText : TCode::Text);
      if (keepNull) frame.U32(text ? 0 : 1);
      frame.Text(Measured(text));
      Reply(frame);
    }
  }

  void CallSignature(const std::string& fileName, std::uint32_t reserved) {
    const void* function = Export("dv_GetSignature");
    if (!function) return ReplyFailed("export dv_GetSignature not found");
    TSignatureCopy copy = CallOnce(function, fileName, reserved);
    TakeBackFaults();
    if (copy.Removed != SignatureCallRemoves) return ReplyWrongConvention(copy.Removed, SignatureCallRemoves);
    ReplySignature(copy);
  }

  // Both calls start together; each copies its results as soon as it returns, as a host
  // with two threads would.
  void CallSignatureTwice(const std::string& fileName, std::uint32_t reserved) {
    const void* function = Export("dv_GetSignature");
    if (!function) return ReplyFailed("export dv_GetSignature not found");
    TTwinStart start;
    TTwinCall calls[2] = {{function, &fileName, reserved, &start, {}}, {function, &fileName, reserved, &start, {}}};
    HANDLE threads[2] = {};
    for (int i = 0; i < 2; ++i) {
      threads[i] = ::CreateThread(nullptr, 0, &THost::TwinCall, &calls[i], 0, nullptr);
      if (!threads[i]) EndNow(122); // the other thread would wait for its twin for ever
    }
    ::WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    TakeBackFaults();
    for (HANDLE thread : threads) ::CloseHandle(thread);
    for (const auto& call : calls)
      if (call.Copy.Removed != SignatureCallRemoves) return ReplyWrongConvention(call.Copy.Removed, SignatureCallRemoves);
    for (const auto& call : calls) ReplySignature(call.Copy);
  }

  void Close() {
    if (!FLibrary) return ReplyFailed("no library is open");
    HMODULE library = FLibrary;
    FLibrary = nullptr;
    const DWORD freeError = ::FreeLibrary(library) ? ERROR_SUCCESS : ::GetLastError();
    TakeBackFaults();
    if (freeError != ERROR_SUCCESS) return ReplyFailed(ErrorText(freeError));
    TFrameWriter done(TCode::Done);
    Reply(done);
  }

  void SetFolder(const std::string& folder) {
    std::wstring path = DosName(folder);
    if (path.empty() || !::SetCurrentDirectoryW(path.c_str())) {
      DWORD error = path.empty() ? ERROR_PATH_NOT_FOUND : ::GetLastError();
      return ReplyFailed(folder + ": " + ErrorText(error));
    }
    TFrameWriter done(TCode::Done);
    Reply(done);
  }

  void CodePage() {
    TFrameWriter number(TCode::Number);
    number.U32(::GetACP());
    Reply(number);
  }

  void Measure() {
    TFrameWriter figures(TCode::Figures);
    dv::host::WriteFigures(figures, MeasureProcess());
    Reply(figures);
  }

  void Failed(const std::string& reason) { ReplyFailed(reason); }

  // The name a plug-in gets for a Unix file name, in the code page of its texts.
  void PassedName(const std::string& name) {
    bool absolute = !name.empty() && name[0] == '/';
    std::wstring wide;
    if (absolute) {
      wide = DosName(name);
    } else {
      wide = Wide(FUnixCodePage, name);
      for (auto& c : wide)
        if (c == L'/') c = L'\\';
    }
    bool lossy = false;
    std::string passed = Ansi(wide, lossy);
    // A character the code page lacks, or a trailing space or dot that Windows drops (and
    // then opens another file): an existing file still has a short name that fits.
    if (lossy || Altered(name)) {
      bool shortLossy = false;
      std::wstring shortName = ShortName(name, absolute);
      std::string fitted = Ansi(shortName, shortLossy);
      if (!shortName.empty() && !shortLossy) passed = fitted;
    }
    TFrameWriter frame(TCode::Text);
    frame.Text(passed);
    Reply(frame);
  }

private:
  using TDosName = const WCHAR*(CDECL*)(const char*);

  // The DLLs that the library at `path` imports directly and that are found neither beside
  // it nor on the system's search path, comma-separated; empty when all are there or the
  // file's import table cannot be read.
  static std::string MissingImports(const std::wstring& path) {
    HMODULE image = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!image) return {};
    // A module mapped as a resource carries flags in its low bits.
    const auto* base = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(image) & ~std::uintptr_t(3));
    std::string missing;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IMPORT && imports.VirtualAddress != 0 &&
        imports.VirtualAddress < nt->OptionalHeader.SizeOfImage) {
      const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
      const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
      const auto* end = base + nt->OptionalHeader.SizeOfImage;
      for (; reinterpret_cast<const std::uint8_t*>(entry + 1) <= end && entry->Name != 0; ++entry) {
        if (entry->Name >= nt->OptionalHeader.SizeOfImage) break;
        const char* name = reinterpret_cast<const char*>(base + entry->Name);
        const std::size_t length = ::strnlen(name, static_cast<std::size_t>(end - reinterpret_cast<const std::uint8_t*>(name)));
        const std::string dll(name, length);
        const std::wstring wide = Wide(CP_ACP, dll);
        wchar_t found[MAX_PATH];
        if (::SearchPathW(folder.c_str(), wide.c_str(), nullptr, MAX_PATH, found, nullptr) == 0 &&
            ::SearchPathW(nullptr, wide.c_str(), nullptr, MAX_PATH, found, nullptr) == 0 && !::GetModuleHandleW(wide.c_str()))
          missing += (missing.empty() ? "" : ", ") + dll;
      }
    }
    ::FreeLibrary(image);
    return missing;
  }

  // The five results of one call, copied as soon as it returns.
  struct TSignatureCopy {
    std::string Signature, Format, Comment, ErrorText;
    std::int64_t Size = 0;
    std::uint32_t Removed = SignatureCallRemoves;
  };

  struct TTwinCall {
    const void* Function;
    const std::string* FileName;
    std::uint32_t Reserved;
    TTwinStart* Start;
    TSignatureCopy Copy;
  };

  static DWORD WINAPI TwinCall(void* argument) {
    auto& call = *static_cast<TTwinCall*>(argument);
    call.Start->Started.fetch_add(1);
    while (call.Start->Started.load() < 2) ::SwitchToThread();
    call.Copy = CallOnce(call.Function, *call.FileName, call.Reserved);
    return 0;
  }

  static TSignatureCopy CallOnce(const void* function, const std::string& fileName, std::uint32_t reserved) {
    static const char empty[] = "";
    const char* format = empty;
    const char* comment = empty;
    const char* errorText = empty;
    std::int64_t size = 0;
    auto word = [](const void* pointer) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)); };
    const std::uint32_t arguments[6] = {word(fileName.c_str()), reserved, word(&format), word(&size), word(&comment), word(&errorText)};
    TSignatureCopy copy;
    auto signature = reinterpret_cast<const char*>(DvCallCounted(function, arguments, 6, &copy.Removed));
    if (copy.Removed != SignatureCallRemoves) return copy;
    copy.Signature = Measured(signature);
    copy.Format = Measured(format);
    copy.Comment = Measured(comment);
    copy.ErrorText = Measured(errorText);
    copy.Size = size;
    return copy;
  }

  static void ReplySignature(const TSignatureCopy& copy) {
    TFrameWriter frame(TCode::Signature);
    frame.Text(copy.Signature).Text(copy.Format).I64(copy.Size).Text(copy.Comment).Text(copy.ErrorText);
    Reply(frame);
  }

  // The Windows name of a Unix path; outside Wine the name is taken as a UTF-8 Windows name.
  std::wstring DosName(const std::string& unixPath) const {
    if (!FDosName) return Wide(CP_UTF8, unixPath);
    const WCHAR* dos = FDosName(unixPath.c_str());
    if (!dos) return {};
    std::wstring result(dos);
    ::HeapFree(::GetProcessHeap(), 0, const_cast<WCHAR*>(dos));
    return result;
  }

  // Whether Windows reads a component of the name otherwise than it is written.
  static bool Altered(const std::string& name) {
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      std::string component = name.substr(start, end - start);
      if (!component.empty() && component != "." && component != ".." &&
          (component.back() == ' ' || component.back() == '.'))
        return true;
      start = end + 1;
    }
    return false;
  }

  // The Windows name of an existing file, each component that the code page or Windows
  // would change replaced by the short name Wine gives it; empty when one has none.
  std::wstring ShortName(const std::string& name, bool absolute) const {
    std::wstring result = absolute ? DosName("/") : std::wstring();
    if (absolute && result.empty()) return {};
    std::size_t start = 0;
    while (start < name.size()) {
      std::size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      std::string component = name.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      std::wstring wide = Wide(FUnixCodePage, component);
      bool lossy = false;
      Ansi(wide, lossy);
      if (!result.empty() && result.back() != L'\\') result += L'\\';
      if (!lossy && !Altered(component)) {
        result += wide;
        continue;
      }
      // Looked for among the folder's entries: a name given to FindFirstFile is read as
      // Windows reads it, trailing spaces and dots dropped.
      WIN32_FIND_DATAW entry;
      HANDLE search = ::FindFirstFileW((result + L"*").c_str(), &entry);
      if (search == INVALID_HANDLE_VALUE) return {};
      std::wstring found;
      do {
        if (wide == entry.cFileName) found = entry.cAlternateFileName;
      } while (found.empty() && ::FindNextFileW(search, &entry));
      ::FindClose(search);
      if (found.empty() || found.find(L'\\') != std::wstring::npos) return {};
      result += found;
    }
    return result;
  }

  static std::string Ansi(const std::wstring& wide, bool& lossy) {
    lossy = false;
    if (wide.empty()) return {};
    BOOL usedDefault = FALSE;
    int size = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, &usedDefault);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, &usedDefault);
    lossy = usedDefault != FALSE;
    return text;
  }

  const void* Export(const std::string& name) const {
    return FLibrary ? reinterpret_cast<const void*>(::GetProcAddress(FLibrary, name.c_str())) : nullptr;
  }

  HMODULE FLibrary = nullptr;
  TDosName FDosName = nullptr;
  UINT FUnixCodePage = CP_UTF8;
};

} // namespace

int main() {
  ::InitializeCriticalSection(&ReplyLock);
  TakeOverStandardStreams();
  TakeBackFaults();

  TFrameWriter hello(TCode::Hello);
  hello.U32(dv::host::ProtocolVersion);
  Reply(hello);

  THost host;
  try {
    dv::host::ServeRequests(host, ReadRequest);
  } catch (const dv::host::EProtocolError&) {
    EndNow(121);
  }
  // Without running the plug-in's clean-up: a release must not wait on it.
  EndNow(0);
}

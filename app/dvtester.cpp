// The tester program: started in the folder whose plug-ins it tests.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "QtUiHooks.h"
#include "TesterApplication.h"
#include "archive/dvZip.h"
#include "main.h"
#include "platform/Version.h"

namespace {

// Also the source of the manual page: keep it in the shape manual page tools read.
constexpr const char* Help =
    "Usage: dvtester [--help | --version]\n"
    "Tests Dravonel signature plug-ins in a window. The plug-ins are the entries of the\n"
    "folder the program is started in whose names end in .dll or .so (any case).\n"
    "\n"
    "  Load dll        lists every plug-in of the folder with \"Loaded\" or the reason it\n"
    "                  was refused\n"
    "  Get Signature   runs the selected plug-in on the file named under \"File to\n"
    "                  process\" and shows signature, format, size and comment\n"
    "  Unload dll      releases the plug-in and empties the list\n"
    "\n"
    "A plug-in that crashes is reported in a message box; the window goes on.\n"
    "\n"
    "Options:\n"
    "  --help          print this text\n"
    "  --version       print the version\n"
    "\n"
    "Qt's own options, such as -platform NAME, are accepted too.\n";

} // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Answered before the application object exists, so that they need no display.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    if (std::strcmp(argv[1], "--help") == 0)
      std::fputs(Help, stdout);
    else
      std::printf("%s\n", dv::VersionLine("dvtester").c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  dv::TTesterApplication application(argc, argv);
  dv::InstallQtUiHooks();
  int result = 1;
  {
    std::optional<dv::TGlobalZipScope> zip;
    try {
      // The zip back end exists before the window and goes after it.
      zip.emplace();
    } catch (const std::exception& error) {
      dv::ShowException(error);
      dv::ui::ResetHooks();
      return 1;
    }
    dv::TForm1 form;
    form.show();
    result = application.exec();
  }
  dv::ui::ResetHooks();
  return result;
}

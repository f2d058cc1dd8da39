// dvcheck: the tester's workflow without a window, for scripts and continuous integration
// of plug-in authors. It works in the current folder, as the tester does.

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Version.h"
#include "plugin/CrcPlugIn.h"

namespace {

constexpr const char* Usage =
    "Usage: dvcheck list\n"
    "  or:  dvcheck info NAME\n"
    "  or:  dvcheck sign NAME FILE\n"
    "  or:  dvcheck --help | --version\n";

constexpr const char* Help =
    "Checks Dravonel signature plug-ins the way the tester does, in the current folder.\n"
    "\n"
    "  list            every entry whose name ends in .dll or .so (any case), folders\n"
    "                  included, in name order, each loaded twice; one line per entry:\n"
    "                  NAME<TAB>Loaded, or NAME<TAB>the reason it was refused\n"
    "  info NAME       loads NAME and prints its Name, Author, Version, Webpage, Email,\n"
    "                  Interface and Description\n"
    "  sign NAME FILE  loads NAME and asks it for the signature of FILE, passed exactly as\n"
    "                  given; prints signature, format, size, comment, and the plug-in's\n"
    "                  error text when it is not blank\n"
    "\n"
    "NAME is a library of the current folder; with a folder part it is loaded from there.\n"
    "A plug-in that crashes is reported, not fatal.\n"
    "\n"
    "Exit status: 0 on success; 1 when a library is refused, a plug-in crashes or reports\n"
    "an error (the message goes to standard error); 2 for a usage error.\n"
    "\n"
    "Options:\n"
    "  --help          print this text\n"
    "  --version       print the version\n";

int UsageError(const char* why) {
  std::fprintf(stderr, "dvcheck: %s\n%s", why, Usage);
  return 2;
}

// Loads a library as selecting its row in the tester does: the file-name setter loads,
// then Load runs once more.
void LoadAsSelected(dv::TCrcPlugIn& plugIn, const std::string& name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string::npos) plugIn.SetPath(slash == 0 ? "/" : name.substr(0, slash));
  plugIn.SetFileName(name);
  plugIn.Load();
}

void ReportFailure(const dv::TCrcPlugIn& plugIn, const dv::Exception& error) {
  std::fprintf(stderr, "%s\n", error.Message().c_str());
  if (!plugIn.LastOpenError().empty() && dynamic_cast<const dv::EDllNotFound*>(&error))
    std::fprintf(stderr, "  (%s)\n", plugIn.LastOpenError().c_str());
}

int List() {
  dv::TCrcPlugIn plugIn;
  plugIn.Unload();
  int status = 0;
  for (const auto& name : dv::PlugInFileNames(".")) {
    std::string result = "Loaded";
    try {
      plugIn.SetFileName(name);
      plugIn.Load();
    } catch (const dv::Exception& error) {
      result = error.Message();
      status = 1;
    }
    std::printf("%s\t%s\n", name.c_str(), result.c_str());
  }
  return status;
}

int Info(const std::string& name) {
  dv::TCrcPlugIn plugIn;
  try {
    LoadAsSelected(plugIn, name);
  } catch (const dv::Exception& error) {
    ReportFailure(plugIn, error);
    return 1;
  }
  std::printf("Name: %s\n", plugIn.PlugInName().c_str());
  std::printf("Author: %s\n", plugIn.Author().c_str());
  std::printf("Version: %s\n", plugIn.Version().c_str());
  std::printf("Webpage: %s\n", plugIn.WebPage().c_str());
  std::printf("Email: %s\n", plugIn.Email().c_str());
  std::printf("Interface: %s\n", plugIn.InterfaceVersion().c_str());
  std::printf("Description: %s\n", plugIn.Description().c_str());
  return 0;
}

int Sign(const std::string& name, const std::string& file) {
  dv::TCrcPlugIn plugIn;
  dv::TSignatureResult result;
  try {
    LoadAsSelected(plugIn, name);
    result = plugIn.CallSignature(file);
  } catch (const dv::Exception& error) {
    ReportFailure(plugIn, error);
    return 1;
  }
  std::printf("File signature : %s\n", result.Signature.c_str());
  std::printf("Format : %s\n", result.Format.c_str());
  std::printf("Size : %lld\n", static_cast<long long>(result.Size));
  std::printf("Comment : %s\n", result.Comment.c_str());
  if (!result.HasErrorText()) return 0;
  std::printf("Error : %s\n", result.ErrorText.c_str());
  std::fprintf(stderr, "%s\n", result.ErrorText.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc < 2) return UsageError("no command given");
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::printf("%s\n%s", Usage, Help);
    return 0;
  }
  if (command == "--version") {
    std::printf("%s\n", dv::VersionLine("dvcheck").c_str());
    return 0;
  }
  int status;
  if (command == "list" && argc == 2)
    status = List();
  else if (command == "info" && argc == 3)
    status = Info(argv[2]);
  else if (command == "sign" && argc == 4)
    status = Sign(argv[2], argv[3]);
  else if (command == "list" || command == "info" || command == "sign")
    return UsageError(("wrong number of arguments for " + command).c_str());
  else
    return UsageError(("unknown command " + command).c_str());
  if (std::fflush(stdout) != 0) return 1;
  return status;
}

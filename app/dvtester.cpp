// The tester program: started in the folder whose plug-ins it tests.
#include <clocale>
#include <exception>
#include <optional>

#include "QtUiHooks.h"
#include "TesterApplication.h"
#include "archive/dvZip.h"
#include "main.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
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

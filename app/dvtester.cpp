// The tester program: started in the folder whose plug-ins it tests.
#include <clocale>

#include "QtUiHooks.h"
#include "TesterApplication.h"
#include "main.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  dv::TTesterApplication application(argc, argv);
  dv::InstallQtUiHooks();
  dv::TForm1 form;
  form.show();
  const int result = application.exec();
  dv::ui::ResetHooks();
  return result;
}

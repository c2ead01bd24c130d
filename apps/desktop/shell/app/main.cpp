// orvane-desktop: the window, the tray and the supervisor of quillet serve.
#include "apps/desktop/shell/app/app.h"

int main(int argc, char** argv) { desktop::app::Run(argc, argv, desktop::pages::BuiltPage()); }

// Lumora desktop: no command-line options, no configuration file, no log file.
#include "app/startup.h"

int main() { lumora::app::run_process(); }

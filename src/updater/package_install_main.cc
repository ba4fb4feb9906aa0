/*
 * Hands the command line to run_update_installer and exits with its status.
 */
#include "updater/package_install.h"

int main(int argc, char** argv) { return lumora::updater::run_update_installer(argc, argv); }

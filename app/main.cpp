/*
 * Program entry, ending the process with applicationMain's status through std::exit.
 */
#include <cstdlib>

#include "app/application_main.h"

int main(int argc, char** argv) { std::exit(quilm::app::applicationMain(argc, argv)); }

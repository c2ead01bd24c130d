/*
 * Passes the command line to Execute, whose result becomes the exit status.
 */
#include "cmd/quillet/cmd/commands.h"

int main(int argc, char** argv) { return quillet::cmd::Execute(argc, argv); }

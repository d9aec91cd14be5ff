/*
 * Runs the shared master program with kBuildA; its result becomes the exit status.
 */
#include "master/app/program.h"

int main(int argc, char** argv) { return hart::MasterMain(hart::kBuildA, argc, argv); }

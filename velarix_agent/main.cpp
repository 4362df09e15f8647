/*
 * Hands the command line to velarix::run, whose result becomes the exit status.
 */
#include "velarix_agent/launcher.hpp"

int main(int argc, char** argv) { return velarix::run(argc, argv); }

/* The program's entry: everything happens in XmelMain, which tests and
 * sanitizer runs can call too. */
#include "shell/shell.h"

int main(int argc, char** argv) { return XmelMain(argc, argv); }

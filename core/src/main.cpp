// Core: the background service that drives the lighting. Everything lives in core_entry.

#include "entry/core_main.h"

int main(int argc, char** argv) { return entry::core_main(argc, argv); }

#pragma once
// The shell's program: single instance, start-up branches, the window and its bridge.

namespace tevra {

// Runs the shell and gives the process's exit code.
int run(int argc, char** argv);

}  // namespace tevra

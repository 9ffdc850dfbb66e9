// qcnode-sign: the client's signing tool (run/qcnode_tn/qcnode/signtool).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "run/qcnode_tn/qcnode/signtool/signtool.h"

// Hands the arguments after the program name, the standard streams and whether input is a terminal
// to RunSignTool, whose result becomes the exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qc::run::qcnode_tn::qcnode::signtool::RunSignTool(
      args, {std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1});
}

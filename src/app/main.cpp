#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "src/app/exec_mode.h"

int main(int argc, char** argv) {
  CLI::App cli{"qx-vantrel: open, repair and export PST and OST archives"};
  std::string exec_request;
  cli.add_option("--exec", exec_request, "run one engine request (CommandRequest JSON) and print its reply");
  CLI11_PARSE(cli, argc, argv);
  if (cli.count("--exec") > 0) return qx::run_exec_mode(exec_request);
  std::fputs("qx-vantrel: the desktop window is not available in this build yet.\n", stderr);
  return 1;
}

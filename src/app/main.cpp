#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  CLI::App app{"qx-vantrel: open, repair and export PST and OST archives"};
  std::string exec_request;
  app.add_option("--exec", exec_request, "run one engine request (JSON) and print its reply");
  CLI11_PARSE(app, argc, argv);
  if (!exec_request.empty()) {
    std::puts("{\"error\":\"The engine is not available in this build yet.\"}");
    return 1;
  }
  std::fputs("qx-vantrel: the desktop window is not available in this build yet.\n", stderr);
  return 1;
}

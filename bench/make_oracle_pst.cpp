// Writes the writer's oracle archive and its manifest:
//
//   make_oracle_pst OUTPUT.pst MANIFEST.json [BULK_MESSAGES]
//
// then `python3 bench/pst_oracle_check.py OUTPUT.pst MANIFEST.json` compares
// it with what pffexport and readpst extract. BULK_MESSAGES (default 20,000)
// sets the size of the folder that goes through the rows-file path.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/pst_writer/pst_oracle_corpus.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_oracle_pst OUTPUT.pst MANIFEST.json [BULK_MESSAGES]\n");
    return 2;
  }
  qx::oracle::CorpusOptions options;
  if (argc > 3) options.bulk_messages = std::strtoull(argv[3], nullptr, 10);
  auto session = qx::PstStreamSession::create(std::filesystem::path(argv[1]));
  if (!session) {
    std::fprintf(stderr, "make_oracle_pst: %s\n", session.error().render().c_str());
    return 1;
  }
  auto manifest = qx::oracle::write_oracle_corpus(*session, options);
  if (!manifest) {
    std::fprintf(stderr, "make_oracle_pst: %s\n", manifest.error().render().c_str());
    return 1;
  }
  if (auto done = session->finalize(); !done) {
    std::fprintf(stderr, "make_oracle_pst: %s\n", done.error().render().c_str());
    return 1;
  }
  std::ofstream(argv[2]) << manifest->dump(1);
  return 0;
}

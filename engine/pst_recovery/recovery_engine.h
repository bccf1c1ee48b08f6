// The recovery engine: rebuilds the folders and items of a PST or OST file,
// healthy or damaged, from whatever header, B-tree pages, blocks and heaps
// survive, and streams them into a RecoverySink.
//
// Phases: (1) the header when it is valid, else the layout and encoding
// found from the pages; the live B-trees where they validate, and every
// aligned B-tree page whose trailer checks (with a deep scan also every data
// block by its trailer at each 64-byte boundary, and pages off the page
// grid); (2) the rebuilt indexes, in bounded memory, spilling to a per-run
// folder `.qx_rec_idx_<unique>` in the output folder; (3) the folder tree and
// the items, with Lost & Found and, with a deep scan, deleted items and
// header fragments from slack space; (4) text clean-up of carved bodies.
// The source is only read.
#pragma once

#include <expected>
#include <string>

#include "engine/pst_recovery/recovery_types.h"

namespace qx {

// `output_folder` is the folder (the recovery workspace root) for the
// per-run index folder. Progress events never go backwards and come at most
// ten a second; `cancel` is polled between units of work (also from the
// pool threads that read messages, so it must be safe to call from any
// thread), and a cancelled run ends with "Recovery cancelled by user". A
// sink error ends the run with the sink's text.
std::expected<RecoverySummary, std::string> run_recovery(const std::string& source, bool deep,
                                                         const std::string& output_folder, RecoverySink& sink,
                                                         const RecoveryProgressCallback& progress,
                                                         const RecoveryCancelCallback& cancel);

}  // namespace qx

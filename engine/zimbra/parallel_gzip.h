// A gzip encoder that compresses on several threads: the input is cut into
// blocks of 128 KiB, each block is deflated at level 1 on a worker (primed
// with the previous block's last 32 KiB, ended on a byte boundary), and the
// blocks' output is handed on in order behind the header
// 1F 8B 08 00 00 00 00 00 04 FF, with the CRC-32 and length of the whole
// input as the trailer. One valid gzip member, readable by any inflater.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/common/error.h"

namespace qx {

class ParallelGzip {
 public:
  // Receives the compressed bytes in order; an error stops the stream.
  using Sink = std::function<Result<void>(std::string_view)>;

  ParallelGzip(unsigned threads, Sink sink);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  Result<void> write(std::string_view bytes);
  // Compresses what is left, writes the trailer; the encoder is then done.
  Result<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx

// Fuzz target: arbitrary bytes as an OLE object's compound file, read whole
// and walked. Only faults matter; the tree is dropped.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/cfb/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto root = qx::read_compound_file(std::span<const std::uint8_t>(data, size));
  std::size_t bytes = 0;
  if (root) {
    std::vector<const qx::CfbNode*> stack{&*root};
    while (!stack.empty()) {
      const qx::CfbNode* node = stack.back();
      stack.pop_back();
      bytes += node->data.size();
      for (const qx::CfbNode& child : node->children) stack.push_back(&child);
    }
  }
  return bytes > size ? 1 : 0;  // streams never hold more than the file
}

// A set of node ids as one bit per id, kept apart by the id's type (its low
// five bits): ids of one type are numbered from small counters, so each
// type's bits fill a short, dense run. A message id costs one bit where a
// hash set spent some forty bytes, which is what listing a store of
// millions of messages holds while it reads. An id past 2^32 cannot occur;
// the largest index (2^27) costs 16 MiB for its type, bounded whatever the
// file names.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ndb/btree.h"

namespace qx {

class NidSet {
 public:
  // True when the id was not yet in the set.
  bool insert(Nid nid) {
    std::vector<std::uint64_t>& words = bits_[nid_type(nid)];
    const std::size_t at = nid >> 5;
    const std::size_t word = at >> 6;
    if (word >= words.size()) words.resize(std::max(word + 1, words.size() * 2), 0);
    const std::uint64_t bit = std::uint64_t{1} << (at & 63);
    if ((words[word] & bit) != 0) return false;
    words[word] |= bit;
    ++size_;
    return true;
  }

  bool contains(Nid nid) const {
    const std::vector<std::uint64_t>& words = bits_[nid_type(nid)];
    const std::size_t at = nid >> 5;
    const std::size_t word = at >> 6;
    return word < words.size() && (words[word] >> (at & 63) & 1) != 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    for (auto& words : bits_) std::vector<std::uint64_t>().swap(words);
    size_ = 0;
  }

 private:
  std::array<std::vector<std::uint64_t>, 32> bits_;
  std::size_t size_ = 0;
};

}  // namespace qx

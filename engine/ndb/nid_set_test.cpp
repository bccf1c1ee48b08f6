#include "engine/ndb/nid_set.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace qx {
namespace {

// Ids that share an index but differ in type, the first and last ids of a
// word, the largest id and a random spread, checked against std::set.
TEST(NidSet, AgreesWithAnOrderedSet) {
  std::vector<Nid> ids = {0x04, 0x24, 0x08, 0x28, 0x21, 0x22, 0x7E4, 0x804, 0x824, 0xFFFFFFE4, 0xFFFFFFFF, 0};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) ids.push_back(static_cast<Nid>(random() % 0x400000));
  for (int i = 0; i < 2000; ++i) ids.push_back(ids[random() % ids.size()]);  // repeats

  NidSet set;
  std::set<Nid> oracle;
  for (Nid id : ids) {
    ASSERT_EQ(set.insert(id), oracle.insert(id).second) << std::hex << id;
    ASSERT_TRUE(set.contains(id));
  }
  EXPECT_EQ(set.size(), oracle.size());
  for (int i = 0; i < 20000; ++i) {
    const auto probe = static_cast<Nid>(random());
    EXPECT_EQ(set.contains(probe), oracle.contains(probe)) << std::hex << probe;
  }
  for (Nid id : {Nid{0x44}, Nid{0x48}, Nid{0xFFFFFFC4}, Nid{0x3}})
    EXPECT_EQ(set.contains(id), oracle.contains(id)) << std::hex << id;

  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(0x04));
  EXPECT_TRUE(set.insert(0x04));
}

}  // namespace
}  // namespace qx

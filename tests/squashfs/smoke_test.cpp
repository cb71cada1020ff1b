/*
 * Rebuilds the image named by SQ_IN into SQ_OUT, skipping when SQ_IN is unset.
 */
#include "sqfs_test_util.h"
using namespace romforge; using namespace romforge::test;
TEST(Smoke, Rebuild) {
  const char* in = getenv("SQ_IN"); if (!in) GTEST_SKIP();
  auto img = read_bytes(in);
  Tree root(load(img));
  ASSERT_TRUE(root);
  auto out = rebuild(root.get());
  write_bytes(getenv("SQ_OUT"), out);
}

#include <gtest/gtest.h>
#include "runtime/parser.h"
using namespace kav::runtime;
TEST(Parser, Smoke) {
  ScriptReader r("proc survroc data=x; model t*c(1); roc pred=a; run;", {});
  auto u = r.Next();
  ASSERT_TRUE(u);
}

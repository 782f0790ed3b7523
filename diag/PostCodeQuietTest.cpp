// POST codes built with the quiet profile (diag/quiet-profile): no trace line,
// no CMOS copy, the flash option bit clear, port 0x84. The rest of the driver
// is the default build; only PostCode.cpp is compiled with these settings.
#include <gtest/gtest.h>

#include "diag/DiagTesting.h"
#include "diag/PostCode.h"
#include "platform/Settings.h"
#include "sim/Console.h"
#include "sim/HobBuilder.h"

namespace {

static_assert(!PostCodeTraceEnabled && !PostCodeCmosMirrorEnabled && PostCodeOptionMask == 0xF7 &&
                  PostCodePort == 0x0084,
              "this test is built with the quiet profile");

class PostCodeQuietTest : public diagtest::DiagTest {
 protected:
  sim::PostCodePortModel quietPort{0x84};
};

TEST_F(PostCodeQuietTest, OnlyThePortAndTheScreenTakeTheCode) {
  EXPECT_FALSE(PostCodeOptionEnabled()) << "bit 3 clear, whatever the other bits";
  sim::PublishHobList(sim, sim::HobListBuilder().DebugCodeHob().End());
  sim::SetDebugCodeFlags(sim, 0x01);
  for (UINT32 code : {0x41u, 0x12345678u}) {
    SCOPED_TRACE(code);
    quietPort.writes.clear();
    EXPECT_EQ(PostCodeWrite(code), code);
    ASSERT_EQ(quietPort.writes.size(), 1u);
    EXPECT_EQ(quietPort.writes[0].width, 2);
    EXPECT_EQ(quietPort.writes[0].value, code & 0xFFFF);
  }
  EXPECT_TRUE(port.writes.empty()) << "port 0x80 is not this profile's";
  EXPECT_TRUE(cmos.writes.empty());
  EXPECT_TRUE(hub.stores.empty());
  EXPECT_EQ(sim.Console().RowEnd(0, 15), u"Debug code = 78") << "the screen is not switched off by the profile";
}

}  // namespace

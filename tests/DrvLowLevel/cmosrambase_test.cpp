/*
 * Checks that all CCMOSRamBase objects share one claim on the CMOS RAM through the static m_bOpen,
 * and that an object without the claim cannot close it.
 */
#include <gtest/gtest.h>

#include "DrvLowLevel/cmosrambase.h"

TEST(CmosRam, HasASingleOwner) {
  CCMOSRamBase a, b;
  EXPECT_EQ(b.Close(), CCMOSRamBase::kErrNotOpen);
  EXPECT_EQ(CCMOSRamBase::m_bOpen, 0);
  EXPECT_EQ(a.Open(), 0u);
  EXPECT_EQ(a.Open(), CCMOSRamBase::kErrAlreadyOpen);
  EXPECT_EQ(b.Open(), CCMOSRamBase::kErrAlreadyOpen);
  EXPECT_EQ(b.Close(), CCMOSRamBase::kErrNotOpen);
  EXPECT_EQ(CCMOSRamBase::m_bOpen, 1);
  EXPECT_EQ(a.Close(), 0u);
  EXPECT_EQ(b.Open(), 0u);
  EXPECT_EQ(b.Close(), 0u);
  EXPECT_EQ(a.AllocCMOSRam(100), nullptr);
  EXPECT_EQ(pCMOSRam, nullptr);
}

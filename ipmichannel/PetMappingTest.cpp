// The PET -> IPMI mapping table: both templates with every device kind, and
// the messages that must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootalert/AlertOracle.h"
#include "ipmichannel/PetMapping.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct MappingCase {
  const char *name;
  Bytes message;
  PetTemplate expectedTemplate;
  Bytes event;      // Platform Event Message request data
  Bytes oemRecord;  // empty: none
};
void PrintTo(const MappingCase &c, std::ostream *out) { *out << c.name; }

using alert_oracle::Changed;
const Bytes Same = alert_oracle::Same();
const Bytes ChangedTemplate = alert_oracle::Changed(0, 0, 0);

Bytes OemRecord(uint8_t now, uint8_t before, uint8_t earlier) {
  // Record ID and timestamp 0 (the BMC's), type 0xC0, manufacturer 0, the
  // kinds, severity 0x10, the PET's event data 1 and 2.
  return {0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, now, before, earlier, 0x10, 0xAA, 0x13};
}

class PetMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PetMapping, GivesTheEventAndTheRecord) {
  const MappingCase &c = GetParam();
  ASSERT_EQ(PetTemplateOf(c.message.data(), (UINT32)c.message.size()), c.expectedTemplate);
  PetIpmiRequests out;
  ASSERT_EQ(MapPetToIpmi(c.message.data(), (UINT32)c.message.size(), &out), EFI_SUCCESS);
  EXPECT_EQ(out.Template, c.expectedTemplate);
  EXPECT_EQ(Bytes(out.Event, out.Event + sizeof(out.Event)), c.event);
  // The same event as a system event record: generator ID 0x0001, then
  // everything after the generator ID byte of the message.
  Bytes record = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  record.insert(record.end(), c.event.begin() + 1, c.event.end());
  EXPECT_EQ(Bytes(out.EventRecord, out.EventRecord + sizeof(out.EventRecord)), record);
  EXPECT_EQ(out.HasOemRecord, !c.oemRecord.empty());
  if (!c.oemRecord.empty()) EXPECT_EQ(Bytes(out.OemRecord, out.OemRecord + sizeof(out.OemRecord)), c.oemRecord);
}

// Generator 0x01 (BIOS), EvMRev 4, System Firmware Progress (0x0F), sensor
// 0, sensor-specific assertion (0x6F), event data 1: byte 2 an extension
// code, offset 2 (progress); event data 2 0x13 (starting the operating
// system boot); event data 3 unspecified, or the OEM code of the new kind.
const Bytes PlainEvent = {0x01, 0x04, 0x0F, 0x00, 0x6F, 0xC2, 0x13, 0xFF};
Bytes ChangedEvent(uint8_t now) { return {0x01, 0x04, 0x0F, 0x00, 0x6F, 0xE2, 0x13, now}; }

INSTANTIATE_TEST_SUITE_P(
    Templates, PetMapping,
    ::testing::Values(
        MappingCase{"plain", Same, PetTemplatePlain, PlainEvent, {}},
        MappingCase{"first_boot_disk", Changed(2, 2, 2), PetTemplateChanged, ChangedEvent(2), OemRecord(2, 2, 2)},
        MappingCase{"usb_after_disk", Changed(3, 2, 2), PetTemplateChanged, ChangedEvent(3), OemRecord(3, 2, 2)},
        MappingCase{"network", Changed(1, 3, 2), PetTemplateChanged, ChangedEvent(1), OemRecord(1, 3, 2)},
        MappingCase{"other", Changed(127, 1, 3), PetTemplateChanged, ChangedEvent(127), OemRecord(127, 1, 3)},
        // A stored history the alert read back damaged: carried as it is.
        MappingCase{"odd_history", Changed(2, 0, 0xFF), PetTemplateChanged, ChangedEvent(2), OemRecord(2, 0, 0xFF)}),
    [](const ::testing::TestParamInfo<MappingCase> &info) { return std::string(info.param.name); });

struct RefusedCase {
  const char *name;
  Bytes message;
  UINT32 length;
  bool null;
};
void PrintTo(const RefusedCase &c, std::ostream *out) { *out << c.name; }

Bytes With(const Bytes &base, size_t index, uint8_t value) {
  Bytes message = base;
  message[index] = value;
  return message;
}

class PetRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PetRefused, LeavesTheRequestsAlone) {
  const RefusedCase &c = GetParam();
  Bytes buffer = c.message;
  buffer.resize(32, 0);  // the length passed may claim more than the template
  const uint8_t *message = c.null ? nullptr : buffer.data();
  EXPECT_EQ(PetTemplateOf(message, c.length), PetTemplateUnknown);
  PetIpmiRequests out;
  memset(&out, 0xCC, sizeof(out));
  EXPECT_EQ(MapPetToIpmi(message, c.length, &out), EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < sizeof(out); i++) ASSERT_EQ(reinterpret_cast<uint8_t *>(&out)[i], 0xCC) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PetRefused,
    ::testing::Values(RefusedCase{"null", Same, 18, true}, RefusedCase{"empty", {}, 0, false},
                      RefusedCase{"short", Same, 17, false}, RefusedCase{"long", Same, 19, false},
                      // The plain template carries no kinds.
                      RefusedCase{"plain_with_a_kind", With(Same, 15, 2), 18, false},
                      RefusedCase{"plain_critical", With(Same, 8, 0x10), 18, false},
                      RefusedCase{"changed_without_retransmission", With(ChangedTemplate, 2, 0x16), 18, false},
                      RefusedCase{"other_sensor_type", With(ChangedTemplate, 4, 0x07), 18, false},
                      RefusedCase{"other_event_data_2", With(Same, 14, 0x14), 18, false},
                      RefusedCase{"other_command", With(ChangedTemplate, 0, 0x05), 18, false},
                      RefusedCase{"zeros", Bytes(18, 0), 18, false}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST(PetMappingOutput, NullOutputIsRefused) {
  EXPECT_EQ(MapPetToIpmi(Same.data(), 18, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace

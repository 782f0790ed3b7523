/*
 * Builds UEFI device paths as plain byte vectors. Each node function lays out its payload field by
 * field with Put and passes it to Node, which adds the header and computes the length. Path,
 * Extend and MultiInstance then join finished nodes or paths and take care of the end nodes. They
 * copy bytes without parsing them, so their callers must pass complete nodes or complete paths.
 */
#include "sim/DevicePathBuilder.h"

#include <cstring>
#include <stdexcept>

namespace sim {
namespace path {

namespace {
// Appends the low bytes of value, lowest first: Put(b, 0x1234, 2) adds 34 12. Higher bytes are
// dropped silently, and bytes must not exceed 8, the width of value.
void Put(Bytes &b, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
}  // namespace

Bytes Node(uint8_t type, uint8_t subType, const Bytes &payload) {
  size_t length = 4 + payload.size();
  // The length field has 16 bits and includes the 4-byte header, so a payload can hold at most
  // 65531 bytes. A longer one would wrap the length and break any walk over the path.
  if (length > 0xFFFF) throw std::length_error("device path node too long");
  Bytes node = {type, subType};
  Put(node, length, 2);
  node.insert(node.end(), payload.begin(), payload.end());
  return node;
}

Bytes Acpi(uint32_t hid, uint32_t uid) {
  Bytes p;
  Put(p, hid, 4);
  Put(p, uid, 4);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, p);
}

// EISA PNP identifiers: the compressed "PNP" vendor in the low word.
Bytes PciRoot(uint32_t uid) { return Acpi(0x0A0341D0, uid); }
// The high word 0x0A08 is the product number; the whole identifier is stored as D0 41 08 0A.
Bytes PcieRoot(uint32_t uid) { return Acpi(0x0A0841D0, uid); }

// The node stores the function before the device, the reverse of the parameters: Pci(0x1F, 2) has
// the payload 02 1F.
Bytes Pci(uint8_t device, uint8_t function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }

Bytes Sata(uint16_t hbaPort, uint16_t portMultiplierPort, uint16_t lun) {
  Bytes p;
  Put(p, hbaPort, 2);
  Put(p, portMultiplierPort, 2);
  Put(p, lun, 2);
  return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, p);
}

Bytes Nvme(uint32_t namespaceId, uint64_t eui64) {
  Bytes p;
  Put(p, namespaceId, 4);
  Put(p, eui64, 8);
  return Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, p);
}

Bytes Usb(uint8_t parentPort, uint8_t interfaceNumber) {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {parentPort, interfaceNumber});
}

Bytes UsbClass(uint16_t vendorId, uint16_t productId, uint8_t deviceClass, uint8_t subClass, uint8_t protocol) {
  Bytes p;
  Put(p, vendorId, 2);
  Put(p, productId, 2);
  p.push_back(deviceClass);
  p.push_back(subClass);
  p.push_back(protocol);
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, p);
}

// The payload is 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, giving a 42-byte node. The signature is copied
// as it stands, so its layout must already suit signatureType.
Bytes HardDrive(uint32_t partitionNumber, uint64_t start, uint64_t size, const std::array<uint8_t, 16> &signature,
                uint8_t mbrType, uint8_t signatureType) {
  Bytes p;
  Put(p, partitionNumber, 4);
  Put(p, start, 8);
  Put(p, size, 8);
  p.insert(p.end(), signature.begin(), signature.end());
  p.push_back(mbrType);
  p.push_back(signatureType);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, p);
}

Bytes HardDriveMbr(uint32_t partitionNumber, uint64_t start, uint64_t size, uint32_t diskSignature) {
  std::array<uint8_t, 16> signature{};
  // The disk signature fills the first four bytes, low byte first, and the other twelve stay zero:
  // 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; i++) signature[i] = static_cast<uint8_t>(diskSignature >> (8 * i));
  return HardDrive(partitionNumber, start, size, signature, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
}

Bytes HardDriveGpt(uint32_t partitionNumber, uint64_t start, uint64_t size, const EFI_GUID &partitionGuid) {
  return HardDrive(partitionNumber, start, size, GuidBytes(partitionGuid), MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                   SIGNATURE_TYPE_GUID);
}

Bytes CdRom(uint32_t bootEntry, uint64_t start, uint64_t size) {
  Bytes p;
  Put(p, bootEntry, 4);
  Put(p, start, 8);
  Put(p, size, 8);
  return Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, p);
}

Bytes FilePath(const std::u16string &name) {
  Bytes p;
  for (char16_t c : name) Put(p, c, 2);
  // The terminator is written even for an empty name, which gives a 6-byte node.
  Put(p, 0, 2);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, p);
}

Bytes Bbs(uint16_t deviceType, uint16_t statusFlag, const std::string &description) {
  Bytes p;
  Put(p, deviceType, 2);
  Put(p, statusFlag, 2);
  p.insert(p.end(), description.begin(), description.end());
  p.push_back(0);
  return Node(BBS_DEVICE_PATH, BBS_BBS_DP, p);
}

Bytes Mac(const Bytes &address, uint8_t ifType) {
  // The address field is always 32 bytes. This check must come before the memcpy, which would
  // otherwise run past the buffer; a 6-byte address leaves 26 zero bytes behind it.
  if (address.size() > 32) throw std::length_error("MAC address longer than 32 bytes");
  Bytes p(32, 0);
  std::memcpy(p.data(), address.data(), address.size());
  p.push_back(ifType);
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, p);
}

Bytes Ipv4(const Ipv4Spec &s) {
  Bytes p(s.local.begin(), s.local.end());
  p.insert(p.end(), s.remote.begin(), s.remote.end());
  Put(p, s.localPort, 2);
  Put(p, s.remotePort, 2);
  Put(p, s.protocol, 2);
  p.push_back(s.staticAddress ? 1 : 0);
  p.insert(p.end(), s.gateway.begin(), s.gateway.end());
  p.insert(p.end(), s.subnet.begin(), s.subnet.end());
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, p);
}

// Both end nodes are a bare 4-byte header. Extend and MultiInstance rely on that size.
Bytes EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}); }
Bytes EndEntire() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

}  // namespace path

Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes p;
  for (const Bytes &n : nodes) p.insert(p.end(), n.begin(), n.end());
  Bytes end = path::EndEntire();
  p.insert(p.end(), end.begin(), end.end());
  return p;
}

// Cuts off the last 4 bytes as the End Entire node, so whole must end with one. On a
// multi-instance path the new nodes join the last instance.
Bytes Extend(const Bytes &whole, std::initializer_list<Bytes> nodes) {
  if (whole.size() < 4) throw std::invalid_argument("not a whole device path");
  Bytes p(whole.begin(), whole.end() - 4);
  for (const Bytes &n : nodes) p.insert(p.end(), n.begin(), n.end());
  Bytes end = path::EndEntire();
  p.insert(p.end(), end.begin(), end.end());
  return p;
}

Bytes MultiInstance(std::initializer_list<Bytes> paths) {
  Bytes p;
  size_t index = 0;
  for (const Bytes &whole : paths) {
    p.insert(p.end(), whole.begin(), whole.end());
    // The last 4 bytes are the end node: type, subtype and two length bytes. Its subtype is thus
    // at size - 3, and changing that one byte turns End Entire into End Instance. The last path
    // keeps its End Entire.
    if (++index < paths.size()) p[p.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  }
  return p;
}

std::array<uint8_t, 16> GuidBytes(const EFI_GUID &guid) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &guid, 16);
  return bytes;
}

// Adds no end node, unlike Path.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Empty input still allocates one byte, so Data() is never null, while Size() stays 0.
ExactBytes::ExactBytes(const Bytes &bytes) : size_(bytes.size()), data_(new UINT8[bytes.empty() ? 1 : bytes.size()]) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

}  // namespace sim

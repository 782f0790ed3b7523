// Byte-exact device path nodes and whole paths for the simulator's devices
// and for boot options. Every node function returns one node (header
// included); Path() joins nodes and closes them with End Entire.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/Simulator.h"

namespace sim {
namespace path {

// Any node: Type, SubType, the 16-bit length (4 + payload) and the payload.
Bytes Node(uint8_t type, uint8_t subType, const Bytes &payload);
// ACPI (2, 1): HID and UID. PciRoot is PNP0A03, PcieRoot PNP0A08.
Bytes Acpi(uint32_t hid, uint32_t uid);
Bytes PciRoot(uint32_t uid = 0);
Bytes PcieRoot(uint32_t uid = 0);
// Hardware PCI (1, 1).
Bytes Pci(uint8_t device, uint8_t function);
// Messaging SATA (3, 18); 0xFFFF: no port multiplier.
Bytes Sata(uint16_t hbaPort, uint16_t portMultiplierPort = 0xFFFF, uint16_t lun = 0);
// Messaging NVMe namespace (3, 23).
Bytes Nvme(uint32_t namespaceId, uint64_t eui64 = 0);
// Messaging USB (3, 5) and USB class (3, 15).
Bytes Usb(uint8_t parentPort, uint8_t interfaceNumber = 0);
Bytes UsbClass(uint16_t vendorId, uint16_t productId, uint8_t deviceClass, uint8_t subClass, uint8_t protocol);
// Media HARDDRIVE (4, 1). MBR: PC-AT partition table (MBRType 1), signature
// type 1 with the 32-bit disk signature; GPT: MBRType 2, signature type 2.
Bytes HardDrive(uint32_t partitionNumber, uint64_t start, uint64_t size, const std::array<uint8_t, 16> &signature,
                uint8_t mbrType, uint8_t signatureType);
Bytes HardDriveMbr(uint32_t partitionNumber, uint64_t start, uint64_t size, uint32_t diskSignature);
Bytes HardDriveGpt(uint32_t partitionNumber, uint64_t start, uint64_t size, const EFI_GUID &partitionGuid);
// Media CD-ROM (4, 2).
Bytes CdRom(uint32_t bootEntry, uint64_t start, uint64_t size);
// Media file path (4, 4): the NUL-terminated UCS-2 name.
Bytes FilePath(const std::u16string &name);
// BBS (5, 1): device type, status flags, NUL-terminated ASCII description.
Bytes Bbs(uint16_t deviceType, uint16_t statusFlag = 0, const std::string &description = "");
// Messaging MAC address (3, 11): up to 32 address bytes, interface type.
Bytes Mac(const Bytes &address, uint8_t ifType = 1);
struct Ipv4Spec {
  std::array<uint8_t, 4> local{};
  std::array<uint8_t, 4> remote{};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint16_t protocol = 0;
  bool staticAddress = false;
  std::array<uint8_t, 4> gateway{};
  std::array<uint8_t, 4> subnet{};
};
// Messaging IPv4 (3, 12), the 27-byte form with gateway and subnet mask.
Bytes Ipv4(const Ipv4Spec &layout = {});
Bytes EndInstance();
Bytes EndEntire();

}  // namespace path

// The nodes joined and closed with End Entire.
Bytes Path(std::initializer_list<Bytes> nodes);
// A whole path with more nodes put before its End Entire node.
Bytes Extend(const Bytes &path, std::initializer_list<Bytes> nodes);
// Several whole paths joined into one multi-instance path: each but the last
// ends with End Instance.
Bytes MultiInstance(std::initializer_list<Bytes> paths);
// Byte strings joined in order (nodes, or parts of one node).
Bytes Cat(std::initializer_list<Bytes> parts);

// Bytes in a heap buffer of exactly their size, so that a read past the end
// is caught by AddressSanitizer.
class ExactBytes {
 public:
  explicit ExactBytes(const Bytes &bytes);
  const UINT8 *Data() const { return data_.get(); }
  size_t Size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<UINT8[]> data_;
};

// A path's bytes in a buffer of exactly their size.
class ExactPath : public ExactBytes {
 public:
  using ExactBytes::ExactBytes;
  const EFI_DEVICE_PATH_PROTOCOL *Get() const { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data()); }
};

// The GUID's 16 bytes as they lie in memory.
std::array<uint8_t, 16> GuidBytes(const EFI_GUID &guid);

}  // namespace sim

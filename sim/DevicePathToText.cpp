/*
 * Answers the two device-path-to-text members with preset strings and keeps a record of each call.
 * Both members go through Answer, which copies the input bytes, logs the call, finds the installed
 * model and returns a pool copy of its text. The members get no interface pointer, so the model is
 * looked up again on every call through the current simulator's handles.
 */
#include "sim/DevicePathToText.h"

#include <cstring>

#include "sim/SimulatorImpl.h"

namespace sim {

// Declared here because Answer uses it before its definition; the friend declaration in the class
// does not make the name visible to ordinary lookup.
DevicePathToTextModel *CurrentDevicePathToText(const char *member);

namespace {

// A path's bytes up to and including its End Entire node. A node shorter
// than its header ends the copy there (header included), and so does a path
// longer than any the firmware would hand out.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  constexpr size_t limit = 0x10000;
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  size_t offset = 0;
  for (;;) {
    const uint8_t *node = bytes + offset;
    size_t length = node[2] | (node[3] << 8);
    bool end = node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // Only End Entire stops the walk normally, so End Instance nodes are passed over and all
    // instances are copied. A length under 4 has to stop it as well: with 0 the offset would never
    // advance.
    if (end || length < 4 || offset + length > limit) return Bytes(bytes, bytes + offset + (length < 4 ? 4 : length));
    offset += length;
  }
}

Bytes NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *node) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(node);
  size_t length = bytes[2] | (bytes[3] << 8);
  return Bytes(bytes, bytes + (length < 4 ? 4 : length));
}

CHAR16 *Answer(const char *member, const EFI_DEVICE_PATH_PROTOCOL *argument, BOOLEAN displayOnly,
               BOOLEAN allowShortcuts, bool wholePath) {
  std::string service = std::string("DevicePathToText.") + member;
  Simulator &s = CurrentSimulator(service.c_str());
  DevicePathToTextModel *m = CurrentDevicePathToText(service.c_str());
  DevicePathToTextCall call{member, argument, {}, displayOnly != FALSE, allowShortcuts != FALSE, nullptr};
  if (argument != nullptr) call.bytes = wholePath ? PathBytes(argument) : NodeBytes(argument);
  s.Log(service, (argument == nullptr ? std::string("(null)") : std::to_string(call.bytes.size()) + " bytes") +
                     " displayOnly=" + std::to_string(call.displayOnly) +
                     " allowShortcuts=" + std::to_string(call.allowShortcuts));
  // The call is already logged by now, but it is not added to any model's calls.
  if (m == nullptr) {
    s.NoteMisuse(service + " with the protocol uninstalled");
    return nullptr;
  }
  CHAR16 *text = nullptr;
  if (argument != nullptr) {
    const std::u16string &source = wholePath ? m->pathText : m->nodeText;
    // Room for the terminator is included: the 13 characters of "Pci(0x1F,0x2)" need (13 + 1) * 2
    // = 28 bytes.
    size_t size = (source.size() + 1) * sizeof(CHAR16);
    void *buffer = nullptr;
    // On failure text stays null, and the call is still recorded below with that result.
    if (!EFI_ERROR(s.impl().AllocatePoolFor(EfiBootServicesData, size, &buffer, service.c_str()))) {
      std::memcpy(buffer, source.c_str(), size);
      text = static_cast<CHAR16 *>(buffer);
    }
  }
  call.result = text;
  m->calls.push_back(std::move(call));
  return text;
}

CHAR16 *EFIAPI ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  return Answer("ConvertDeviceNodeToText", DeviceNode, DisplayOnly, AllowShortcuts, false);
}

CHAR16 *EFIAPI ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  return Answer("ConvertDevicePathToText", DevicePath, DisplayOnly, AllowShortcuts, true);
}

}  // namespace

DevicePathToTextModel *CurrentDevicePathToText(const char *member) {
  Simulator &s = CurrentSimulator(member);
  for (EFI_HANDLE h : s.HandlesWith(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID)) {
    void *interface = s.ProtocolOn(h, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID);
    // The cast works because protocol is the first member of Instance, so both share one address.
    // Moving it would break the lookup of model.
    if (interface != nullptr) return reinterpret_cast<DevicePathToTextModel::Instance *>(interface)->model;
  }
  return nullptr;
}

DevicePathToTextModel::DevicePathToTextModel() {
  instance_.protocol.ConvertDeviceNodeToText = ConvertDeviceNodeToText;
  instance_.protocol.ConvertDevicePathToText = ConvertDevicePathToText;
  // The instance keeps this object's address, so a model must stay where it was constructed.
  instance_.model = this;
}

DevicePathToTextModel &InstallDevicePathToText(Simulator &sim) {
  DevicePathToTextModel &m = sim.Own<DevicePathToTextModel>();
  m.handle = sim.InstallProtocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, m.Protocol());
  return m;
}

}  // namespace sim

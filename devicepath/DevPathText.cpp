/*
 * Turns a UEFI device path into printable UCS-2 text in pool memory. DevicePathText hands the path
 * to the firmware's own converter when one is installed; otherwise it walks the nodes, finds a
 * table row for each by type and subtype, and lets that row's handler append a piece to a
 * TextBuilder on its stack. Vendor messaging nodes are dispatched a second time, by GUID. Handlers
 * do not check lengths of fixed fields themselves, so the length test against the row must come
 * before the call. After the walk the builder's buffer is resized into the string that the caller
 * receives.
 */
#include "devicepath/DevPathText.h"

#include <stdarg.h>

#include "devicepath/DevPath.h"
#include "firmware/Pool.h"
#include "firmware/Services.h"
#include "text/Format.h"
#include "text/Memory.h"
#include "text/Strings.h"
#include "uefi/DevicePathNodes.h"
#include "uefi/DevicePathToText.h"

// Every piece is formatted into a 4096-byte scratch buffer and the text is
// reallocated around it. Whenever Text is not NULL it holds Count characters
// and a terminator within Capacity bytes; whenever it is NULL, Count and
// Capacity are 0. Handlers read node fields only below the MinLength of their
// row, and strings inside a node only up to the node's end.

namespace {

// Counted in bytes: one piece has room for 2047 characters and a terminator. Handlers with data of
// variable length can get round this limit by appending in several pieces.
constexpr UINTN ScratchBytes = 4096;
constexpr UINTN HeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// The end of a node field: the shortest node that holds it.
#define FIELD_END(Layout, Field) ((UINT16)(offsetof(Layout, Field) + sizeof(((Layout *)nullptr)->Field)))

const UINT8 *BytesOf(const EFI_DEVICE_PATH_PROTOCOL *Node) { return (const UINT8 *)Node; }

// Nodes are packed, so a GUID inside one may lie at any address; the format
// engine and GuidEqual read it byte-wise.
const EFI_GUID *GuidAt(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Offset) {
  return (const EFI_GUID *)(BytesOf(Node) + Offset);
}

// Clears all three fields together, so that a later append sees an empty builder and starts a new
// text instead of using a freed pointer or a stale count.
void ReleaseText(TextBuilder *Builder) {
  if (Builder->Text != nullptr) PoolFree(Builder->Text);
  Builder->Text = nullptr;
  Builder->Count = 0;
  Builder->Capacity = 0;
}

// --- Hardware -------------------------------------------------------------------

VOID PciText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Function is stored before Device, so the row's minimum length, which ends at Device, covers
  // both. Device 2, function 1 prints as "Pci(2|1)".
  const PCI_DEVICE_PATH *Pci = (const PCI_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"Pci(%x|%x)", Pci->Device, Pci->Function);
}

VOID PcCardText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"Pcmcia(Function%x)", ((const PCCARD_DEVICE_PATH *)Node)->FunctionNumber);
}

VOID MemMapText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The casts give the variadic call the 64-bit arguments that %lx reads; the same holds for the
  // other %lx fields in this file.
  const MEMMAP_DEVICE_PATH *Map = (const MEMMAP_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"MemMap(%d:%lx-%lx)", Map->MemoryType, (UINT64)Map->StartingAddress,
                    (UINT64)Map->EndingAddress);
}

// "Ven<Kind>(<GUID>", then ",<data bytes>" when there is vendor data, then ")".
VOID VendorForm(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node, const CHAR16 *Kind) {
  // Shared by the hardware, messaging and media vendor nodes. The row of each requires a node that
  // reaches the end of Guid, so the GUID can be read without a check here.
  TextBuilderAppend(B, u"Ven%s(%g", Kind, GuidAt(Node, offsetof(VENDOR_DEVICE_PATH, Guid)));
  const UINTN Length = DevPathNodeLength(Node);
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    TextBuilderAppend(B, u",");
    // Each byte is a piece of its own, so the amount of vendor data is not bounded by the scratch
    // buffer. A 22-byte node has 2 bytes after the 20-byte fixed part; with 0x01 and 0x23 the text
    // ends in ",0123)".
    for (UINTN Index = sizeof(VENDOR_DEVICE_PATH); Index < Length; Index++) {
      TextBuilderAppend(B, u"%02x", BytesOf(Node)[Index]);
    }
  }
  TextBuilderAppend(B, u")");
}

VOID HwVendorText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) { VendorForm(B, Node, u"Hw"); }

VOID ControllerText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"Ctrl(%d)", ((const CONTROLLER_DEVICE_PATH *)Node)->ControllerNumber);
}

// --- ACPI -----------------------------------------------------------------------

// The EISA code of the "PNP" vendor prefix in the low 16 bits of an ACPI ID.
constexpr UINT32 PnpEisaId = 0x41D0;

// Only the low half names the vendor; the high half is the product number, which the callers print
// after "PNP".
BOOLEAN IsPnpId(UINT32 Id) { return (Id & 0xFFFF) == PnpEisaId; }

VOID AcpiText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const ACPI_HID_DEVICE_PATH *Acpi = (const ACPI_HID_DEVICE_PATH *)Node;
  // Copied out of the packed node once, then tested and printed. For example 0x050141D0 has 0x41D0
  // in its low half and 0x0501 in its high half, so with UID 0 it prints as "Acpi(PNP0501,0)". An
  // ID with another vendor is printed whole, as eight hex digits.
  const UINT32 Hid = Acpi->HID;
  if (IsPnpId(Hid)) {
    TextBuilderAppend(B, u"Acpi(PNP%04x,%x)", Hid >> 16, Acpi->UID);
  } else {
    TextBuilderAppend(B, u"Acpi(%08x,%x)", Hid, Acpi->UID);
  }
}

// Unlike AcpiText this ends with a comma, because in the extended forms another field always
// follows.
VOID AcpiIdText(TextBuilder *B, UINT32 Id) {
  if (IsPnpId(Id)) {
    TextBuilderAppend(B, u"PNP%04x,", Id >> 16);
  } else {
    TextBuilderAppend(B, u"%08x,", Id);
  }
}

// One of the extended node's CHAR8 strings; Length 0 means absent.
struct NodeString {
  // Points into the node itself and may have no terminator, so it must be printed with Length as
  // the precision.
  const CHAR8 *Text;
  UINTN Length;
};

// Scans from *Position to the first 0 byte or the node's end; the next
// string starts one byte after where the scan stopped. Nothing at or beyond
// NodeLength is read.
NodeString ScanNodeString(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN NodeLength, UINTN *Position) {
  const UINT8 *Bytes = BytesOf(Node);
  // If the previous scan ran into the node's end, *Position is already NodeLength + 1. The loop
  // then reads nothing and the string comes out absent, which lets the caller ask for three
  // strings without counting them.
  UINTN Stop = *Position;
  while (Stop < NodeLength && Bytes[Stop] != 0) Stop++;
  NodeString Found = {(const CHAR8 *)Bytes + *Position, Stop > *Position ? Stop - *Position : 0};
  *Position = Stop + 1;
  return Found;
}

// The string then Close; an absent string as two double quotes.
VOID AcpiStringText(TextBuilder *B, NodeString String, CHAR16 Close) {
  if (String.Length != 0) {
    // The precision keeps the format engine within the node when the last string runs up to the
    // node's end without a 0 byte.
    TextBuilderAppend(B, u"%.*a%c", String.Length, String.Text, Close);
  } else {
    TextBuilderAppend(B, u"\"\"%c", Close);
  }
}

VOID AcpiExtendedText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const ACPI_EXTENDED_HID_DEVICE_PATH *Acpi = (const ACPI_EXTENDED_HID_DEVICE_PATH *)Node;
  const UINTN Length = DevPathNodeLength(Node);
  // The strings begin right after the fixed fields, at offset 16. With the bytes 'A', 0, 0, 'B', 0
  // there, the first scan finds "A" and moves to 18, the second finds an empty string and moves to
  // 19, and the third finds "B".
  UINTN Position = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  // These three calls must stay in this order, since each one starts where the one before stopped.
  // The node stores the strings as HID, UID, CID, while the long form below prints them as HID,
  // CID, UID.
  const NodeString HidString = ScanNodeString(Node, Length, &Position);
  const NodeString UidString = ScanNodeString(Node, Length, &Position);
  const NodeString CidString = ScanNodeString(Node, Length, &Position);
  // The short form leaves out the HID string, the CID string and the numeric UID, so it is used
  // only when the first two are absent and the UID is 0. The UID string is printed in both forms.
  if (HidString.Length == 0 && CidString.Length == 0 && Acpi->UID == 0) {
    TextBuilderAppend(B, u"AcpiExp(");
    AcpiIdText(B, Acpi->HID);
    AcpiIdText(B, Acpi->CID);
    AcpiStringText(B, UidString, u')');
    return;
  }
  TextBuilderAppend(B, u"AcpiEx(");
  AcpiIdText(B, Acpi->HID);
  AcpiIdText(B, Acpi->CID);
  TextBuilderAppend(B, u"%x,", Acpi->UID);
  AcpiStringText(B, HidString, u',');
  AcpiStringText(B, CidString, u',');
  AcpiStringText(B, UidString, u')');
}

VOID AcpiAdrText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"AcpiAdr(%x", ((const ACPI_ADR_DEVICE_PATH *)Node)->ADR);
  // The row's minimum length guarantees the first ADR, so the subtraction cannot wrap. A 16-byte
  // node has (16 - 8) / 4 = 2 further values; one to three leftover bytes are dropped by the
  // division.
  const UINTN Further = (DevPathNodeLength(Node) - sizeof(ACPI_ADR_DEVICE_PATH)) / sizeof(UINT32);
  for (UINTN Index = 0; Index < Further; Index++) {
    TextBuilderAppend(B, u",%x", LoadUint32(BytesOf(Node) + sizeof(ACPI_ADR_DEVICE_PATH) + Index * sizeof(UINT32)));
  }
  TextBuilderAppend(B, u")");
}

// --- Messaging ------------------------------------------------------------------

VOID AtapiText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const ATAPI_DEVICE_PATH *Atapi = (const ATAPI_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"Ata(%s,%s)", Atapi->PrimarySecondary != 0 ? u"Secondary" : u"Primary",
                    Atapi->SlaveMaster != 0 ? u"Slave" : u"Master");
}

VOID ScsiText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const SCSI_DEVICE_PATH *Scsi = (const SCSI_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"Scsi(Pun%x,Lun%x)", Scsi->Pun, Scsi->Lun);
}

VOID FibreText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const FIBRECHANNEL_DEVICE_PATH *Fibre = (const FIBRECHANNEL_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"Fibre(Wwn%lx,Lun%x)", (UINT64)Fibre->WWN, (UINT32)Fibre->Lun);
}

VOID F1394Text(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"1394(%lx)", (UINT64)((const F1394_DEVICE_PATH *)Node)->Guid);
}

VOID UsbText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const USB_DEVICE_PATH *Usb = (const USB_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"Usb(%x,%x)", Usb->ParentPortNumber, Usb->InterfaceNumber);
}

// The serial number is not shown; the text WWID in double quotes stands in
// its place.
VOID UsbWwidText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const USB_WWID_DEVICE_PATH *Wwid = (const USB_WWID_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"UsbWwid(%x,%x,%x,\"WWID\")", Wwid->VendorId, Wwid->ProductId, Wwid->InterfaceNumber);
}

VOID LogicalUnitText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"Unit(%x)", ((const DEVICE_LOGICAL_UNIT_DEVICE_PATH *)Node)->Lun);
}

VOID UsbClassText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const USB_CLASS_DEVICE_PATH *Class = (const USB_CLASS_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"Usb Class(%x,%x,%x,%x,%x)", Class->VendorId, Class->ProductId, Class->DeviceClass,
                    Class->DeviceSubClass, Class->DeviceProtocol);
}

// Bit 15 of the port multiplier port: the device is attached to the HBA port
// directly.
constexpr UINT16 SataDirectlyAttached = 0x8000;

VOID SataText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const SATA_DEVICE_PATH *Sata = (const SATA_DEVICE_PATH *)Node;
  // With port 1 and LUN 0, a multiplier port of 0xFFFF has bit 15 set and prints "Sata(1,0)",
  // while multiplier port 2 prints "Sata(1,2,0)". The number of fields tells the reader which case
  // applies.
  if ((Sata->PortMultiplierPortNumber & SataDirectlyAttached) != 0) {
    TextBuilderAppend(B, u"Sata(%x,%x)", Sata->HBAPortNumber, Sata->Lun);
  } else {
    TextBuilderAppend(B, u"Sata(%x,%x,%x)", Sata->HBAPortNumber, Sata->PortMultiplierPortNumber, Sata->Lun);
  }
}

VOID I2oText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"I2O(%x)", ((const I2O_DEVICE_PATH *)Node)->Tid);
}

VOID MacText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const MAC_ADDR_DEVICE_PATH *Mac = (const MAC_ADDR_DEVICE_PATH *)Node;
  // Ethernet (IfType 1) and its unset value 0 have 6-byte addresses.
  const UINTN Bytes = Mac->IfType == 0 || Mac->IfType == 1 ? 6 : sizeof(Mac->MacAddress);
  TextBuilderAppend(B, u"Mac(");
  // For other interface types the whole address field is printed, including any padding, because
  // the node does not say how many of its bytes are used.
  for (UINTN Index = 0; Index < Bytes; Index++) TextBuilderAppend(B, u"%02x", Mac->MacAddress[Index]);
  TextBuilderAppend(B, u")");
}

VOID Ipv4Text(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const IPv4_DEVICE_PATH *Ip = (const IPv4_DEVICE_PATH *)Node;
  // The address bytes are printed in the order they are stored, so no byte swapping is needed.
  const UINT8 *Address = Ip->RemoteIpAddress;
  TextBuilderAppend(B, u"IPv4(%d.%d.%d.%d:%d)", Address[0], Address[1], Address[2], Address[3], Ip->RemotePort);
}

VOID Ipv6Text(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT8 *A = ((const IPv6_DEVICE_PATH *)Node)->RemoteIpAddress;
  TextBuilderAppend(B, u"IPv6(%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x)", A[0], A[1],
                    A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15]);
}

VOID InfinibandText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const INFINIBAND_DEVICE_PATH *Ib = (const INFINIBAND_DEVICE_PATH *)Node;
  TextBuilderAppend(B, u"Infiniband(%x,%g,%lx,%lx,%lx)", Ib->ResourceFlags,
                    GuidAt(Node, offsetof(INFINIBAND_DEVICE_PATH, PortGid)), (UINT64)Ib->ServiceId,
                    (UINT64)Ib->TargetPortId, (UINT64)Ib->DeviceId);
}

VOID UartText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UART_DEVICE_PATH *Uart = (const UART_DEVICE_PATH *)Node;
  static constexpr CHAR16 ParityCharacters[] = u"DNEOMS";  // parity 0..5
  // The range check comes before the index, since the byte is taken from the node as it is; values
  // of 6 and above print as x.
  const CHAR16 Parity = Uart->Parity < 6 ? ParityCharacters[Uart->Parity] : u'x';
  // Zero in a field means the default and is printed as a word or a D. Rate 115200, parity 1, 8
  // data bits and 1 stop bit give "Uart(115200,N,8,1)"; all zeros give "Uart(DEFAULT,D,D,D)".
  if (Uart->BaudRate == 0) {
    TextBuilderAppend(B, u"Uart(DEFAULT,%c,", Parity);
  } else {
    TextBuilderAppend(B, u"Uart(%ld,%c,", (UINT64)Uart->BaudRate, Parity);
  }
  if (Uart->DataBits == 0) {
    TextBuilderAppend(B, u"D,");
  } else {
    TextBuilderAppend(B, u"%d,", Uart->DataBits);
  }
  static constexpr const CHAR16 *StopBitTexts[] = {u"D)", u"1)", u"1.5)", u"2)"};  // stop bits 0..3
  // Stop bits are a code, not a count: code 2 is 1.5 and code 3 is 2. The closing bracket is part
  // of each text, so this piece must come last.
  TextBuilderAppend(B, Uart->StopBits < 4 ? StopBitTexts[Uart->StopBits] : u"x)");
}

VOID UartFlowControlText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  static constexpr const CHAR16 *FlowControlTexts[] = {u"None", u"Hardware", u"XonXoff"};
  // Only the low two bits select the text. They can still be 3, for which the table has no entry,
  // so the test below guards the index and nothing is appended.
  const UINT32 Map = ((const UART_FLOW_CONTROL_DEVICE_PATH *)Node)->FlowControlMap & 0x3;
  if (Map < 3) TextBuilderAppend(B, u"UartFlowCtrl(%s)", FlowControlTexts[Map]);
}

VOID SasText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const SAS_DEVICE_PATH *Sas = (const SAS_DEVICE_PATH *)Node;
  const UINT16 Topology = Sas->DeviceTopology;
  TextBuilderAppend(B, u"SAS(%lx,%lx,%x,", (UINT64)Sas->SasAddress, (UINT64)Sas->Lun, Sas->RelativeTargetPort);
  // The low four bits choose the layout, and each branch appends exactly four fields, so the value
  // printed last is always the eighth. For a topology of 0x0272 the low digit is 2, all three flag
  // bits are set and the high byte is 2, giving "SATA,External,Expanded,2,".
  switch (Topology & 0xF) {
    case 0:
      TextBuilderAppend(B, u"NoTopology,0,0,0,");
      break;
    case 1:
    case 2:
      TextBuilderAppend(B, u"%s,%s,%s,", (Topology & 0x10) != 0 ? u"SATA" : u"SAS",
                        (Topology & 0x20) != 0 ? u"External" : u"Internal",
                        (Topology & 0x40) != 0 ? u"Expanded" : u"Direct");
      // The high byte is shown only for kind 2; kind 1 prints 0 in its place, whatever that byte
      // holds.
      if ((Topology & 0xF) == 1) {
        TextBuilderAppend(B, u"0,");
      } else {
        TextBuilderAppend(B, u"%x,", (Topology >> 8) & 0xFF);
      }
      break;
    default:
      TextBuilderAppend(B, u"0,0,0,0,");
      break;
  }
  TextBuilderAppend(B, u"%x)", Sas->Reserved);
}

// This handler and the next four print a fixed text, because the GUID that selected them already
// says all there is to show. They take the node only to fit the handler type.
VOID DebugPortText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *) { TextBuilderAppend(B, u"DebugPort()"); }
VOID PcAnsiText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *) { TextBuilderAppend(B, u"VenPcAnsi()"); }
VOID Vt100Text(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *) { TextBuilderAppend(B, u"VenVt100()"); }
VOID Vt100PlusText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *) { TextBuilderAppend(B, u"VenVt100Plus()"); }
VOID VtUtf8Text(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *) { TextBuilderAppend(B, u"VenUft8()"); }

// Serves three cases: a node without a table row, a node shorter than its row requires, and a
// known vendor GUID in a node too short for its handler.
VOID UnknownText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *) { TextBuilderAppend(B, u"?"); }

// Messaging vendor nodes with a text of their own, each with the shortest
// node that holds what its handler reads; a shorter one prints "?".
struct VendorTextEntry {
  EFI_GUID Guid;
  UINT16 MinLength;
  NodeTextHandler Handler;
};

// The outer table only promises a node that reaches the end of the GUID, 20 bytes. Handlers that
// read further fields therefore need a larger minimum here: a 20-byte flow control node is
// recognised by its GUID but prints "?".
constexpr VendorTextEntry MessagingVendorTable[] = {
    {EFI_PC_ANSI_GUID, sizeof(VENDOR_DEVICE_PATH), PcAnsiText},
    {EFI_VT_100_GUID, sizeof(VENDOR_DEVICE_PATH), Vt100Text},
    {EFI_VT_100_PLUS_GUID, sizeof(VENDOR_DEVICE_PATH), Vt100PlusText},
    {EFI_VT_UTF8_GUID, sizeof(VENDOR_DEVICE_PATH), VtUtf8Text},
    {EFI_UART_DEVICE_PATH_GUID, FIELD_END(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap), UartFlowControlText},
    {EFI_SAS_DEVICE_PATH_GUID, FIELD_END(SAS_DEVICE_PATH, RelativeTargetPort), SasText},
    {EFI_DEBUGPORT_PROTOCOL_GUID, sizeof(VENDOR_DEVICE_PATH), DebugPortText},
};

VOID MsgVendorText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_GUID *Guid = GuidAt(Node, offsetof(VENDOR_DEVICE_PATH, Guid));
  for (const VendorTextEntry &Entry : MessagingVendorTable) {
    if (!GuidEqual(Guid, &Entry.Guid)) continue;
    if (DevPathNodeLength(Node) < Entry.MinLength) {
      UnknownText(B, Node);
    } else {
      Entry.Handler(B, Node);
    }
    // Once a GUID matches the search is over, even for a short node, so such a node does not fall
    // through to the generic vendor form.
    return;
  }
  // A GUID outside the table is not an error: the GUID and any vendor data are printed in the
  // generic form.
  VendorForm(B, Node, u"Msg");
}

VOID IscsiText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const ISCSI_DEVICE_PATH *Iscsi = (const ISCSI_DEVICE_PATH *)Node;
  const CHAR8 *TargetName = (const CHAR8 *)BytesOf(Node) + sizeof(ISCSI_DEVICE_PATH);
  // The target name follows the fixed fields and ends at a 0 byte or at the node's end, whichever
  // comes first. The subtraction cannot wrap, because the row requires the node to reach the end
  // of TargetPortalGroupTag.
  const UINTN NameLength = AsciiLengthMax(TargetName, DevPathNodeLength(Node) - sizeof(ISCSI_DEVICE_PATH));
  const UINT16 Login = Iscsi->LoginOption;
  TextBuilderAppend(B, u"iSCSI(%.*a,%x,%lx,", NameLength, TargetName, Iscsi->TargetPortalGroupTag, (UINT64)Iscsi->Lun);
  TextBuilderAppend(B, u"%s,", (Login & ISCSI_LOGIN_OPTION_HEADER_DIGEST_CRC32C) != 0 ? u"CRC32C" : u"None");
  TextBuilderAppend(B, u"%s,", (Login & ISCSI_LOGIN_OPTION_DATA_DIGEST_CRC32C) != 0 ? u"CRC32C" : u"None");
  // The order of the tests decides: the no-authentication bit wins even if the one-way CHAP bit is
  // also set. With neither bit set the method is CHAP_BI, so a login option of 0 prints
  // "None,None,CHAP_BI".
  const CHAR16 *Authentication = (Login & ISCSI_LOGIN_OPTION_AUTHMETHOD_NON) != 0 ? u"None"
                                 : (Login & ISCSI_LOGIN_OPTION_CHAP_UNI) != 0     ? u"CHAP_UNI"
                                                                                  : u"CHAP_BI";
  TextBuilderAppend(B, u"%s,", Authentication);
  TextBuilderAppend(B, u"%s)", Iscsi->NetworkProtocol == 0 ? u"TCP" : u"reserved");
}

VOID VlanText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"Vlan(%d)", ((const VLAN_DEVICE_PATH *)Node)->VlanId);
}

// --- Media ----------------------------------------------------------------------

VOID HardDriveText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const HARDDRIVE_DEVICE_PATH *Hd = (const HARDDRIVE_DEVICE_PATH *)Node;
  // The type decides how the signature bytes are read: the first four as one number for MBR, all
  // sixteen as a GUID. For another type their meaning is unknown, so the raw type codes are
  // printed instead.
  switch (Hd->SignatureType) {
    case SIGNATURE_TYPE_MBR:
      TextBuilderAppend(B, u"HD(Part%d,Sig%08x)", Hd->PartitionNumber, LoadUint32(Hd->Signature));
      break;
    case SIGNATURE_TYPE_GUID:
      TextBuilderAppend(B, u"HD(Part%d,Sig%g)", Hd->PartitionNumber,
                        GuidAt(Node, offsetof(HARDDRIVE_DEVICE_PATH, Signature)));
      break;
    default:
      TextBuilderAppend(B, u"HD(Part%d,MBRType=%02x,SigType=%02x)", Hd->PartitionNumber, Hd->MBRType,
                        Hd->SignatureType);
      break;
  }
}

VOID CdRomText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"CDROM(Entry%x)", ((const CDROM_DEVICE_PATH *)Node)->BootEntry);
}

VOID MediaVendorText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) { VendorForm(B, Node, u"Media"); }

// The path name up to its terminator or the node's end.
VOID FilePathText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const CHAR16 *Name = (const CHAR16 *)(BytesOf(Node) + offsetof(FILEPATH_DEVICE_PATH, PathName));
  // A node of length 10 has room for (10 - 4) / 2 = 3 characters, and an odd last byte is ignored.
  // A bare header gives 0 characters and so an empty piece.
  const UINTN Characters = (DevPathNodeLength(Node) - offsetof(FILEPATH_DEVICE_PATH, PathName)) / sizeof(CHAR16);
  TextBuilderAppend(B, u"%.*s", Ucs2LengthMax(Name, Characters), Name);
}

VOID MediaProtocolText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"Media(%g)", GuidAt(Node, offsetof(MEDIA_PROTOCOL_DEVICE_PATH, Protocol)));
}

VOID FirmwareVolumeText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"Fv(%g)", GuidAt(Node, offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName)));
}

VOID FirmwareFileText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  TextBuilderAppend(B, u"%g", GuidAt(Node, offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName)));
}

VOID OffsetRangeText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *Range = (const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *)Node;
  TextBuilderAppendSized(B, u"Offset(0x%lx,0x%lx)", (UINT64)Range->StartingOffset, (UINT64)Range->EndingOffset);
}

// --- BBS and End ----------------------------------------------------------------

struct BbsTypeEntry {
  UINT16 DeviceType;
  const CHAR16 *Text;
};

constexpr BbsTypeEntry BbsTypeTable[] = {
    {BBS_TYPE_FLOPPY, u"Floppy"}, {BBS_TYPE_HARDDRIVE, u"Harddrive"},
    {BBS_TYPE_CDROM, u"CDROM"},   {BBS_TYPE_PCMCIA, u"PCMCIA"},
    {BBS_TYPE_USB, u"Usb"},       {BBS_TYPE_EMBEDDED_NETWORK, u"Net"},
    {BBS_TYPE_BEV, u"BEV"},
};

VOID BbsText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT16 DeviceType = ((const BBS_BBS_DEVICE_PATH *)Node)->DeviceType;
  // Stays in place when no entry matches, so an unlisted device type prints as "Legacy-?".
  const CHAR16 *Name = u"?";
  for (const BbsTypeEntry &Entry : BbsTypeTable) {
    if (Entry.DeviceType == DeviceType) Name = Entry.Text;
  }
  TextBuilderAppend(B, u"Legacy-%s", Name);
}

// DevicePathText also compares against this function's address to leave out the slash before the
// comma, so the table row must keep pointing here.
VOID EndInstanceText(TextBuilder *B, const EFI_DEVICE_PATH_PROTOCOL *) { TextBuilderAppend(B, u","); }

constexpr UINT16 HeaderOnly = sizeof(EFI_DEVICE_PATH_PROTOCOL);

}  // namespace

// Each minimum ends at the last field its handler reads; for PCI that is 6, the header and two
// bytes. A handler that starts reading a later field needs its row raised too. File path nodes
// need only a header, because their handler works out the name's room from the length. End Entire
// has no row, since the walk stops there before any lookup.
constexpr NodeTextEntry NodeTextTable[NodeTextRowCount + 1] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, FIELD_END(PCI_DEVICE_PATH, Device), PciText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, FIELD_END(PCCARD_DEVICE_PATH, FunctionNumber), PcCardText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, FIELD_END(MEMMAP_DEVICE_PATH, EndingAddress), MemMapText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, FIELD_END(VENDOR_DEVICE_PATH, Guid), HwVendorText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, FIELD_END(CONTROLLER_DEVICE_PATH, ControllerNumber), ControllerText},
    {ACPI_DEVICE_PATH, ACPI_DP, FIELD_END(ACPI_HID_DEVICE_PATH, UID), AcpiText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, FIELD_END(ACPI_EXTENDED_HID_DEVICE_PATH, CID), AcpiExtendedText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, FIELD_END(ACPI_ADR_DEVICE_PATH, ADR), AcpiAdrText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, FIELD_END(ATAPI_DEVICE_PATH, SlaveMaster), AtapiText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, FIELD_END(SCSI_DEVICE_PATH, Lun), ScsiText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, FIELD_END(FIBRECHANNEL_DEVICE_PATH, Lun), FibreText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, FIELD_END(F1394_DEVICE_PATH, Guid), F1394Text},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, FIELD_END(USB_DEVICE_PATH, InterfaceNumber), UsbText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, FIELD_END(USB_WWID_DEVICE_PATH, ProductId), UsbWwidText},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, FIELD_END(DEVICE_LOGICAL_UNIT_DEVICE_PATH, Lun),
     LogicalUnitText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, FIELD_END(USB_CLASS_DEVICE_PATH, DeviceProtocol), UsbClassText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, FIELD_END(SATA_DEVICE_PATH, Lun), SataText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, FIELD_END(I2O_DEVICE_PATH, Tid), I2oText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, FIELD_END(MAC_ADDR_DEVICE_PATH, IfType), MacText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, FIELD_END(IPv4_DEVICE_PATH, RemotePort), Ipv4Text},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, FIELD_END(IPv6_DEVICE_PATH, RemoteIpAddress), Ipv6Text},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, FIELD_END(INFINIBAND_DEVICE_PATH, DeviceId), InfinibandText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, FIELD_END(UART_DEVICE_PATH, StopBits), UartText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, FIELD_END(VENDOR_DEVICE_PATH, Guid), MsgVendorText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, FIELD_END(ISCSI_DEVICE_PATH, TargetPortalGroupTag), IscsiText},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, FIELD_END(VLAN_DEVICE_PATH, VlanId), VlanText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, FIELD_END(HARDDRIVE_DEVICE_PATH, SignatureType), HardDriveText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, FIELD_END(CDROM_DEVICE_PATH, BootEntry), CdRomText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, FIELD_END(VENDOR_DEVICE_PATH, Guid), MediaVendorText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, HeaderOnly, FilePathText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, FIELD_END(MEDIA_PROTOCOL_DEVICE_PATH, Protocol), MediaProtocolText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FIELD_END(MEDIA_FW_VOL_DEVICE_PATH, FvName), FirmwareVolumeText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FIELD_END(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName),
     FirmwareFileText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP,
     FIELD_END(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset), OffsetRangeText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, FIELD_END(BBS_BBS_DEVICE_PATH, DeviceType), BbsText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, HeaderOnly, EndInstanceText},
    {0, 0, 0, nullptr},
};

namespace {

// Runs at compile time. If rows are removed without changing NodeTextRowCount, the array is padded
// with zero rows, whose NULL handlers would end every lookup early; the first test catches that.
constexpr BOOLEAN TableIsWellFormed() {
  for (UINTN Row = 0; Row < NodeTextRowCount; Row++) {
    if (NodeTextTable[Row].Handler == nullptr) return FALSE;
    // A node shorter than its header ends the walk before any row is used.
    if (NodeTextTable[Row].MinLength < HeaderSize) return FALSE;
  }
  return NodeTextTable[NodeTextRowCount].Handler == nullptr;
}
static_assert(TableIsWellFormed(), "36 rows with handlers, each at least a header long, then the closing entry");

}  // namespace

// The first matching row wins. The loop tests Handler before comparing, so a node of type 0 and
// subtype 0 does not match the closing row and yields NULL like other unknown nodes.
const NodeTextEntry *NodeTextLookup(UINT8 Type, UINT8 SubType) {
  for (const NodeTextEntry *Entry = NodeTextTable; Entry->Handler != nullptr; Entry++) {
    if (Entry->Type == Type && Entry->SubType == SubType) return Entry;
  }
  return nullptr;
}

CHAR16 *TextBuilderAppend(TextBuilder *Builder, const CHAR16 *Format, ...) {
  CHAR16 *Scratch = (CHAR16 *)PoolAllocZero(ScratchBytes);
  // The piece is skipped and the earlier text stays valid, so a non-NULL return does not prove
  // that the piece was added.
  if (Scratch == nullptr) return Builder->Text;
  va_list Arguments;
  va_start(Arguments, Format);
  Ucs2FormatV(Scratch, ScratchBytes, Format, Arguments);
  va_end(Arguments);

  // In bytes, with the terminator counted.
  const UINTN PieceSize = Ucs2Size(Scratch);
  UINTN NewSize;
  CHAR16 *Grown;
  if (Builder->Text == nullptr) {
    NewSize = PieceSize;
    // Zero-filled, so the new buffer already holds an empty string and the append below works the
    // same for the first piece as for later ones.
    Grown = (CHAR16 *)PoolAllocZero(NewSize);
  } else {
    // Measured from the text and not taken from Capacity, which may be larger after
    // TextBuilderAppendSized.
    const UINTN OldSize = Ucs2Size(Builder->Text);
    // Both sizes count a terminator and only one is kept. Adding "/" (4 bytes) to "Pci(2|1)" (18
    // bytes) needs 4 + 18 - 2 = 20 bytes, and Count becomes (20 - 2) / 2 = 9.
    NewSize = PieceSize + OldSize - sizeof(CHAR16);
    Grown = (CHAR16 *)PoolRealloc(OldSize, NewSize, Builder->Text);
  }
  if (Grown == nullptr) {
    PoolFree(Scratch);
    // The pool leaves the old text with us: release it rather than lose it.
    ReleaseText(Builder);
    return nullptr;
  }
  Builder->Text = Grown;
  Builder->Capacity = NewSize;
  // At or above the limit the buffer has grown but the piece is left out. Count keeps its value
  // and so still matches the text.
  if (NewSize < TextPieceLimit) {
    Ucs2AppendBounded(Grown, NewSize / sizeof(CHAR16), Scratch);
    Builder->Count = (NewSize - sizeof(CHAR16)) / sizeof(CHAR16);
  }
  PoolFree(Scratch);
  return Builder->Text;
}

// Measures the piece first and formats straight into the text, without a scratch buffer, so its
// length is not held to the scratch size. It can leave spare capacity behind, unlike
// TextBuilderAppend, which sizes the buffer exactly.
CHAR16 *TextBuilderAppendSized(TextBuilder *Builder, const CHAR16 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  // The engine reads the list through a copy, so it can be passed twice.
  const UINTN Needed = Ucs2FormatCountV(Format, Arguments);
  // Needed leaves out the terminator, hence the extra character. An empty builder has Capacity 0,
  // so the test is always true for it and a buffer is obtained before anything is written.
  if ((Builder->Count + Needed) * sizeof(CHAR16) + sizeof(CHAR16) > Builder->Capacity) {
    // Leaves room for a second piece of the same length. A first piece of 17 characters gets (0 +
    // 2 * 18) * 2 = 72 bytes, although 36 would hold it.
    const UINTN NewCapacity = (Builder->Count + 2 * (Needed + 1)) * sizeof(CHAR16);
    // The old size leaves out the terminator, which need not survive: the formatting below starts
    // on that position and writes a new one.
    CHAR16 *Grown = (CHAR16 *)PoolRealloc(Builder->Count * sizeof(CHAR16), NewCapacity, Builder->Text);
    if (Grown == nullptr) {
      va_end(Arguments);
      ReleaseText(Builder);
      return nullptr;
    }
    Builder->Text = Grown;
    Builder->Capacity = NewCapacity;
  }
  // Starts on the old terminator, and the size passed is what remains of Capacity in bytes, not
  // characters.
  Ucs2FormatV(Builder->Text + Builder->Count, Builder->Capacity - Builder->Count * sizeof(CHAR16), Format, Arguments);
  va_end(Arguments);
  Builder->Count += Needed;
  return Builder->Text;
}

// The walk has no size limit, so the path must end in an End Entire node or be cut short by a node
// with a length below 4. The caller owns the returned string and frees it to the pool; NULL means
// that no text could be allocated.
CHAR16 *DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  TextBuilder Builder = {nullptr, 0, 0};
  if (DevicePath != nullptr) {
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
    // The installed converter takes over completely: its string is returned as it is and the
    // builder stays unused. The flags ask for the full form, not the display-only one, and allow
    // shortcut forms.
    if (!EFI_ERROR(
            TheBootServices->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, (VOID **)&ToText))) {
      return ToText->ConvertDevicePathToText(DevicePath, FALSE, TRUE);
    }
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !DevPathIsEnd(Node); Node = DevPathNextNode(Node)) {
      const UINT16 Length = DevPathNodeLength(Node);
      const NodeTextEntry *Entry = NodeTextLookup(DevPathNodeType(Node), DevPathNodeSubType(Node));
      // The length test guards every field read in the handlers. No row accepts less than 4 bytes,
      // so a node of length 3 or less always gets "?", after which the walk stops.
      const NodeTextHandler Handler = Entry != nullptr && Length >= Entry->MinLength ? Entry->Handler : UnknownText;
      // A separator goes in front of a piece once there is text, so the path does not begin with a
      // slash: a PCI and a SATA node give "Pci(2|1)/Sata(1,0)".
      if (Builder.Count != 0 && Handler != EndInstanceText) TextBuilderAppend(&Builder, u"/");
      Handler(&Builder, Node);
      // The next node cannot be found behind a node shorter than its header.
      if (Length < HeaderSize) break;
    }
  }
  // Asks for the text and one terminator, without the spare room TextBuilderAppendSized may have
  // left. With Count 0 this is a single character.
  const UINTN Size = (Builder.Count + 1) * sizeof(CHAR16);
  CHAR16 *Result = (CHAR16 *)PoolRealloc(Size, Size, Builder.Text);
  if (Result == nullptr) {
    // A failed reallocation leaves the old buffer with the builder, which is about to go out of
    // scope, so it has to be freed here.
    ReleaseText(&Builder);
    return nullptr;
  }
  // Written in every case, so that a path which produced no text still yields a terminated, empty
  // string.
  Result[Builder.Count] = 0;
  return Result;
}

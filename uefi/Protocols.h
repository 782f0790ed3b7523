// The standard protocol interfaces that the driver, the simulator and the
// launcher call, from the UEFI 2.x specification. Only the members that are
// called carry a full prototype; the others keep their slot.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/SystemTable.h"

// --- Simple text output (chapter 12.4) -------------------------------------
// The console's mode record: MaxMode modes numbered 0 to MaxMode - 1, the
// current one, and the cursor.
typedef struct {
  INT32 MaxMode;
  // Signed, while QueryMode and SetMode take a UINTN: a negative value passed on unchecked becomes
  // a huge mode number.
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  // One byte at offset 20, after five 4-byte fields; three bytes of padding bring the record to
  // 24.
  BOOLEAN CursorVisible;
} SIMPLE_TEXT_OUTPUT_MODE;
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorRow) == 16, "text output mode layout");
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20, "text output mode layout");
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "text output mode layout");

// Declared ahead because the function types below take a pointer to the struct, while the struct
// itself holds members of those types.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
// Mode 1 may be unsupported even when it is below MaxMode, so a loop over the modes has to check
// the status before it uses Columns and Rows.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                                UINTN *Rows);
// A successful change also clears the screen and puts the cursor at column 0, row 0.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
// Positions count from 0: in an 80 by 25 mode the last cell is column 79, row 24.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  // Untyped, but still 8 bytes wide. This slot at 40 and ClearScreen at 48 are what keep
  // SetCursorPosition at 56.
  EFI_UNUSED_SERVICE SetAttribute;
  EFI_UNUSED_SERVICE ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  // Points at the console's own live record. Callers read it and make changes through SetMode,
  // SetCursorPosition and EnableCursor.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "text output layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 24, "text output layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 32, "text output layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56, "text output layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 64, "text output layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72, "text output layout");
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80, "text output layout");

// --- Loaded image (chapter 9.1) --------------------------------------------
typedef struct {
  // Four bytes of padding follow, so ParentHandle starts at 8 and DeviceHandle lands at 24.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  // Covers just the part of the path below DeviceHandle, so both are needed to name the file the
  // image came from.
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // A size in bytes, not characters. LoadOptions is untyped data and need not be a terminated
  // string.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  // The two 4-byte enums share the slot at 80, which puts Unload at 88.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Filled in by the image itself if it supports unloading; the UnloadImage boot service calls it.
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88, "loaded image layout");

// --- Simple file system and file protocol (chapter 13.4, 13.5) -------------
struct EFI_FILE_PROTOCOL;
// FileName is resolved relative to This, which may be the volume's root or any open directory.
// *NewHandle is a separate handle that needs its own Close.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
// The handle is gone after this call, so This must not be used again.
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// *BufferSize is the room on entry and the bytes read on return. At the end of a file the call
// succeeds with 0, so a read loop has to test the size as well as the status.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_UNUSED_SERVICE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_UNUSED_SERVICE GetPosition;
  EFI_UNUSED_SERVICE SetPosition;
  EFI_UNUSED_SERVICE GetInfo;
  EFI_UNUSED_SERVICE SetInfo;
  // Later revisions of the protocol append members after this one, so sizeof this type need not
  // match the firmware's object.
  EFI_FILE_FLUSH Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 40, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80, "file protocol layout");
// The modes are combined: writing needs READ | WRITE, and creating needs all three bits,
// 0x8000000000000003.
#define EFI_FILE_MODE_READ 0x0000000000000001ULL
#define EFI_FILE_MODE_WRITE 0x0000000000000002ULL
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// *Root is a file handle that the caller has to close like any other.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                        EFI_FILE_PROTOCOL **Root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "simple file system layout");

// --- Disk information (PI volume 5 / UEFI disk info) -----------------------
struct EFI_DISK_INFO_PROTOCOL;
// *IdentifyDataSize holds the buffer's size on entry and the data's size on return; it is a
// UINT32, so the address of a UINTN does not fit here.
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_IDENTIFY)(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData,
                                                   UINT32 *IdentifyDataSize);
struct EFI_DISK_INFO_PROTOCOL {
  // Names the kind of disk interface and so decides how the Identify data is to be read. Stored by
  // value, its 16 bytes put Inquiry at 16 and Identify at 24.
  EFI_GUID Interface;
  EFI_UNUSED_SERVICE Inquiry;
  EFI_DISK_INFO_IDENTIFY Identify;
  EFI_UNUSED_SERVICE SenseData;
  EFI_UNUSED_SERVICE WhichIde;
};
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Identify) == 24, "disk info layout");
static_assert(sizeof(EFI_DISK_INFO_PROTOCOL) == 48, "disk info layout");

// ATA IDENTIFY DEVICE data: 256 words.
#define ATA_IDENTIFY_DATA_SIZE 512
// Word 10 times 2 bytes gives offset 20, and ten words give 20 characters. ATA strings hold the
// two characters of each word swapped and are padded with spaces, with no terminator.
#define ATA_IDENTIFY_SERIAL_OFFSET 20  // words 10..19
#define ATA_IDENTIFY_SERIAL_LENGTH 20
#define ATA_IDENTIFY_MODEL_OFFSET 54  // words 27..46
#define ATA_IDENTIFY_MODEL_LENGTH 40

// --- NVM Express pass-thru (chapter 13.16) ---------------------------------
typedef struct {
  UINT32 Attributes;
  // The alignment that transfer buffers must meet; 0 and 1 both mean no requirement.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
} EFI_NVM_EXPRESS_PASS_THRU_MODE;

typedef struct {
  UINT32 Cdw0;  // bits 0..7 opcode, 8..9 fused operation
  // Tells the firmware which command dwords the caller filled in, by the CDWn_VALID bits: Cdw10
  // alone is 0x04, Cdw10 with Cdw11 is 0x0C. Three bytes of padding follow, so Nsid is at 8.
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
} EFI_NVM_EXPRESS_COMMAND;
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Flags) == 4, "NVMe command layout");
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8, "NVMe command layout");
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20, "NVMe command layout");
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44, "NVMe command layout");

#define CDW2_VALID 0x01
#define CDW3_VALID 0x02
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80
#define NVME_ADMIN_QUEUE 0x00
#define NVME_ADMIN_IDENTIFY_CMD 0x06
// Goes into Cdw10 of an Identify command, with CDW10_VALID set in Flags.
#define NVME_IDENTIFY_CNS_CONTROLLER 0x01
#define NVME_IDENTIFY_DATA_SIZE 4096
// Unlike the ATA strings, these characters are in reading order; they too are padded with spaces
// and not terminated. The serial ends at 4 + 20 = 24, where the model begins.
#define NVME_IDENTIFY_SERIAL_OFFSET 4  // bytes 4..23
#define NVME_IDENTIFY_SERIAL_LENGTH 20
#define NVME_IDENTIFY_MODEL_OFFSET 24  // bytes 24..63
#define NVME_IDENTIFY_MODEL_LENGTH 40

typedef struct {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
} EFI_NVM_EXPRESS_COMPLETION;
static_assert(sizeof(EFI_NVM_EXPRESS_COMPLETION) == 16, "NVMe completion layout");

typedef struct {
  // One second is 10,000,000 units; 0 waits without limit.
  UINT64 CommandTimeout;  // units of 100 ns
  VOID *TransferBuffer;
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  // Follows MetadataLength directly at 36; three bytes of padding then align NvmeCmd to 40.
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
} EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET;
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferBuffer) == 8, "NVMe packet layout");
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferLength) == 16, "NVMe packet layout");
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer) == 24, "NVMe packet layout");
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36, "NVMe packet layout");
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40, "NVMe packet layout");
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCompletion) == 48, "NVMe packet layout");
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56, "NVMe packet layout");

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;
// With a NULL Event the call blocks until the command completes. With an event it may return
// earlier, and the packet and its buffers must stay valid until the event is signaled.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                               UINT32 NamespaceId,
                                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet,
                                                               EFI_EVENT Event);
// *NamespaceId is the cursor: start at 0xFFFFFFFF for the first namespace and pass each result
// back in.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This,
                                                                         UINT32 *NamespaceId);
struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_UNUSED_SERVICE BuildDevicePath;
  EFI_UNUSED_SERVICE GetNamespace;
};
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, PassThru) == 8, "NVMe pass-thru layout");
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNextNamespace) == 16, "NVMe pass-thru layout");
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40, "NVMe pass-thru layout");

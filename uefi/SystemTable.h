// The EFI system table, boot services table and runtime services table.
//
// Member order and offsets follow the UEFI 2.x specification, chapter 4
// ("EFI System Table"). The static_asserts below pin every offset the driver,
// the simulator or the launcher depends on.
#pragma once

#include "uefi/Base.h"

// Pointers to these two types are enough here. Including uefi/Protocols.h for the second would be
// circular, since that header includes this one.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  // Counts the whole table, not just this header: 376 for a boot services table of the type below.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field set to 0. Whoever replaces a member of a table
  // has to compute it again, or the table no longer matches its checksum.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

// The text appears in memory order on a little-endian machine: the lowest byte, 0x49, is the first
// "I".
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL      // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL     // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL  // "RUNTSERV"
// The major version is in the upper 16 bits, so this is 0x00020000. Later 2.x revisions compare
// greater, which lets a minimum version be tested with >=.
#define EFI_2_00_SYSTEM_TABLE_REVISION ((2U << 16) | 0U)

// Event types.
#define EVT_TIMER 0x80000000U
#define EVT_RUNTIME 0x40000000U
// With this type the notify function runs when somebody waits on or checks the unsignaled event;
// with EVT_NOTIFY_SIGNAL it runs when the event is signaled. One event cannot have both.
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_NOTIFY_SIGNAL 0x00000200U
// Contains the EVT_NOTIFY_SIGNAL bit, so a test for this type has to compare the whole value, not
// a single bit.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

// Context is the NotifyContext pointer given at creation, so what it points to has to live until
// the event is closed.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// The type decides what *Memory means on entry to AllocatePages: ignored, the highest acceptable
// address, or the exact address wanted. MaxAllocateType is a bound, not a request.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;
typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
// Selects which argument of a handle search counts: none for AllHandles, SearchKey for
// ByRegisterNotify, Protocol for ByProtocol.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;

// Returns the previous level, which the caller keeps and hands to RestoreTPL; nested raises are
// undone in reverse order.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages are 4096 bytes, so 5000 bytes take 2 pages. *Memory is read as well as written, except
// with AllocateAnyPages, and must be set beforehand.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Memory from here goes back through FreePool; memory from AllocatePages goes back through
// FreePages with its page count.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime is in units of 100 ns: 10 ms is 100,000. TimerRelative fires once, TimerPeriodic
// repeats until cancelled.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Works only at the application task priority level; *Index receives the position of the event
// that ended the wait.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// A successful check also clears the signaled state, so a second check can report not ready.
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle is passed by address because a NULL *Handle asks for a new handle, which is written back.
// Uninstalling takes the handle by value.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *OldInterface, VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// *Registration is the key for finding the new instances: once Event fires, pass it to
// LocateProtocol or, with ByRegisterNotify, to LocateHandle.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// *BufferSize counts bytes, not handles: three handles need 24. If the buffer is too small, the
// call fails and stores the size needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// Advances *DevicePath to the part that the found device does not cover, so pass a copy of the
// pointer if the start is still needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
// Records the Table pointer under Guid, so the data must outlive the call. A NULL Table removes
// the entry.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// With a NULL SourceBuffer the image is read through DevicePath; otherwise it comes from
// SourceSize bytes in memory.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest memory map. An allocation made in between can change the map;
// the call then fails and the map has to be fetched again.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, unlike Stall's microseconds and SetTimer's 100 ns units; 0 turns the
// watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
// *NoHandles counts handles, not bytes. The service allocates *Buffer from pool, and the caller
// releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
// A NULL Registration yields the first instance found; which one that is must not matter to the
// caller.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// Size comes before Value, the reverse of C's memset; swapped arguments would still compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);
// Members the driver never calls keep their slot as an untyped pointer.
typedef VOID *EFI_UNUSED_SERVICE;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  // Occupies offset 56, between FreePages and AllocatePool; a call needs a cast to the real
  // function type.
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds offset 160, so that RegisterProtocolNotify stays at 168.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;
// The 24-byte header comes first, so a service's offset is 24 plus 8 for each member before it:
// AllocatePool has five, giving 64.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 104, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 184, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368, "boot services layout");
// 24 bytes of header and 44 slots of 8 bytes make 376.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376, "boot services layout");

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002U
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a volatile runtime variable has 0x6
// and a stored one 0x7.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004U

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, VOID *Capabilities);
// *DataSize is the room on entry and the variable's size on return. Starting with 0 makes the call
// fail with the size needed, for a second call with a large enough buffer.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
// Name and GUID are both cursor and result: begin with a name that is just a terminator, then pass
// both back unchanged. The size is in bytes, so each CHAR16 counts 2.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
// A DataSize of 0 deletes the variable, unless the attributes ask for an append.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);
// Rewrites *Address in place, from physical to virtual, and works only while the address map is
// being switched, as in an EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE notification. Converting the same
// pointer twice would spoil it.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_UNUSED_SERVICE SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104, "runtime services layout");
// 24 bytes of header and 14 slots of 8 bytes make 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136, "runtime services layout");

typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "configuration table entry layout");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow, which aligns ConsoleInHandle to 40 and leads to ConOut at 64.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Valid until ExitBootServices succeeds; after that just RuntimeServices may be used, so code
  // that runs later must not call through this pointer.
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  // An array of NumberOfTableEntries entries, searched by VendorGuid. Read the count and the
  // pointer anew after a table is installed, since the count can change.
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "system table layout");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "system table layout");

// The system table passed here is the image's way to all services. An error status makes the
// firmware unload the image, so anything still pointing into it has to be undone before returning
// one.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Every member of the boot services and runtime services tables, in table
// order, for the profile build's wrapped copies and their tests. The
// static_asserts of ServiceTables.cpp hold each list to its table: one entry
// per slot after the header, in order, none left out.
#pragma once

// Applies a caller's macro X to one member name after another, so that the offset arrays, the
// wrapping code and the tests all expand from the same lists. The lists put nothing between
// entries, so X must end its own expansion: the offset macros end in a comma, the wrapping macros
// in a semicolon. Position matters, because entry N must lie N pointers past the table header:
// with a 24-byte header and 8-byte pointers, FreePool is entry 6, at offset 72. Reserved stays
// listed although it is untyped, since it fills a slot; the copy keeps the firmware's pointer
// there.
#define PROFILE_BOOT_SERVICE_MEMBERS(X)  \
  X(RaiseTPL)                            \
  X(RestoreTPL)                          \
  X(AllocatePages)                       \
  X(FreePages)                           \
  X(GetMemoryMap)                        \
  X(AllocatePool)                        \
  X(FreePool)                            \
  X(CreateEvent)                         \
  X(SetTimer)                            \
  X(WaitForEvent)                        \
  X(SignalEvent)                         \
  X(CloseEvent)                          \
  X(CheckEvent)                          \
  X(InstallProtocolInterface)            \
  X(ReinstallProtocolInterface)          \
  X(UninstallProtocolInterface)          \
  X(HandleProtocol)                      \
  X(Reserved)                            \
  X(RegisterProtocolNotify)              \
  X(LocateHandle)                        \
  X(LocateDevicePath)                    \
  X(InstallConfigurationTable)           \
  X(LoadImage)                           \
  X(StartImage)                          \
  X(Exit)                                \
  X(UnloadImage)                         \
  X(ExitBootServices)                    \
  X(GetNextMonotonicCount)               \
  X(Stall)                               \
  X(SetWatchdogTimer)                    \
  X(ConnectController)                   \
  X(DisconnectController)                \
  X(OpenProtocol)                        \
  X(CloseProtocol)                       \
  X(OpenProtocolInformation)             \
  X(ProtocolsPerHandle)                  \
  X(LocateHandleBuffer)                  \
  X(LocateProtocol)                      \
  X(InstallMultipleProtocolInterfaces)   \
  X(UninstallMultipleProtocolInterfaces) \
  X(CalculateCrc32)                      \
  X(CopyMem)                             \
  X(SetMem)                              \
  X(CreateEventEx)

// GetVariable is entry 6 here, as FreePool is in the boot list, so both give slot index 6; the
// class passed to ProfilePoint is what tells their stamps apart. A new entry needs a backslash on
// the line before it, or the macro ends early.
#define PROFILE_RUNTIME_SERVICE_MEMBERS(X) \
  X(GetTime)                               \
  X(SetTime)                               \
  X(GetWakeupTime)                         \
  X(SetWakeupTime)                         \
  X(SetVirtualAddressMap)                  \
  X(ConvertPointer)                        \
  X(GetVariable)                           \
  X(GetNextVariableName)                   \
  X(SetVariable)                           \
  X(GetNextHighMonotonicCount)             \
  X(ResetSystem)                           \
  X(UpdateCapsule)                         \
  X(QueryCapsuleCapabilities)              \
  X(QueryVariableInfo)

# How the management channel driver ships in a firmware volume: its firmware
# file's name, the name shown for it, and its dependency expression,
# EFI_METRONOME_ARCH_PROTOCOL alone. Every KCS wait is a Stall, and the boot
# services' Stall works only once the metronome is installed; nothing else
# the driver calls (InstallProtocolInterface at its entry, port I/O) waits
# for another driver.
set(BDA_CHANNEL_FILE_GUID "D93EAB84-CB9D-4F33-8644-7401CD14F9E4")
set(BDA_CHANNEL_UI_NAME "IpmiChannelDxe")
set(BDA_DEPEX_METRONOME "26BACCB2-6F42-11D4-BCE7-0080C73C8881")
set(BDA_CHANNEL_DEPEX PUSH:${BDA_DEPEX_METRONOME})

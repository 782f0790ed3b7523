# How the driver ships in a firmware volume: its firmware file's name, the
# name shown for it, and its dependency expression. The DXE dispatcher starts
# the driver only once every protocol named here is installed; each term is
# an interface that every PI platform provides and that the start-up chain
# needs before its steps can do their work (vmtest/README.md, "For platform
# integrators", says why each one is there).

# The firmware file's name (both images: a platform ships one of them).
set(BDA_DRIVER_FILE_GUID "EC219BBC-C281-437E-BEBD-DE3C86BCCCF4")
set(BDA_DRIVER_UI_NAME "BootDeviceAlertDxe")

# The configuration database: EFI_PCD_PROTOCOL.
set(BDA_DEPEX_PCD "13A3F0F6-264A-3EF0-F2E0-DEC512342F34")
# Variable services readable, then writable: the architectural variable and
# variable-write protocols.
set(BDA_DEPEX_VARIABLE "1E5668E2-8481-11D4-BCF1-0080C73C8881")
set(BDA_DEPEX_VARIABLE_WRITE "6441F818-6362-4E44-B570-7DBA31DD2453")
# The HII database and string protocols, for the string packages.
set(BDA_DEPEX_HII_DATABASE "EF9FC172-A1B2-4693-B327-6D32FC416042")
set(BDA_DEPEX_HII_STRING "0FD96974-23AA-4CDC-B9CB-98D17750322A")

set(BDA_DRIVER_DEPEX
    PUSH:${BDA_DEPEX_PCD}
    PUSH:${BDA_DEPEX_VARIABLE} AND
    PUSH:${BDA_DEPEX_VARIABLE_WRITE} AND
    PUSH:${BDA_DEPEX_HII_DATABASE} AND
    PUSH:${BDA_DEPEX_HII_STRING} AND)

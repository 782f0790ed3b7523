// Everything of the standard UEFI and PI definitions in one include.
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"
#include "uefi/Graphics.h"
#include "uefi/Guids.h"
#include "uefi/Hob.h"
#include "uefi/Protocols.h"
#include "uefi/SystemTable.h"

// The message model: record archives and the records of the console and agent messages.
#pragma once

#include "libcommon/core/array_archive.h"
#include "libcommon/core/qxbasetypes.h"

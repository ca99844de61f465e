// The whole message model in one include: the message parts, the console and agent messages and
// every record family. A unit that needs one family includes its header under records/.
#pragma once

#include "libcommon/core/records/agent_message.h"
#include "libcommon/core/records/console_message.h"
#include "libcommon/core/records/dictionary.h"
#include "libcommon/core/records/events.h"
#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/message_parts.h"
#include "libcommon/core/records/object_types.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/core/records/settings.h"
#include "libcommon/core/records/stations.h"
#include "libcommon/core/records/users.h"

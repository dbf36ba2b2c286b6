#include "device_messages.h"

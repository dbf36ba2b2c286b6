#include "port_connection.h"

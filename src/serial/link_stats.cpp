// The link's counters, as they stand before the first packet.
#include "serial/link_stats.h"

LinkStats link_stats = {0, 0, 0, 0, 0, 0, NO_PACKET_YET, 0, 0, 0, 0, 0, 0, 0, 0, NO_PACKET_YET, 0, 0, 0, 0, 0, 0, 0, 0, 0};

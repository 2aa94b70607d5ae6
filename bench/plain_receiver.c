/* The receiver core built to decide every run alone at 2.5 T, taking runs from 1 T to
 * 4.5 T, with no band of doubt, for
 * the Monte Carlo benchmark's comparison. Its functions are renamed so that it links
 * beside the core as built. */
#define RECEIVER_GRID 0
#define RECEIVER_GUARD_SHIFT 0
#define RECEIVER_WINDOWS 0
#define receiver_init plain_receiver_init
#define receiver_run plain_receiver_run
#define receiver_idle plain_receiver_idle
#define receiver_restart plain_receiver_restart
#include "receiver.c"

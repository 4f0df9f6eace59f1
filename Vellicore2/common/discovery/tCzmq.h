// CZMQ set-up shared by discovery and link sharing.
#pragma once

// Prepares CZMQ for use by the device library: its own signal handling is
// switched off before the first socket is made, so that Ctrl+C and other
// signals reach the program exactly as they would without the library. Safe
// from any thread, any number of times.
void tCzmq_Init();

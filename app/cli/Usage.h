// The usage text of the command line, written to standard error.
#pragma once

// Writes the usage text to standard error: the head always; with full the commands and the
// samples, and with full and extended also the extended options (the long options come from
// the option table).
void Usage_Show(bool extended, bool full);

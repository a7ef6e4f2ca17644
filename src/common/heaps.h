// The malloc heaps of the program and of the web engine's processes.
#pragma once

namespace kavri {

// Calls start and end streaming threads by the dozen. glibc gives threads
// heaps of their own (up to eight for each core), and each heap keeps what
// it once held: the program grew with every call made and ended (measured
// over 20 calls: its own process +6.8 MiB with the default, +0.7 MiB with
// two heaps). Limits this process to two heaps and puts the same setting in
// the environment, which the web engine's processes take as they start. A
// setting the person made is left as it is. Call first thing in main.
void limit_heaps();

// The environment variable limit_heaps() set, or null when it set none:
// applications the program launches for the person (their browser, their
// file manager) start without it.
const char* heaps_setting_made_here();

}  // namespace kavri

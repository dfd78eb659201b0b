// Reads arbitrary bytes as an AU file from memory (the WAV target's driver
// with the type fixed to au).
#define FUZZ_TYPE "au"
#include "fuzz_wav.cpp"
